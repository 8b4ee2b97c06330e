"""http_sd_configs from the binary: a fake discovery endpoint in this file serves the target list (and the targets'
/metrics), the collector scrapes what it lists and delivers the series to a real Prometheus; changes at the source
move the targets, a failing source keeps them and is counted on the collector's own /metrics; promtool agrees on
what loads."""
import http.server
import json
import re
import shutil
import subprocess
import threading
import time

import pytest
import requests

from test_line_protocols import prom  # noqa: F401  (the fixture: a Prometheus that takes remote writes)
from test_remote_write import config, wait_query

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")


class Source:
    """The discovery endpoint and the targets in one server: GET /sd answers with what the test set; GET
    /metrics?t=<name> is the scrape of target <name>, whose times are kept."""

    def __init__(self):
        self.lock = threading.Lock()
        self.status = 200
        self.content_type = "application/json"
        self.body = "[]"
        self.sd_requests = []  # headers of each /sd request
        self.scrapes = {}  # target name -> times of its scrapes
        source = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path, _, query = self.path.partition("?")
                if path == "/sd":
                    with source.lock:
                        source.sd_requests.append(dict(self.headers))
                        status, ctype, body = source.status, source.content_type, source.body.encode()
                else:
                    name = dict(p.split("=", 1) for p in query.split("&") if "=" in p).get("t", "")
                    with source.lock:
                        source.scrapes.setdefault(name, []).append(time.time())
                    status, ctype, body = 200, "text/plain; version=0.0.4", b"sd_probe_value 1\n"
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.address = f"127.0.0.1:{self.server.server_address[1]}"
        self.url = f"http://{self.address}/sd"

    def serve(self, groups=None, status=200, content_type="application/json", body=None):
        with self.lock:
            self.status, self.content_type = status, content_type
            self.body = body if body is not None else json.dumps(groups)

    def sd_count(self):
        with self.lock:
            return len(self.sd_requests)

    def scraped_since(self, name, t):
        with self.lock:
            return any(s > t for s in self.scrapes.get(name, []))

    def close(self):
        self.server.shutdown()


@pytest.fixture
def source():
    s = Source()
    yield s
    s.close()


def job(source):
    # Each listed name becomes the scrape of /metrics?t=<name> on the source, its name kept as the instance.
    return f"""
      - job_name: httpsd
        scrape_interval: 1s
        scrape_timeout: 1s
        http_sd_configs:
          - url: {source.url}
            refresh_interval: 1s
        relabel_configs:
          - source_labels: [__address__]
            target_label: instance
          - source_labels: [__address__]
            target_label: __param_t
          - source_labels: [__meta_url]
            target_label: sd_url
          - target_label: __address__
            replacement: {source.address}
"""


def instances(result):
    return sorted(r["metric"]["instance"] for r in result)


def wait(pred, timeout=40, what="condition"):
    deadline = time.time() + timeout
    while not pred():
        assert time.time() < deadline, f"timed out waiting for {what}"
        time.sleep(0.2)


