"""Datadog agent traffic filtered by name and forwarded to an upstream intake; SignalFx datapoints into Prometheus."""
import gzip
import http.server
import shutil
import threading
import time
import zlib

import pytest
import requests

from conftest import encode_varint, free_port, start_prometheus


def field(number, value):
    return encode_varint(number << 3 | 2) + encode_varint(len(value)) + value


def vfield(number, value):
    return encode_varint(number << 3) + encode_varint(value)


class Upstream:
    """A Datadog-compatible intake that keeps every request, its zstd body decoded with python3-zstandard."""

    def __init__(self, zstandard):
        self.requests = []
        up = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                plain = zstandard.ZstdDecompressor().decompressobj().decompress(body)
                up.requests.append((self.path, dict(self.headers), plain))
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait(self, n, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.requests) < n:
            time.sleep(0.05)
        assert len(self.requests) >= n, self.requests
        return self.requests


@pytest.fixture
def upstream():
    u = Upstream(pytest.importorskip("zstandard"))
    yield u
    u.server.shutdown()


def series_entry(name, host="web-1"):
    return field(2, name.encode()) + field(3, f"host:{host}".encode())


def sketch_entry(name):
    return field(1, name.encode()) + field(2, b"host")


def forwarding_config(dd_port, upstream_port):
    """A collector whose Datadog listener keeps system.* but system.disk.*, and app_*, for the upstream."""
    return f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
backend:
  type: noop
dynamic:
  datadogProxyConfiguration:
    include: ["system\\\\..*", "app_.*"]
    exclude: ["system\\\\.disk\\\\..*"]
datadogForwarding:
  enabled: true
  listenAddress: 127.0.0.1:{dd_port}
  endpoint: http://127.0.0.1:{upstream_port}
  workersPerEndpoint: 1
"""


def test_datadog_series_and_sketches_are_filtered_and_forwarded(start_collector, upstream):
    dd_port = free_port()
    c = start_collector(forwarding_config(dd_port, upstream.port))
    c.wait_ready()
    dd = f"http://127.0.0.1:{dd_port}"
    kept = [series_entry("system.cpu.user"), series_entry("app_requests")]
    dropped = [series_entry("system.disk.free"), series_entry("nginx.requests")]
    body = field(1, kept[0]) + field(1, dropped[0]) + field(1, kept[1]) + field(1, dropped[1])
    r = requests.post(dd + "/api/v2/series", data=gzip.compress(body),
                      headers={"Content-Type": "application/x-protobuf", "Content-Encoding": "gzip",
                               "DD-API-KEY": "secret-key"})
    assert r.status_code == 202
    assert r.text == '{"errors":[]}'
    r = requests.post(dd + "/api/beta/sketches", data=field(1, sketch_entry("app_latency")) + field(2, b"meta"),
                      headers={"Content-Type": "application/x-protobuf"})
    assert (r.status_code, r.text) == (202, "OK")
    assert requests.post(dd + "/api/v2/series", data=body, headers={"Content-Type": "application/json"}).status_code == 400
    assert requests.post(dd + "/intake/", data=b"{}").status_code == 202

    got = {path: (headers, plain) for path, headers, plain in upstream.wait(2)}
    headers, plain = got["/api/v2/series"]
    assert plain == field(1, kept[0]) + field(1, kept[1])
    assert headers["Content-Type"] == "application/x-protobuf"
    assert headers["Content-Encoding"] == "zstd"
    assert "DD-API-KEY" not in headers and "Dd-Api-Key" not in headers
    assert got["/api/v1/sketches"][1] == field(1, sketch_entry("app_latency"))

    # A deflate (zlib) body whose last entry is cut short: the entries before the fault still go upstream.
    cut = field(1, series_entry("app_errors")) + field(1, series_entry("app_cut"))[:-3]
    r = requests.post(dd + "/api/v2/series", data=zlib.compress(cut),
                      headers={"Content-Type": "application/x-protobuf", "Content-Encoding": "deflate"})
    assert r.status_code == 202
    path, _, plain = upstream.wait(3)[2]
    assert (path, plain) == ("/api/v2/series", field(1, series_entry("app_errors")))
    assert "started datadog forwarder" in c.logs()


def datapoint(metric, mtype, value, ts, dims):
    datum = b"\x11" + __import__("struct").pack("<d", value) + vfield(3, 0)
    dp = field(2, metric.encode()) + vfield(3, ts) + field(4, datum) + vfield(5, mtype)
    for k, v in dims:
        dp += field(6, field(1, k.encode()) + field(2, v.encode()))
    return field(1, dp)


@pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")
def test_signalfx_datapoints_reach_prometheus(start_collector, tmp_path):
    proc, prom = start_prometheus(tmp_path)
    try:
        c = start_collector(f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
backend:
  type: prometheusRemoteWrite
  batchTimeout: 200ms
  prometheusRemoteWrite:
    writeURL: {prom}/api/v1/write
    httpClientTimeout: 10s
push:
  signalFX:
    enabled: true
""")
        c.wait_ready()
        now = int(time.time() * 1000)
        body = (datapoint("1cpu.load:avg", 0, 0.75, now, [("host-name", "a")]) +
                datapoint("requests", 3, 12, now, [("service", "web")]) +
                datapoint("states", 2, 1, now, []))
        r = requests.post(c.url + "/signalfx/v2/datapoint", data=body)
        assert (r.status_code, r.text) == (200, '"OK"')
        bad = requests.post(c.url + "/signalfx/v2/datapoint", data=b"\x0a\x05")
        assert bad.status_code == 400 and bad.json() == {"error": "error unmarshalling request body"}

        deadline = time.time() + 30
        result = []
        while time.time() < deadline:
            q = requests.get(prom + "/api/v1/query", params={"query": '{__name__=~"cpu_load_avg|requests|states"}'})
            result = q.json()["data"]["result"]
            if len(result) >= 2:
                break
            time.sleep(0.3)
        by_name = {s["metric"]["__name__"]: s for s in result}
        assert set(by_name) == {"cpu_load_avg", "requests"}, result
        assert by_name["cpu_load_avg"]["metric"]["host_name"] == "a"
        assert float(by_name["cpu_load_avg"]["value"][1]) == 0.75
        assert float(by_name["requests"]["value"][1]) == 12
    finally:
        proc.terminate()
        proc.wait(timeout=20)
