"""A remote-write receiver that is briefly unavailable: the payloads it refused arrive later, once each and in order."""
import http.server
import re
import threading

import pytest
import requests

from test_remote_write import _reply, config, peers, pytestmark, query, wait_query  # noqa: F401 (a fixture, a mark)


class _CountingTarget(http.server.BaseHTTPRequestHandler):
    """Each scrape sees the number of scrapes so far, so the samples that arrive tell which scrapes they came from."""
    lock = threading.Lock()
    scrapes = 0

    def do_GET(self):
        with self.lock:
            _CountingTarget.scrapes += 1
            n = _CountingTarget.scrapes
        _reply(self, f"retry_probe_scrapes_total {n}\nretry_probe_double {2 * n}\n".encode())

    def log_message(self, *_):
        pass


class FlakyFront:
    """Stands before Prometheus's receiver: answers the first `refusals` writes 503 and hands the rest on."""

    def __init__(self, upstream, refusals):
        front = self
        self.upstream = upstream
        self.refusals = refusals
        self.lock = threading.Lock()
        self.seen = []  # (body, Retry-Attempt header or None, status answered)

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with front.lock:
                    refuse = len(front.seen) < front.refusals
                    index = len(front.seen)
                    front.seen.append([body, self.headers.get("Retry-Attempt"), None])
                if refuse:
                    status, text = 503, b"restarting"
                else:
                    keep = ("Content-Type", "Content-Encoding", "User-Agent", "X-Prometheus-Remote-Write-Version")
                    r = requests.post(front.upstream, data=body, timeout=10,
                                      headers={k: self.headers[k] for k in keep if self.headers.get(k)})
                    status, text = r.status_code, r.content
                with front.lock:
                    front.seen[index][2] = status
                self.send_response(status)
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_port}/api/v1/write"

    def requests_seen(self):
        with self.lock:
            return [tuple(s) for s in self.seen]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def counting_target():
    _CountingTarget.scrapes = 0
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _CountingTarget)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{server.server_port}"
    server.shutdown()
    server.server_close()


def metric_sum(url, name):
    text = requests.get(url + "/metrics", timeout=5).text
    return sum(float(m.group(2)) for m in
               (re.match(rf"^{name}(\{{[^}}]*\}})? (\S+)$", line) for line in text.splitlines()) if m)


def test_refused_payloads_arrive_once_and_in_order(start_collector, peers, counting_target):  # noqa: F811
    front = FlakyFront(peers["prom"] + "/api/v1/write", refusals=2)
    try:
        # The front's URL takes the place of Prometheus's in the configuration.
        c = start_collector(config(front.url.removesuffix("/api/v1/write"), f"""
      - job_name: retry
        scrape_interval: 1s
        scrape_timeout: 1s
        static_configs:
          - targets: [{counting_target}]
"""))
        c.wait_ready()
        wait_query(peers["prom"], 'retry_probe_scrapes_total{job="retry"}',
                   lambda r: len(r) == 1 and float(r[0]["value"][1]) >= 6)

        seen = front.requests_seen()
        # The refused payload was sent again as it was, twice, saying which retry each was; then it went through.
        assert [s[2] for s in seen[:3]] == [503, 503, 204] or [s[2] for s in seen[:3]] == [503, 503, 200]
        assert [s[1] for s in seen[:3]] == [None, "1", "2"]
        assert seen[0][0] == seen[1][0] == seen[2][0]
        # Prometheus took every payload: nothing out of order, nothing sent twice once delivered.
        assert all(200 <= s[2] < 300 for s in seen[2:] if s[2] is not None), [s[2] for s in seen]
        assert all(s[0] != seen[0][0] for s in seen[3:])

        # Every scrape's samples, once each, in the order of the scrapes, none lost to the refusals.
        for name, factor in (("retry_probe_scrapes_total", 1), ("retry_probe_double", 2)):
            series = query(peers["prom"], f'{name}{{job="retry"}}[10m]')
            assert len(series) == 1, series
            points = series[0]["values"]
            values = [float(v) for _, v in points]
            times = [float(t) for t, _ in points]
            assert values == [factor * n for n in range(1, len(values) + 1)], values
            assert times == sorted(times) and len(set(times)) == len(times)
            assert len(values) >= 6

        assert metric_sum(c.url, "prom_remote_push_retries") == 2
    finally:
        front.close()
