"""The main road: Prometheus scrape_configs in, remote-write series out, against real peers."""
import base64
import http.server
import json
import shutil
import ssl
import subprocess
import threading
import time

import pytest
import requests

from conftest import prometheus_peers, remote_write_head

pytestmark = pytest.mark.skipif(
    not (shutil.which("prometheus") and shutil.which("prometheus-node-exporter")),
    reason="needs Debian's prometheus and prometheus-node-exporter")


@pytest.fixture
def peers(tmp_path):
    with prometheus_peers(tmp_path) as p:
        yield p


def query(prom, q):
    r = requests.get(prom + "/api/v1/query", params={"query": q}, timeout=5)
    r.raise_for_status()
    return r.json()["data"]["result"]


def wait_query(prom, q, pred, timeout=40):
    deadline = time.time() + timeout
    result = []
    while time.time() < deadline:
        result = query(prom, q)
        if pred(result):
            return result
        time.sleep(0.5)
    raise AssertionError(f"{q}: {result}")


def config(prom, scrape_configs):
    return remote_write_head(f"{prom}/api/v1/write") + f"""
labels:
  defaults:
    cluster: e2e
discovery:
  prometheus:
    enabled: true
    scrape_configs:
{scrape_configs}
"""


def test_node_exporter_series_reach_prometheus(start_collector, peers):
    c = start_collector(config(peers["prom"], f"""
      - job_name: node
        scrape_interval: 1s
        scrape_timeout: 1s
        static_configs:
          - targets: [{peers['node']}]
        metric_relabel_configs:
          - source_labels: [__name__]
            regex: go_.*
            action: drop
"""))
    c.wait_ready()
    up = wait_query(peers["prom"], 'up{job="node"}', lambda r: len(r) == 1)
    labels = dict(up[0]["metric"])
    identity = labels.pop("quorvcollector_id", "")
    assert labels == {"__name__": "up", "cluster": "e2e", "instance": peers["node"], "job": "node"}
    # Report series carry the collector's instance identity: host name, then a UUID.
    assert "/" in identity and len(identity.rsplit("/", 1)[1]) == 36
    assert up[0]["value"][1] == "1"
    cpu = wait_query(peers["prom"], 'node_cpu_seconds_total{job="node"}', lambda r: len(r) > 0)
    assert all(s["metric"]["cluster"] == "e2e" and "quorvcollector_id" not in s["metric"] for s in cpu)
    assert query(peers["prom"], 'count({__name__=~"go_.*", job="node"})') == []
    wait_query(peers["prom"], 'scrape_samples_scraped{job="node"}', lambda r: len(r) == 1 and float(r[0]["value"][1]) > 100)


def test_file_discovery_follows_the_file(start_collector, peers, tmp_path):
    targets = tmp_path / "targets.json"
    targets.write_text(json.dumps([{"targets": [peers["node"]], "labels": {"team": "a"}}]))
    c = start_collector(config(peers["prom"], f"""
      - job_name: files
        scrape_interval: 1s
        scrape_timeout: 1s
        file_sd_configs:
          - files: [{tmp_path}/*.json]
            refresh_interval: 1s
"""))
    c.wait_ready()
    wait_query(peers["prom"], 'up{job="files", team="a"}', lambda r: len(r) == 1)
    targets.write_text(json.dumps([{"targets": [peers["node"]], "labels": {"team": "b"}}]))
    wait_query(peers["prom"], 'up{job="files", team="b"}', lambda r: len(r) == 1, timeout=60)


def _reply(handler, body):
    handler.send_response(200)
    handler.send_header("Content-Type", "text/plain; version=0.0.4")
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class _Target(http.server.BaseHTTPRequestHandler):
    """A loopback target that wants credentials and moves its metrics behind a redirect."""
    expected = {}

    def do_GET(self):
        path = self.path.split("?")[0]
        if path.startswith("/moved/"):
            self.send_response(302)
            self.send_header("Location", path.removeprefix("/moved"))
            self.end_headers()
            return
        want = self.expected.get(path)
        if want is None:
            return self.send_error(404)
        if self.headers.get("Authorization") != want:
            return self.send_error(401)
        body = f'auth_probe_value{{path="{path}"}} 42\n'.encode()
        _reply(self, body)

    def log_message(self, *_):
        pass


