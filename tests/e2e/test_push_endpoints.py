"""The push endpoints of the main listener, driven from outside the binary."""
import gzip
import shutil
import socket
import struct
import time
import zlib

import pytest
import requests

from conftest import encode_varint, start_prometheus
from test_scrape_config_keys import _field, _message


def write_request(series):
    """A Prometheus remote-write WriteRequest: series of (labels dict, [(value, timestamp ms)])."""
    body = b""
    for labels, samples in series:
        ts = b""
        for name in sorted(labels):
            ts += _message(1, _message(1, name.encode()) + _message(2, labels[name].encode()))
        for value, millis in samples:
            ts += _message(2, _field(1, 1, struct.pack("<d", value)) + _field(2, 0, encode_varint(millis)))
        body += _message(1, ts)
    return body


def snappy_block(data):
    """The snappy block format with literals only: what any snappy decoder reads."""
    out = bytearray(encode_varint(len(data)))
    for at in range(0, len(data), 65536):
        chunk = data[at:at + 65536]
        n = len(chunk) - 1
        if n < 60:
            out.append(n << 2)
        elif n < 256:
            out += bytes([60 << 2, n])
        else:
            out += bytes([61 << 2]) + struct.pack("<H", n)
        out += chunk
    return bytes(out)


def config(backend):
    return f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
backend:
{backend}
push:
  prometheusRemoteWrite: {{enabled: true}}
  openmetrics: {{enabled: true}}
  importOpenMetrics: {{enabled: true}}
  importPrometheus: {{enabled: true}}
  pushgateway: {{enabled: true}}
"""


NOOP = "  type: noop\n"


def remote_write_backend(prom):
    return f"""  type: prometheusRemoteWrite
  prometheusRemoteWrite:
    writeURL: {prom}/api/v1/write
    httpClientTimeout: 10s
