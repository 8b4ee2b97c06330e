"""Prometheus scrape_configs with every key of a job, its HTTP client and oauth2, against real peers."""
import base64
import contextlib
import http.server
import json
import math
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import threading

import pytest
import yaml

from conftest import encode_varint, free_port, start_prometheus
from test_remote_write import config, wait_query

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")


@pytest.fixture
def prom(tmp_path):
    """A Prometheus that takes remote write, native histograms included."""
    proc, url = start_prometheus(tmp_path, "--enable-feature=native-histograms")
    yield url
    proc.terminate()
    proc.wait(timeout=20)


def serve(handler, tls=None):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*tls)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class _Target(http.server.BaseHTTPRequestHandler):
    """Answers every scrape with one gauge and keeps the headers of the last request per path; answers a
    client-credentials token request on /token."""
    seen = {}

    def do_GET(self):
        _Target.seen[self.path.split("?")[0]] = dict(self.headers)
        body = b"keys_probe_value 1\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        _Target.seen["/token"] = dict(self.headers)
        body = json.dumps({"access_token": "e2e-token", "token_type": "bearer", "expires_in": 3600}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


# Keys that Debian's Prometheus 2.42 does not know yet (newer Prometheus reads them all); its promtool judges the
# rest of the same document.
NEWER_KEYS = {
    "job": {"scrape_protocols", "fallback_scrape_protocol", "track_timestamps_staleness", "enable_compression",
            "keep_dropped_targets", "native_histogram_bucket_limit", "native_histogram_min_bucket_factor",
            "scrape_native_histograms", "always_scrape_classic_histograms", "scrape_classic_histograms",
            "convert_classic_histograms_to_nhcb", "metric_name_validation_scheme", "metric_name_escaping_scheme",
            "scrape_failure_log_file", "extra_scrape_metrics", "http_headers", "proxy_from_environment",
            "no_proxy"},
    "oauth2": {"no_proxy", "proxy_from_environment", "proxy_connect_header", "grant_type", "client_certificate_key",
               "client_certificate_key_file", "signature_algorithm", "iss", "audience", "claims"},
    "tls_config": {"ca", "cert", "key"},
    "basic_auth": {"username_file"},
}


def for_promtool(job):
    out = {k: v for k, v in job.items() if k not in NEWER_KEYS["job"]}
    if job.get("proxy_from_environment"):
        out.pop("proxy_connect_header", None)  # needs the proxy that the environment gave
    for section in ("oauth2", "tls_config", "basic_auth"):
        if section in out:
            out[section] = {k: v for k, v in out[section].items() if k not in NEWER_KEYS[section]}
    if job.get("oauth2", {}).get("grant_type", "client_credentials") != "client_credentials":
        # 2.42 knows only the client-credentials grant, which needs a secret: the grant's other keys are still judged.
        out["oauth2"]["client_secret"] = "stand-in"
    if job.get("oauth2", {}).get("proxy_from_environment"):
        out["oauth2"].pop("proxy_connect_header", None)
    # The collector expands environment variables in its file, so a capture reference is written "$$".
    out["relabel_configs"] = [{k: v.replace("$$", "$") if k == "replacement" else v for k, v in rule.items()}
                              for rule in job.get("relabel_configs", [])]
    if "tls_config" in out.get("oauth2", {}):
        out["oauth2"]["tls_config"] = {k: v for k, v in out["oauth2"]["tls_config"].items()
                                       if k not in NEWER_KEYS["tls_config"]}
    return out


def indented(jobs):
    return "\n".join("      " + line for line in yaml.safe_dump(jobs, sort_keys=False).splitlines())


def test_every_key_loads_and_the_jobs_scrape(start_collector, prom, tmp_path):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=metrics.internal", "-addext", "subjectAltName=DNS:metrics.internal",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    https = serve(_Target, tls=(cert, key))
    plain = serve(_Target)
    (tmp_path / "user.txt").write_text("scraper\n")
    (tmp_path / "password.txt").write_text("e2e-password\n")
    (tmp_path / "credentials.txt").write_text("e2e-credentials\n")
    (tmp_path / "client-secret.txt").write_text("e2e-client-secret\n")
    (tmp_path / "tenant.txt").write_text("from-file\n")
    (tmp_path / "bearer.txt").write_text("e2e-bearer-file\n")
    (tmp_path / "more.json").write_text(json.dumps([{"targets": [f"127.0.0.1:{plain.server_port}"]}]))
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", str(tmp_path / "jwt.pem")], check=True, capture_output=True)
    https_address, plain_address = f"127.0.0.1:{https.server_port}", f"127.0.0.1:{plain.server_port}"
    dead_proxy = f"http://127.0.0.1:{free_port()}"
    timing = {"scrape_interval": "1s", "scrape_timeout": "1s"}
    jobs = [
        {"job_name": "every_key", **timing, "scrape_protocols": ["PrometheusText0.0.4", "OpenMetricsText1.0.0"],
         "fallback_scrape_protocol": "PrometheusText0.0.4", "metrics_path": "/every", "honor_labels": True,
         "honor_timestamps": False, "track_timestamps_staleness": True, "scheme": "https",
         "params": {"module": ["m1"]}, "enable_compression": False, "body_size_limit": "10MB",
         "sample_limit": 1000, "label_limit": 64, "label_name_length_limit": 200, "label_value_length_limit": 2048,
         "target_limit": 10, "keep_dropped_targets": 5, "native_histogram_bucket_limit": 160,
         "native_histogram_min_bucket_factor": 1.01, "scrape_native_histograms": False,
         "always_scrape_classic_histograms": True, "convert_classic_histograms_to_nhcb": False,
         "metric_name_validation_scheme": "legacy", "metric_name_escaping_scheme": "underscores",
         "scrape_failure_log_file": "failures.log", "extra_scrape_metrics": False,
         "basic_auth": {"username_file": "user.txt", "password_file": "password.txt"},
         "tls_config": {"ca": cert.read_text(), "cert": cert.read_text(), "key": key.read_text(),
                        "server_name": "metrics.internal", "insecure_skip_verify": False,
                        "min_version": "TLS12", "max_version": "TLS13"},
         "follow_redirects": True, "enable_http2": False,
         "http_headers": {"X-Tenant": {"values": ["e2e"], "secrets": ["e2e-header-secret"],
                                       "files": ["tenant.txt"]}},
         "static_configs": [{"targets": [https_address], "labels": {"team": "keys"}}],
         "relabel_configs": [{"source_labels": ["team"], "target_label": "owner", "action": "replace"}],
         "metric_relabel_configs": [{"source_labels": ["__name__"], "regex": "go_.*", "action": "drop"}]},
        {"job_name": "legacy_keys", **timing, "scrape_classic_histograms": True,
         "authorization": {"type": "Bearer", "credentials_file": "credentials.txt"},
         "proxy_from_environment": True, "proxy_connect_header": {"X-Proxy-Tag": ["env-connect-secret"]},
         "file_sd_configs": [{"files": ["more.json"], "refresh_interval": "1m"}]},
        # Loopback is exempt from the proxy, which nothing listens on.
        {"job_name": "bearer", **timing, "metrics_path": "/bearer", "bearer_token": "e2e-bearer",
         "proxy_url": dead_proxy, "no_proxy": "127.0.0.1,localhost",
         "proxy_connect_header": {"X-Proxy-Tag": ["e2e-connect-secret"]},
         "static_configs": [{"targets": [plain_address]}]},
        {"job_name": "oauth2", **timing, "metrics_path": "/oauth2",
         "oauth2": {"client_id": "collector", "client_secret_file": "client-secret.txt", "scopes": ["metrics"],
                    "token_url": f"http://{plain_address}/token", "endpoint_params": {"audience": "e2e"},
                    "tls_config": {"insecure_skip_verify": True, "min_version": "TLS12"},
                    "proxy_url": dead_proxy, "no_proxy": "127.0.0.1",
                    "proxy_connect_header": {"X-Proxy-Tag": ["oauth-connect-secret"]}},
         "static_configs": [{"targets": [plain_address]}]},
        # The other form of each credential, the files of a client certificate, and every relabel key.
        {"job_name": "inline_credentials", **timing, "metrics_path": "/inline", "scheme": "https",
         "basic_auth": {"username": "scraper", "password": "e2e-inline-password"},
         "tls_config": {"ca_file": "cert.pem", "cert_file": "cert.pem", "key_file": "key.pem",
                        "server_name": "metrics.internal"},
         "follow_redirects": False,
         "static_configs": [{"targets": [https_address]}],
         "relabel_configs": [
             {"source_labels": ["__address__", "job"], "separator": "@", "regex": "(.+)@(.+)",
              "target_label": "origin", "replacement": "$${2}", "action": "replace"},
             {"source_labels": ["__address__"], "modulus": 8, "target_label": "__tmp_shard", "action": "hashmod"}]},
        {"job_name": "credentials_inline", **timing, "metrics_path": "/credentials",
         "authorization": {"credentials": "e2e-inline-credentials"}, "static_configs": [{"targets": [plain_address]}]},
        {"job_name": "bearer_file", **timing, "metrics_path": "/bearer-file", "bearer_token_file": "bearer.txt",
         "static_configs": [{"targets": [plain_address]}]},
        {"job_name": "oauth2_jwt", **timing, "metrics_path": "/jwt",
         "oauth2": {"grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer", "client_id": "collector",
                    "client_certificate_key": (tmp_path / "jwt.pem").read_text(), "signature_algorithm": "RS512",
                    "iss": "collector@e2e", "audience": "e2e", "claims": {"sub": "svc", "n": 1},
                    "scopes": ["metrics"], "token_url": f"http://{plain_address}/token",
                    "proxy_from_environment": True, "proxy_connect_header": {"X-Proxy-Tag": ["jwt-connect-secret"]}},
         "static_configs": [{"targets": [plain_address]}]},
        {"job_name": "oauth2_file_key", **timing, "metrics_path": "/jwt-file",
         "oauth2": {"grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer", "client_id": "collector",
                    "client_certificate_key_file": "jwt.pem", "token_url": f"http://{plain_address}/token"},
         "static_configs": [{"targets": [plain_address]}]},
        {"job_name": "oauth2_inline_secret", **timing, "metrics_path": "/oauth2-inline",
         "oauth2": {"client_id": "collector", "client_secret": "e2e-inline-client-secret",
                    "token_url": f"http://{plain_address}/token"},
         "static_configs": [{"targets": [plain_address]}]},
    ]

    # The configuration file sits beside the files its jobs name by relative paths.
    c = start_collector(config(prom, indented(jobs)))
    try:
        c.wait_ready()
        for job in ("every_key", "legacy_keys", "bearer", "oauth2", "inline_credentials", "credentials_inline",
                    "bearer_file", "oauth2_jwt", "oauth2_file_key", "oauth2_inline_secret"):
            wait_query(prom, f'up{{job="{job}"}}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
        probe = wait_query(prom, 'keys_probe_value{job="every_key"}', lambda r: len(r) == 1)
        assert probe[0]["metric"]["owner"] == "keys"
        inline = wait_query(prom, 'keys_probe_value{job="inline_credentials"}', lambda r: len(r) == 1)
        assert inline[0]["metric"]["origin"] == "inline_credentials" and "__tmp_shard" not in inline[0]["metric"]
        every = _Target.seen["/every"]
        assert every["X-Tenant"] == "e2e" and every["Accept-Encoding"] == "identity"
        assert "Authorization" in every
        seen = {path: _Target.seen[path].get("Authorization") for path in
                ("/oauth2", "/inline", "/credentials", "/bearer-file", "/jwt", "/jwt-file", "/oauth2-inline")}
        assert seen == {"/oauth2": "Bearer e2e-token", "/inline": "Basic " + base64.b64encode(
                            b"scraper:e2e-inline-password").decode(),
                        "/credentials": "Bearer e2e-inline-credentials", "/bearer-file": "Bearer e2e-bearer-file",
                        "/jwt": "Bearer e2e-token", "/jwt-file": "Bearer e2e-token",
                        "/oauth2-inline": "Bearer e2e-token"}, seen
        for secret in ("e2e-password", "e2e-credentials", "e2e-client-secret", "e2e-header-secret", "e2e-bearer",
                       "e2e-connect-secret", "oauth-connect-secret", "PRIVATE KEY", "e2e-inline-password",
                       "e2e-inline-credentials", "e2e-inline-client-secret", "jwt-connect-secret"):
            assert secret not in c.logs(), secret
    finally:
        https.shutdown()
        plain.shutdown()

    if not shutil.which("promtool"):
        return
    doc = tmp_path / "prometheus.yml"
    doc.write_text(yaml.safe_dump({"scrape_configs": [for_promtool(j) for j in jobs]}, sort_keys=False))
    checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr


@pytest.mark.parametrize("section, message", [
    ({"basic_auth": {"username": "u", "password_ref": "vault/pw"}}, "basic_auth password_ref cannot be used"),
    ({"basic_auth": {"username_ref": "vault/user"}}, "basic_auth username_ref cannot be used"),
    ({"authorization": {"credentials_ref": "vault/token"}}, "authorization credentials_ref cannot be used"),
    ({"oauth2": {"client_id": "c", "client_secret_ref": "vault/secret", "token_url": "http://127.0.0.1:1/t"}},
     "oauth2 client_secret_ref cannot be used"),
    ({"tls_config": {"ca_ref": "vault/ca"}}, "tls_config ca_ref cannot be used"),
    ({"tls_config": {"cert_ref": "vault/cert", "key_ref": "vault/key"}}, "tls_config cert_ref cannot be used"),
    ({"tls_config": {"ca_file": "ca.pem", "ca_ref": "vault/ca"}},
     "at most one of ca, ca_file & ca_ref must be configured"),
])
def test_secret_manager_keys_are_refused_at_load(start_collector, prom, section, message):
    """The *_ref keys need a secret manager, which this collector has not: the load stops, naming the key."""
    jobs = [{"job_name": "refs", "static_configs": [{"targets": ["127.0.0.1:1"]}], **section}]
    c = start_collector(config(prom, indented(jobs)))
    assert c.proc.wait(timeout=20) == 1
    logs = c.logs()
    assert message in logs, logs
    if "cannot be used" in message:
        assert "no secret manager is available to resolve it" in logs
    assert "not found in type" not in logs


class _ConnectProxy(socketserver.ThreadingTCPServer):
    """A forward proxy that only tunnels: it records each CONNECT's target and headers, then relays bytes."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.connects = []
        super().__init__(("127.0.0.1", 0), _ConnectHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class _ConnectHandler(socketserver.StreamRequestHandler):
    def handle(self):
        request_line = self.rfile.readline().decode().strip()
        headers = {}
        while (line := self.rfile.readline().decode().strip()):
            name, _, value = line.partition(":")
            headers[name.strip()] = value.strip()
        method, target, _ = request_line.split(" ", 2)
        self.server.connects.append((method, target, headers))
        if method != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = target.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()

        def pump(src, dst):
            try:
                while (data := src.recv(65536)):
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for sock in (src, dst):
                    with contextlib.suppress(OSError):
                        sock.shutdown(socket.SHUT_RDWR)

        back = threading.Thread(target=pump, args=(upstream, self.connection), daemon=True)
        back.start()
        pump(self.connection, upstream)
        back.join(timeout=5)
        upstream.close()


def _outside_address():
    """An address of this host other than loopback, which the environment's proxy settings do not exempt."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.250", 9))
            address = s.getsockname()[0]
        except OSError:
            return None
    return None if address.startswith("127.") else address


def test_server_name_through_a_connect_proxy(start_collector, prom, tmp_path):
    """A TLS target whose certificate names only a server name, reached through a tunnelling proxy: the CONNECT
    names the target's own address, the handshake inside the tunnel sends and checks the server name."""
    outside = _outside_address()
    if outside is None:
        pytest.skip("needs an address other than loopback")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=metrics.internal", "-addext", "subjectAltName=DNS:metrics.internal",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    server_names = []
    server = http.server.ThreadingHTTPServer((outside, 0), _Target)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.sni_callback = lambda _sock, name, _ctx: server_names.append(name)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    proxy = _ConnectProxy()
    address = f"{outside}:{server.server_port}"
    proxy_url = f"http://127.0.0.1:{proxy.server_address[1]}"
    tls = {"ca_file": str(cert), "server_name": "metrics.internal"}
    timing = {"scrape_interval": "1s", "scrape_timeout": "1s", "scheme": "https"}
    jobs = [
        {"job_name": "named_via_proxy_url", **timing, "metrics_path": "/proxy-url", "tls_config": tls,
         "proxy_url": proxy_url, "proxy_connect_header": {"X-Proxy-Tag": ["tunnel-secret"]},
         "static_configs": [{"targets": [address]}]},
        {"job_name": "named_via_environment", **timing, "metrics_path": "/environment", "tls_config": tls,
         "proxy_from_environment": True, "static_configs": [{"targets": [address]}]},
        # The token request has its own TLS settings and proxy, with the same server name.
        {"job_name": "oauth2_named_via_proxy", **timing, "metrics_path": "/oauth2-proxy", "tls_config": tls,
         "proxy_url": proxy_url,
         "oauth2": {"client_id": "collector", "client_secret": "e2e-client-secret", "token_url": f"https://{address}/token",
                    "tls_config": tls, "proxy_url": proxy_url},
         "static_configs": [{"targets": [address]}]},
        # Without the server name the certificate does not match the address, through the proxy as well.
        {"job_name": "unnamed_via_proxy_url", **timing, "metrics_path": "/unnamed",
         "tls_config": {"ca_file": str(cert)}, "proxy_url": proxy_url, "static_configs": [{"targets": [address]}]},
    ]
    environment = {"HTTPS_PROXY": proxy_url, "https_proxy": "", "NO_PROXY": "", "no_proxy": ""}
    c = start_collector(config(prom, indented(jobs)), env=environment)
    try:
        c.wait_ready()
        for job in ("named_via_proxy_url", "named_via_environment", "oauth2_named_via_proxy"):
            wait_query(prom, f'up{{job="{job}"}}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
        wait_query(prom, 'up{job="unnamed_via_proxy_url"}', lambda r: len(r) == 1 and r[0]["value"][1] == "0")
        # Every tunnel goes to the target's address; the server name travels only inside it.
        targets = {target for _, target, _ in proxy.connects}
        assert targets == {address}, proxy.connects
        assert any(h.get("X-Proxy-Tag") == "tunnel-secret" for _, _, h in proxy.connects)
        # The handshakes of the unnamed job send no name: an address is no server name.
        assert "metrics.internal" in server_names and set(server_names) <= {"metrics.internal", None}, server_names
        assert _Target.seen["/oauth2-proxy"]["Authorization"] == "Bearer e2e-token"
        assert _Target.seen["/token"]["Host"] == address
        for path in ("/proxy-url", "/environment", "/oauth2-proxy"):
            assert _Target.seen[path]["Host"] == address
            assert "X-Proxy-Tag" not in _Target.seen[path]
        assert "tunnel-secret" not in c.logs()
    finally:
        server.shutdown()
        proxy.shutdown()



def _field(number, wire, payload):
    return encode_varint(number << 3 | wire) + payload


def _message(number, data):
    return _field(number, 2, encode_varint(len(data)) + data)


def _zigzag(n):
    return encode_varint((n << 1) ^ (n >> 63))


def native_histogram_family(name, schema, counts):
    """A delimited io.prometheus.client.MetricFamily of one native histogram with the given bucket counts, in one
    span from bucket index 1."""
    deltas, last = [], 0
    for n in counts:
        deltas.append(n - last)
        last = n
    total = sum(counts)
    h = (_field(1, 0, encode_varint(total)) + _field(2, 1, struct.pack("<d", float(total))) +
         _field(5, 0, _zigzag(schema)) + _field(6, 1, struct.pack("<d", 2.0 ** -128)) + _field(7, 0, encode_varint(0)) +
         _message(12, _field(1, 0, _zigzag(1)) + _field(2, 0, encode_varint(len(counts)))) +
         _message(13, b"".join(_zigzag(d) for d in deltas)))
    family = (_message(1, name.encode()) + _message(2, b"A native histogram.") + _field(3, 0, encode_varint(4)) +
              _message(4, _message(7, h)))
    return encode_varint(len(family)) + family


class _HistogramTarget(http.server.BaseHTTPRequestHandler):
    body = native_histogram_family("keys_native_seconds", 3, [1] * 25)

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.google.protobuf; "
                                         "proto=io.prometheus.client.MetricFamily; encoding=delimited")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *_):
        pass


def schema_and_buckets(result):
    """The schema (from the width of the first bucket) and the bucket count of the one histogram in result."""
    buckets = result[0]["histogram"][1]["buckets"]
    lower, upper = float(buckets[0][1]), float(buckets[0][2])
    return round(-math.log2(math.log2(upper / lower))), len(buckets)


def test_native_histogram_limits_reach_what_is_written(start_collector, prom):
    target = serve(_HistogramTarget)
    address = f"127.0.0.1:{target.server_port}"
    jobs = [{"job_name": name, "scrape_interval": "1s", "scrape_timeout": "1s",
             "static_configs": [{"targets": [address]}], **limits}
            for name, limits in (("unlimited", {}), ("bucket_limit", {"native_histogram_bucket_limit": 10}),
                                 ("bucket_factor", {"native_histogram_min_bucket_factor": 1.1}))]
    c = start_collector(config(prom, indented(jobs)) +
                        "scrape:\n  nativeHistograms:\n    enabled: true\n    dualScrapeProtobufAndText: false\n")
    try:
        c.wait_ready()
        got = {}
        for job in ("unlimited", "bucket_limit", "bucket_factor"):
            result = wait_query(prom, f'keys_native_seconds{{job="{job}"}}',
                                lambda r: len(r) == 1 and "histogram" in r[0])
            got[job] = schema_and_buckets(result)
            assert result[0]["histogram"][1]["count"] == "25", result
        # 25 buckets of schema 3 halve their resolution until at most 10 are left: 13 at schema 2, then 7 at 1.
        # A bucket factor of 1.1 allows schema 2 at the finest.
        assert got == {"unlimited": (3, 25), "bucket_limit": (1, 7), "bucket_factor": (2, 13)}
    finally:
        target.shutdown()
