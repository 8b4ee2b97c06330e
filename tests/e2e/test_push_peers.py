"""The push endpoints and the Datadog listener driven by real client libraries (npm, run with node)."""
import base64
import gzip
import json
import shutil
import subprocess
import time

import pytest
import requests

from conftest import ROOT, free_port, prom_query, start_prometheus, wait_prom_query
from test_datadog_signalfx import forwarding_config, upstream  # noqa: F401 (upstream is a fixture)
from test_push_endpoints import config, local_backend, payload_with

NODE_DIR = ROOT / "tests" / "e2e" / "node"

pytestmark = pytest.mark.skipif(not shutil.which("node") or not (NODE_DIR / "node_modules").is_dir(),
                                reason="needs node and the npm peers (scripts/install-deps.sh)")


def node(script, *args, timeout=30):
    """Runs a script of tests/e2e/node and returns its JSON output lines (libraries may log other lines)."""
    out = subprocess.run(["node", str(NODE_DIR / script), *map(str, args)], capture_output=True, text=True,
                         timeout=timeout, cwd=NODE_DIR)
    assert out.returncode == 0, out.stdout + out.stderr
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def common_labels(p):
    return (p["payloadMetadata"] or {}).get("commonLabels", {})


def test_prom_client_pushgateway(start_collector, fake_backend, tmp_path):
    fb = fake_backend()
    c = start_collector(config(local_backend(fb, tmp_path)),
                        env={"API_TOKEN": "t"})
    c.wait_ready()
    calls = {r["call"]: r for r in node("pushgateway_client.js", c.url + "/pushgateway", "nightly")}
    assert calls["push"]["status"] == 202, calls
    assert calls["pushAdd"]["status"] == 202, calls
    assert calls["pushGzip"]["status"] == 202, calls
    # The library reports a refused call as an error naming the status and the answer's body.
    assert "error" in calls["delete"], calls
    assert "400" in calls["delete"]["error"] and "delete is unsupported" in calls["delete"]["error"]

    # The gzip body is passed on as it came: its payload too gunzips once to the text.
    for grouping in ({"job": "nightly", "instance": "h1"}, {"job": "nightly", "zone": "eu west"},
                     {"job": "nightly", "instance": "gz"}):
        p = payload_with(fb, lambda p, g=grouping: common_labels(p) == g, f"the push grouped by {grouping}")
        assert p["encoding"] == 5
        text = gzip.decompress(p["data"]).decode()
        assert "batch_last_success 1700000000" in text.splitlines(), text
        assert 'batch_jobs{kind="nightly"} 3' in text.splitlines(), text
        assert p["payloadMetadata"]["defaultUnixTimestampMillis"] > 0


def test_prometheus_remote_write_body_arrives_unchanged(start_collector, fake_backend, tmp_path):
    fb = fake_backend()
    c = start_collector(config(local_backend(fb, tmp_path)),
                        env={"API_TOKEN": "t"})
    c.wait_ready()
    out = node("remote_write_client.js", c.url + "/remote/write", int(time.time() * 1000))[-1]
    assert out["result"]["status"] == 200, out
    sent = base64.b64decode(out["body"])
    p = payload_with(fb, lambda p: p["data"] == sent, "the library's remote-write body")
    assert p["payloadMetadata"] is None


@pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")
def test_signalfx_and_remote_write_clients_into_prometheus(start_collector, tmp_path):
    proc, prom = start_prometheus(tmp_path)
    try:
        c = start_collector(config(f"""  type: prometheusRemoteWrite
  batchTimeout: 200ms
  prometheusRemoteWrite:
    writeURL: {prom}/api/v1/write
    httpClientTimeout: 10s
""") + "  signalFX: {enabled: true}\n")
        c.wait_ready()
        out = node("signalfx_client.js", c.url + "/signalfx", int(time.time() * 1000))[-1]
        assert out == {"answer": '"OK"'}, out
        names = "sfx_cpu_load|sfx_requests|sfx_bytes_total|sfx_temp"
        result = wait_prom_query(prom, f'{{__name__=~"{names}"}}', lambda r: len(r) >= 4)
        got = {s["metric"]["__name__"]: s for s in result}
        assert got["sfx_cpu_load"]["metric"]["host"] == "web-1"
        assert float(got["sfx_cpu_load"]["value"][1]) == 0.75
        assert got["sfx_requests"]["metric"]["service"] == "api"
        assert float(got["sfx_requests"]["value"][1]) == 12
        assert float(got["sfx_bytes_total"]["value"][1]) == 4096
        # Dimensions that sanitise to one name give one label, the later dimension's.
        labels = got["sfx_temp"]["metric"]
        assert {k: v for k, v in labels.items() if k.startswith("rack")} == {"rack_id": "r2"}, labels

        out = node("remote_write_client.js", c.url + "/remote/write", int(time.time() * 1000))[-1]
        assert out["result"]["status"] == 200, out
        result = wait_prom_query(prom, "rw_peer_up", lambda r: len(r) == 1)
        assert result[0]["metric"] == {"__name__": "rw_peer_up", "job": "peer"}
        assert float(result[0]["value"][1]) == 1
        # Both samples of the series arrive, with their own timestamps.
        result = wait_prom_query(prom, "count_over_time(rw_peer_queue_depth[5m])",
                                 lambda r: len(r) == 1 and r[0]["value"][1] == "2")
        assert result[0]["metric"] == {"job": "peer", "shard": "1"}
        assert float(prom_query(prom, "rw_peer_queue_depth")[0]["value"][1]) == 18.5
    finally:
        proc.terminate()
        proc.wait(timeout=20)


def entries(payload):
    """The length-delimited entries of field 1 of a payload (series or sketches), as bytes."""
    out, at = [], 0
    while at < len(payload):
        assert payload[at] == 0x0A, payload[at:at + 8]
        at += 1
        size = shift = 0
        while True:
            byte = payload[at]
            at += 1
            size |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        out.append(payload[at:at + size])
        at += size
    return out


def test_datadog_protobufjs_payloads(start_collector, upstream):
    dd_port = free_port()
    c = start_collector(forwarding_config(dd_port, upstream.port))
    c.wait_ready()
    dd = f"http://127.0.0.1:{dd_port}"
    bodies = node("datadog_payload.js", int(time.time()))[-1]
    b = {k: {n: base64.b64decode(v) for n, v in d.items()} for k, d in bodies.items()}
    headers = {"Content-Type": "application/x-protobuf", "DD-API-KEY": "secret-key"}

    # One at a time, so that the upstream sees them in this order.
    sent = [("/api/v2/series", b["series"]["plain"], None, b["series"]["kept"]),
            ("/api/v2/series", b["series"]["deflate"], "deflate", b["series"]["kept"]),
            ("/api/v2/series", b["series"]["gzip"], "gzip", b["series"]["kept"]),
            ("/api/v2/series", b["malformed"]["deflate"], "deflate", b["malformed"]["kept"]),
            ("/api/beta/sketches", b["sketches"]["plain"], None, b["sketches"]["kept"])]
    for n, (path, body, encoding, kept) in enumerate(sent, start=1):
        h = dict(headers)
        if encoding:
            h["Content-Encoding"] = encoding
        r = requests.post(dd + path, data=body, headers=h, timeout=10)
        assert r.status_code == 202, (path, encoding, r.text)
        up_path, up_headers, plain = upstream.wait(n)[n - 1]
        want_path = "/api/v1/sketches" if path == "/api/beta/sketches" else path
        assert (up_path, plain) == (want_path, kept), (path, encoding)
        assert up_headers["Content-Encoding"] == "zstd"
        assert "secret-key" not in json.dumps(up_headers)

    # A large body goes upstream in several requests, which may arrive in any order; no entry is lost.
    r = requests.post(dd + "/api/v2/series", data=b["large"]["deflate"], timeout=30,
                      headers={**headers, "Content-Encoding": "deflate"})
    assert r.status_code == 202
    want = sorted(entries(b["large"]["kept"]))
    deadline = time.time() + 20
    got = []
    while time.time() < deadline and len(got) < len(want):
        got = [e for _, _, plain in upstream.requests[len(sent):] for e in entries(plain)]
        time.sleep(0.1)
    assert len(upstream.requests) > len(sent) + 1
    assert sorted(got) == want

    # The malformed body is counted as such on the collector's own metrics.
    deadline = time.time() + 10
    lines = []
    while time.time() < deadline:
        lines = [line for line in requests.get(c.url + "/metrics", timeout=5).text.splitlines()
                 if line.startswith("dd_forwarding_errors") and 'error="malformed_payload"' in line]
        if lines:
            break
        time.sleep(0.3)
    assert lines and lines[0].endswith(" 1"), lines