"""


@pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")
def test_remote_write_body_reaches_prometheus(start_collector, tmp_path):
    proc, prom = start_prometheus(tmp_path)
    try:
        c = start_collector(config(remote_write_backend(prom)))
        c.wait_ready()
        now = int(time.time() * 1000)
        body = snappy_block(write_request([({"__name__": "pushed_total", "job": "e2e", "path": "rw"},
                                            [(42.5, now)])]))
        r = requests.post(c.url + "/remote/write", data=body, timeout=10,
                          headers={"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
                                   "X-Quorvant-Metrics-Encoding": "+12"})
        assert (r.status_code, r.text) == (200, "")

        deadline = time.time() + 30
        result = []
        while time.time() < deadline and not result:
            result = requests.get(prom + "/api/v1/query", params={"query": 'pushed_total{job="e2e"}'},
                                  timeout=5).json()["data"]["result"]
            time.sleep(0.3)
        assert len(result) == 1, result
        assert result[0]["metric"] == {"__name__": "pushed_total", "job": "e2e", "path": "rw"}
        assert float(result[0]["value"][1]) == 42.5

        # The remote-write backend takes write requests only: an OpenMetrics write body (encoding 3) is refused
        # by the client, and the answer says why.
        r = requests.post(c.url + "/openmetrics/write", data=body, timeout=10)
        assert r.status_code == 500
        assert "error" in r.json()
    finally:
        proc.terminate()
        proc.wait(timeout=20)


def test_write_endpoints_answers_and_gauges(start_collector):
    c = start_collector(config(NOOP))
    c.wait_ready()
    for value, status in [("", 200), ("012", 200), ("0", 200), ("2", 400), ("7", 400), ("19", 400), ("-1", 400),
                          ("abc", 400), ("4294967308", 400)]:
        r = requests.post(c.url + "/remote/write", data=b"x", headers={"X-Quorvant-Metrics-Encoding": value},
                          timeout=5)
        assert r.status_code == status, value
        if status == 400:
            assert r.json() == {"error": f"invalid metrics encoding: {value}"}
            assert r.headers["Content-Type"] == "application/json"
    assert requests.post(c.url + "/openmetrics/write", data=b"x", headers={"X-Quorvant-Metrics-Encoding": "abc"},
                         timeout=5).status_code == 200
    assert requests.get(c.url + "/remote/write", timeout=5).status_code == 405

    # Gauges reach the exposition at the scope's next report.
    want = {"extended_remote_write_handler_push_timeout 15", "extended_openmetrics_handler_push_timeout 15"}
    deadline = time.time() + 10
    lines = set()
    while time.time() < deadline and not want <= lines:
        time.sleep(0.3)
        lines = set(requests.get(c.url + "/metrics-extended", timeout=5).text.splitlines())
    assert want <= lines, sorted(line for line in lines if "push_timeout" in line)
    # Extended-scope gauges stay off the default endpoint.
    assert "push_timeout" not in requests.get(c.url + "/metrics", timeout=5).text


def test_imports_and_pushgateway_answers(start_collector):
    c = start_collector(config(NOOP))
    c.wait_ready()
    text = b"# TYPE up gauge\nup 1\n"
    for prefix in ("", "/api/v1"):
        for kind in ("prometheus", "openmetrics"):
            for method in ("POST", "PUT"):
                url = f"{c.url}{prefix}/import/{kind}/metrics/job/api/instance/h1?extra_label=env=prod&timestamp=-1"
                r = requests.request(method, url, data=text, timeout=5)
                assert (r.status_code, r.text) == (200, ""), url
    r = requests.post(c.url + "/import/prometheus?extra_label=novalue&timestamp=1.5", data=text, timeout=5)
    assert r.status_code == 400
    assert r.json() == {"error": "extra_label query param must be of format name=value: input='novalue'"}
    r = requests.post(c.url + "/import/prometheus?timestamp=1.5", data=text, timeout=5)
    assert r.status_code == 400
    assert r.json()["error"].startswith("timestamp param parse error: input='1.5': ")

    for method in ("PUT", "POST"):
        for path in ("/pushgateway/metrics/job/batch", "/pushgateway/metrics/job/batch/instance/h1",
                     "/pushgateway/metrics/job@base64/L3Zhci9sb2c/path@base64/L3Zhci9sb2c="):
            r = requests.request(method, c.url + path, data=text, timeout=5)
            assert (r.status_code, r.text) == (202, ""), path
        r = requests.request("DELETE", c.url + "/pushgateway/metrics/job/batch", timeout=5)
        assert (r.status_code, r.json()) == (400, {"error": "delete is unsupported"})
    r = requests.put(c.url + "/pushgateway/metrics/job@base64/a+b", data=text, timeout=5)
    assert r.status_code == 400
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"
    assert r.text.startswith('invalid base64 encoding in job name "a+b": ')
    r = requests.put(c.url + "/pushgateway/metrics/job/batch/instance", data=text, timeout=5)
    assert r.json() == {"error": 'odd number of components in label string "/instance"'}

    # Counters reach the exposition at the scope's next report.
    want = 'pushgateway_handler_invalid_delete_total{job_base64_encoded="false"} 2'
    deadline = time.time() + 10
    metrics = ""
    while time.time() < deadline and want not in metrics.splitlines():
        time.sleep(0.3)
        metrics = requests.get(c.url + "/metrics", timeout=5).text
    assert want in metrics.splitlines(), metrics


def test_push_bodies_are_capped(start_collector):
    c = start_collector(config(NOOP))
    c.wait_ready()
    # More than the server takes raw: refused on the announced length, before the body is sent.
    with socket.create_connection(("127.0.0.1", c.port), timeout=10) as s:
        s.sendall(b"POST /import/prometheus HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
                  b"Expect: 100-continue\r\n\r\n" % (33 << 20))
        assert s.recv(4096).startswith(b"HTTP/1.1 413")
    # A small body that inflates past the decoded limit: refused, and the collector lives on.
    comp = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = b"\0" * (1 << 20)
    bomb = b"".join(comp.compress(zeros) for _ in range(200)) + comp.flush()
    assert len(bomb) < (1 << 20)
    for path in ("/import/prometheus", "/pushgateway/metrics/job/bomb"):
        r = requests.post(c.url + path, data=bomb, headers={"Content-Encoding": "GZIP"}, timeout=30)
        assert r.status_code == 413, path
        assert "exceeds the limit" in r.json()["error"]
    # The exact "gzip" is passed on as it came: a gzip body of text is fine.
    r = requests.post(c.url + "/pushgateway/metrics/job/ok", data=gzip.compress(b"up 1\n"),
                      headers={"Content-Encoding": "gzip"}, timeout=5)
    assert r.status_code == 202
    assert requests.get(c.url + "/ready", timeout=5).status_code == 200


def test_prometheus_client_pushes(start_collector):
    client = pytest.importorskip("prometheus_client")
    from prometheus_client.exposition import delete_from_gateway, push_to_gateway, pushadd_to_gateway
    c = start_collector(config(NOOP))
    c.wait_ready()
    registry = client.CollectorRegistry()
    client.Gauge("batch_last_success", "Last success.", registry=registry).set_to_current_time()
    gateway = c.url + "/pushgateway"
    push_to_gateway(gateway, job="nightly", registry=registry, grouping_key={"instance": "h1"})
    # A job holding "/" goes as job@base64, a grouping value holding "/" as name@base64.
    pushadd_to_gateway(gateway, job="team/nightly", registry=registry, grouping_key={"path": "/var/log"})
    with pytest.raises(Exception) as refused:
        delete_from_gateway(gateway, job="nightly")
    assert "400" in str(refused.value)


def local_backend(fb, tmp_path):
    return f"""  type: local
  localMetricsBackend:
    ingesterAddress: {fb.address}
  requestBatching:
    batchTimeout: 200ms
ingestionBuffering:
  retry:
    directory: {tmp_path / "retry"}
