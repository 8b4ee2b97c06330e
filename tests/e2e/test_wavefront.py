"""Wavefront lines posted to /wavefront/report reach a Prometheus remote-write peer."""
import gzip
import shutil
import time

import pytest
import requests

from conftest import start_prometheus, remote_write_head
from test_remote_write import wait_query

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")


def config(prom, extra=""):
    return remote_write_head(f"{prom}/api/v1/write") + f"""
push:
  wavefront:
    enabled: true
{extra}
"""


@pytest.fixture
def prom(tmp_path):
    proc, url = start_prometheus(tmp_path)
    yield url
    proc.terminate()
    proc.wait(timeout=20)


def post(c, body, **headers):
    return requests.post(c.url + "/wavefront/report", data=body, headers=headers, timeout=10)


def test_lines_reach_prometheus(start_collector, prom):
    c = start_collector(config(prom))
    c.wait_ready()
    now = int(time.time())
    r = post(c, f"wf.cpu.load 1.5 source=web1 env=e2e\nwf.mem.used 42 {now} source=web1\n")
    assert r.status_code == 200, r.text
    assert r.text == ""
    # Gzip bodies are decoded before parsing.
    r = post(c, gzip.compress(b"wf.gzipped 7 source=web2\n"), **{"Content-Encoding": "gzip"})
    assert r.status_code == 200, r.text
    # A distribution becomes _sum, _count and cumulative _bucket series over the default bounds.
    r = post(c, f"!M {now} #2 0.5 #1 3 wf.latency source=web1\n")
    assert r.status_code == 200, r.text

    got = wait_query(prom, "wf_cpu_load", lambda res: len(res) == 1)
    labels = got[0]["metric"]
    assert labels["source"] == "web1" and labels["env"] == "e2e"
    assert labels["__mx_source__"] == "wavefront"
    assert float(got[0]["value"][1]) == 1.5
    mem = wait_query(prom, "wf_mem_used", lambda res: len(res) == 1)
    assert float(mem[0]["value"][1]) == 42
    wait_query(prom, "wf_gzipped", lambda res: len(res) == 1 and float(res[0]["value"][1]) == 7)
    count = wait_query(prom, "wf_latency_count", lambda res: len(res) == 1)
    assert float(count[0]["value"][1]) == 3
    buckets = wait_query(prom, "wf_latency_bucket", lambda res: len(res) > 1)
    assert len(buckets) == 58  # 57 bounds and +Inf


def test_answers(start_collector, prom):
    c = start_collector(config(prom))
    c.wait_ready()
    r = post(c, b"")
    assert r.status_code == 400
    assert r.json() == {"error": "empty request body"}
    r = post(c, b"\x1f\x8b not gzip at all", **{"Content-Encoding": "gzip"})
    assert r.status_code == 400
    assert r.json() == {"error": "error reading request body"}
    # Only line ends, or only bad lines: processed, and still a success.
    assert post(c, b"\n\n\r\n").status_code == 200
    assert post(c, b"not a wavefront line\n").status_code == 200
    assert requests.get(c.url + "/wavefront/report", timeout=5).status_code != 200
    metrics = requests.get(c.url + "/metrics", timeout=5).text
    assert "empty_request_body" in metrics
    assert "wavefront_handler" in metrics


def test_configured_buckets_and_shutdown_push(start_collector, prom):
    extra = """    defaultHistogramBuckets:
      - upper: 1
      - upper: 10
"""
    c = start_collector(config(prom, extra))
    c.wait_ready()
    now = int(time.time())
    assert post(c, f"!M {now} #4 2 wf.sized source=a\nwf.last 9 source=a\n").status_code == 200
    # Stopping pushes what the processor still holds.
    c.proc.terminate()
    assert c.proc.wait(timeout=30) == 0, c.logs()
    buckets = wait_query(prom, "wf_sized_bucket", lambda res: len(res) == 3)
    assert sorted(b["metric"]["le"] for b in buckets) == sorted(["1", "10", "+Inf"])
    wait_query(prom, "wf_last", lambda res: len(res) == 1)