@pytest.fixture
def target():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Target)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()


def test_credentials_and_redirects(start_collector, peers, target, tmp_path):
    (tmp_path / "password").write_text("s3cret-pass\n")
    (tmp_path / "token").write_text("tok-from-file\n")
    _Target.expected = {
        "/basic": "Basic " + base64.b64encode(b"scraper:s3cret-pass").decode(),
        "/bearer": "Bearer tok-from-file",
    }
    address = f"127.0.0.1:{target.server_port}"
    job = """
      - job_name: {name}
        scrape_interval: 1s
        scrape_timeout: 1s
        metrics_path: {path}
        follow_redirects: {follow}
        static_configs:
          - targets: [{address}]
{auth}"""
    basic = f"        basic_auth:\n          username: scraper\n          password_file: {tmp_path / 'password'}\n"
    bearer = f"        authorization:\n          credentials_file: {tmp_path / 'token'}\n"
    jobs = [("basic", "/moved/basic", "true", basic), ("bearer", "/bearer", "true", bearer),
            ("unfollowed", "/moved/bearer", "false", bearer), ("no_credentials", "/basic", "true", "")]
    c = start_collector(config(peers["prom"], "".join(
        job.format(name=n, path=p, follow=f, address=address, auth=a) for n, p, f, a in jobs)))
    c.wait_ready()
    for name, path in (("basic", "/basic"), ("bearer", "/bearer")):
        probe = wait_query(peers["prom"], f'auth_probe_value{{job="{name}"}}', lambda r: len(r) == 1)
        assert probe[0]["metric"]["path"] == path and probe[0]["value"][1] == "42"
        wait_query(peers["prom"], f'up{{job="{name}"}}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
    # A redirect that is not followed and a refused login are failed scrapes.
    for name in ("unfollowed", "no_credentials"):
        wait_query(peers["prom"], f'up{{job="{name}"}}', lambda r: len(r) == 1 and r[0]["value"][1] == "0")
    assert query(peers["prom"], 'auth_probe_value{job=~"unfollowed|no_credentials"}') == []
    assert "s3cret-pass" not in c.logs() and "tok-from-file" not in c.logs()


class _TLSTarget(http.server.BaseHTTPRequestHandler):
    """A loopback HTTPS target whose certificate names a server other than its address."""

    def do_GET(self):
        body = f'tls_probe_value{{host_header="{self.headers.get("Host")}"}} 7\n'.encode()
        _reply(self, body)

    def log_message(self, *_):
        pass


def test_tls_server_name(start_collector, peers, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=metrics.internal", "-addext", "subjectAltName=DNS:metrics.internal",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _TLSTarget)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    address = f"127.0.0.1:{server.server_port}"
    try:
        job = """
      - job_name: {name}
        scheme: https
        scrape_interval: 1s
        scrape_timeout: 1s
        static_configs:
          - targets: [{address}]
        tls_config:
          ca_file: {cert}
{extra}"""
        jobs = [("named", "          server_name: metrics.internal\n"), ("unnamed", "")]
        c = start_collector(config(peers["prom"], "".join(
            job.format(name=n, address=address, cert=cert, extra=e) for n, e in jobs)))
        c.wait_ready()
        # The certificate is checked against the server name; the request still names the target as its host.
        probe = wait_query(peers["prom"], 'tls_probe_value{job="named"}', lambda r: len(r) == 1)
        assert probe[0]["metric"]["host_header"] == address and probe[0]["metric"]["instance"] == address
        wait_query(peers["prom"], 'up{job="named"}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
        # Without the server name the certificate does not match 127.0.0.1.
        wait_query(peers["prom"], 'up{job="unnamed"}', lambda r: len(r) == 1 and r[0]["value"][1] == "0")
    finally:
        server.shutdown()
        server.server_close()