"""


def payload_with(fb, pred, what):
    return fb.wait_for(lambda b: [p for p in b.payloads() if pred(p)], what=what)[0]


def test_pushes_reach_the_backend_with_labels_and_timestamps(start_collector, fake_backend, tmp_path):
    fb = fake_backend()
    c = start_collector(config(local_backend(fb, tmp_path)), env={"API_TOKEN": "t"})
    c.wait_ready()

    r = requests.post(c.url + "/remote/write", data=b"\x00rw-body\xff", headers={"X-Quorvant-Metrics-Encoding": "13"},
                      timeout=5)
    assert r.status_code == 200
    p = payload_with(fb, lambda p: p["data"] == b"\x00rw-body\xff", "the remote-write body")
    assert p["encoding"] == 13 and p["payloadMetadata"] is None
    assert requests.post(c.url + "/openmetrics/write", data=b"om-body", timeout=5).status_code == 200
    assert payload_with(fb, lambda p: p["data"] == b"om-body", "the OpenMetrics write body")["encoding"] == 3

    text = b"# TYPE jobs_done counter\njobs_done_total 7\n"
    r = requests.put(c.url + "/api/v1/import/prometheus/metrics/job/api/instance/h1"
                             "?extra_label=env=prod&extra_label=job=batch&timestamp=-1", data=text, timeout=5)
    assert r.status_code == 200
    p = payload_with(fb, lambda p: p["encoding"] == 5 and p["payloadMetadata"]
                     and p["payloadMetadata"]["commonLabels"].get("instance") == "h1", "the Prometheus import")
    assert gzip.decompress(p["data"]) == text
    assert p["payloadMetadata"]["commonLabels"] == {"env": "prod", "job": "api", "instance": "h1"}
    assert p["payloadMetadata"]["unsetTimestampDefault"] == {"seconds": -1, "nanos": 999000000}
    assert p["payloadMetadata"]["defaultUnixTimestampMillis"] == 0

    # A gzip body sent as "GZIP" is inflated and compressed once: one gunzip gives the text.
    r = requests.post(c.url + "/import/openmetrics?extra_label=k=gz", data=gzip.compress(text),
                      headers={"Content-Encoding": "GZIP"}, timeout=5)
    assert r.status_code == 200
    p = payload_with(fb, lambda p: p["encoding"] == 6, "the OpenMetrics import")
    assert gzip.decompress(p["data"]) == text
    assert p["payloadMetadata"]["commonLabels"] == {"k": "gz"}
    assert "unsetTimestampDefault" not in p["payloadMetadata"]

    before = int(time.time() * 1000)
    r = requests.put(c.url + "/pushgateway/metrics/job@base64/dGVhbS9uaWdodGx5/zone/eu", data=text, timeout=5)
    assert r.status_code == 202
    after = int(time.time() * 1000)
    p = payload_with(fb, lambda p: p["payloadMetadata"] and
                     p["payloadMetadata"]["commonLabels"].get("job") == "team/nightly", "the push")
    assert p["encoding"] == 5
    assert gzip.decompress(p["data"]) == text
    md = p["payloadMetadata"]
    assert md["commonLabels"] == {"job": "team/nightly", "zone": "eu"}
    assert before <= md["defaultUnixTimestampMillis"] <= after
    ts = md["unsetTimestampDefault"]
    assert ts["seconds"] * 1000 + ts["nanos"] // 1_000_000 == md["defaultUnixTimestampMillis"]

    r = requests.post(c.url + "/pushgateway/metrics/job/protojob", data=b"\x05delim",
                      headers={"Content-Type": "application/vnd.google.protobuf; "
                                               "proto=io.prometheus.client.MetricFamily; encoding=delimited"},
                      timeout=5)
    assert r.status_code == 202
    p = payload_with(fb, lambda p: p["payloadMetadata"] and
                     p["payloadMetadata"]["commonLabels"].get("job") == "protojob", "the protobuf push")
    assert p["encoding"] == 10 and gzip.decompress(p["data"]) == b"\x05delim"


def test_prometheus_client_push_is_spooled_and_replayed(start_collector, fake_backend, tmp_path):
    client = pytest.importorskip("prometheus_client")
    from prometheus_client.exposition import push_to_gateway
    # The first answers are retryable failures: the payload goes to the retry buffer and comes back whole.
    fb = fake_backend(statuses="UNAVAILABLE*2")
    c = start_collector(config(local_backend(fb, tmp_path)), env={"API_TOKEN": "t"})
    c.wait_ready()
    registry = client.CollectorRegistry()
    client.Counter("replayed_jobs", "Jobs.", registry=registry).inc(3)
    push_to_gateway(c.url + "/pushgateway", job="replay/job", registry=registry, grouping_key={"instance": "i1"})
    got = fb.wait_for(lambda b: [p for p in b.payloads(code=None) if p["payloadMetadata"] and
                                 p["payloadMetadata"]["commonLabels"].get("job") == "replay/job"],
                      what="the push")
    delivered = fb.wait_for(lambda b: [p for p in b.payloads() if p["payloadMetadata"] and
                                       p["payloadMetadata"]["commonLabels"].get("job") == "replay/job"],
                            timeout=20, what="the replayed push")
    assert len(fb.ingest_calls()) >= 2, got
    p = delivered[0]
    assert p["payloadMetadata"]["commonLabels"] == {"job": "replay/job", "instance": "i1"}
    assert b"replayed_jobs_total 3.0" in gzip.decompress(p["data"])
    assert p["payloadMetadata"]["defaultUnixTimestampMillis"] > 0