def self_metric(collector, metric, **labels):
    """The value of one series of the collector's own /metrics (summed over the series that match), or None."""
    total = None
    for line in requests.get(collector.url + "/metrics", timeout=5).text.splitlines():
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', line)
        if not m or m.group(1) != metric:
            continue
        got = dict(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        if all(got.get(k) == v for k, v in labels.items()):
            total = (total or 0) + float(m.group(3))
    return total


def test_targets_follow_the_source_and_survive_its_failures(start_collector, prom, source):
    source.serve([{"targets": ["web-1", "web-2"], "labels": {"env": "test"}}])
    c = start_collector(config(prom, job(source)))
    c.wait_ready()

    result = wait_query(prom, 'sd_probe_value{job="httpsd"}', lambda r: instances(r) == ["web-1", "web-2"])
    for r in result:
        assert r["metric"]["env"] == "test"
        assert r["metric"]["sd_url"] == source.url
        assert r["metric"]["cluster"] == "e2e"  # the collector's default label
    first = source.sd_requests[0]
    assert first["User-Agent"].startswith("Prometheus/")
    assert first["Accept"] == "application/json"
    assert first["X-Prometheus-Refresh-Interval-Seconds"] == "1"

    # The source lists other targets: the new one is scraped and the dropped one no longer.
    source.serve([{"targets": ["web-1"]}, {"targets": ["web-3"], "labels": {"env": "new"}}])
    wait_query(prom, 'sd_probe_value{job="httpsd",instance="web-3",env="new"}', lambda r: len(r) == 1)
    dropped_at = time.time() + 3  # a scrape already under way may still land
    time.sleep(6)
    assert not source.scraped_since("web-2", dropped_at)
    assert source.scraped_since("web-3", time.time() - 3)

    # Failing answers keep the last targets and are counted.
    for failing in [dict(status=500, body="oops"), dict(body="[{not json"), dict(content_type="text/plain", body="[]")]:
        before = source.sd_count()
        source.serve(**failing)
        wait(lambda: source.sd_count() >= before + 3, what="refreshes of the failing source")
        since = time.time()
        wait(lambda: source.scraped_since("web-1", since) and source.scraped_since("web-3", since),
             what="scrapes of the last good targets")
    failures = self_metric(c, "prometheus_sd_http_failures_total")
    assert failures is not None and failures >= 6, failures
    refresh_failures = self_metric(c, "prometheus_sd_refresh_failures_total", mechanism="http")
    assert refresh_failures is not None and refresh_failures >= 6, refresh_failures
    assert self_metric(c, "prometheus_sd_failed_configs", name="scrape") == 0
    assert self_metric(c, "prometheus_sd_discovered_targets", name="scrape", config="httpsd") == 2

    # An empty list is an answer: every target goes.
    source.serve([])
    wait(lambda: self_metric(c, "prometheus_sd_discovered_targets", name="scrape", config="httpsd") == 0,
         what="the targets to go")


def test_an_unreachable_source_starts_the_job_with_no_targets(start_collector, prom, source):
    source.close()
    c = start_collector(config(prom, job(source)))
    c.wait_ready()
    wait(lambda: (self_metric(c, "prometheus_sd_http_failures_total") or 0) >= 1, what="a counted failure")
    assert self_metric(c, "prometheus_sd_discovered_targets", name="scrape", config="httpsd") == 0


PROMTOOL_CASES = [
    # (entry, loads)
    ("{url: 'http://sd.example/targets'}", True),
    ("{url: 'https://sd.example/targets', refresh_interval: 30s, basic_auth: {username: u, password: p}}", True),
    ("{url: 'http://sd.example/', tls_config: {insecure_skip_verify: true}, follow_redirects: false}", True),
    ("{}", False),
    ("{url: 'ftp://sd.example/'}", False),
    ("{url: 'http://sd.example/', urll: x}", False),
    ("{url: 'http:///targets'}", False),
    ("{url: 'http://sd.example/', refresh_interval: 1.5m}", False),
]


@pytest.mark.skipif(not shutil.which("promtool"), reason="needs Debian's promtool")
@pytest.mark.parametrize("entry,loads", PROMTOOL_CASES)
def test_promtool_agrees_on_what_loads(start_collector, tmp_path, entry, loads):
    scrape = f"""      - job_name: a
        http_sd_configs:
          - {entry}
"""
    (tmp_path / "c.pem").write_text("")  # files named by an entry exist: only the combinations are judged
    prom_file = tmp_path / "prometheus.yml"
    prom_file.write_text("scrape_configs:\n" + "\n".join(line[4:] for line in scrape.splitlines()) + "\n")
    promtool = subprocess.run(["promtool", "check", "config", str(prom_file)],
                              capture_output=True, text=True)
    assert (promtool.returncode == 0) == loads, promtool.stdout + promtool.stderr

    c = start_collector(config("http://127.0.0.1:9", scrape))
    if loads:
        c.wait_ready()
    else:
        assert c.proc.wait(timeout=20) != 0, c.logs()
