"""The collector's own metrics on /metrics: the build information, and the scrape path's series under the tags of
the component and the scraper that own them, with a real job and a real remote-write receiver."""
import json
import re
import shutil
import time

import pytest
import requests

from conftest import prometheus_peers

pytestmark = pytest.mark.skipif(
    not (shutil.which("prometheus") and shutil.which("prometheus-node-exporter")),
    reason="needs Debian's prometheus and prometheus-node-exporter")

SERIES = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse(text):
    """The series of an exposition as (name, labels, value)."""
    out = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SERIES.match(line)
        assert m, f"not an exposition line: {line!r}"
        out.append((m.group(1), dict(LABEL.findall(m.group(2) or "")), float(m.group(3))))
    return out


def find(series, name, **labels):
    return [(ls, v) for n, ls, v in series if n == name and all(ls.get(k) == want for k, want in labels.items())]


@pytest.fixture(scope="module")
def peers(tmp_path_factory):
    with prometheus_peers(tmp_path_factory.mktemp("peers")) as p:
        yield p


def config(prom, node, sanitization):
    line = f"  sanitization: {sanitization}\n" if sanitization else ""
    return f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
{line}backend:
  type: prometheusRemoteWrite
  prometheusRemoteWrite:
    writeURL: {prom}/api/v1/write
    httpClientTimeout: 10s
discovery:
  prometheus:
    enabled: true
    scrape_configs:
      - job_name: node
        scrape_interval: 1s
        scrape_timeout: 1s
        static_configs:
          - targets: [{node}]
"""


def wait_series(url, pred, timeout=40):
    deadline = time.time() + timeout
    while True:
        series = parse(requests.get(url, timeout=5).text)
        if pred(series):
            return series
        assert time.time() < deadline, f"{url} never held what was waited for"
        time.sleep(0.5)


APPENDER = {"component": "scrape_appender", "scraper": "prometheus_discovery"}
FACADE = {"component": "scraper", "scraper": "prometheus_discovery"}


# Unset sanitisation must lose nothing either: names and tag keys come out in Prometheus form all the same.
@pytest.mark.parametrize("sanitization", [None, "prometheus"])
def test_self_metrics_carry_their_scope_tags(start_collector, peers, sanitization):
    c = start_collector(config(peers["prom"], peers["node"], sanitization))
    c.wait_ready()

    def delivered(series):
        return any(v > 0 for _, v in find(series, "prom_remote_write_success", **APPENDER))

    series = wait_series(c.url + "/metrics", delivered)

    build = find(series, "build_information")
    assert len(build) == 1 and build[0][1] == 1
    labels = build[0][0]
    assert {"revision", "branch", "build_date", "build_version", "instance_nonce"} <= labels.keys()
    assert len(labels["instance_nonce"]) == 36
    assert find(series, "build_age") and find(series, "start_time_unix")

    for name in ("scrape_add", "scrape_sample_success"):
        found = find(series, name, **APPENDER)
        assert len(found) == 1 and found[0][1] > 0, (name, found)
        assert found[0][0] == APPENDER  # no series of the same name without the tags
    assert find(series, "scrape_sample_drop", reason="label_value_too_long", **APPENDER)
    for name in ("scrape_job_change_total", "scrape_job_change_noop_total", "scrape_jobs_incompatible_count", "jobs"):
        assert len(find(series, name, **FACADE)) == 1, name
    # Every series of the scrape path names its scraper, and only the appender's name their component as such.
    assert all(ls.get("scraper") == "prometheus_discovery"
               for n, ls, _ in series if n.startswith(("scrape_add", "scrape_sample", "prom_remote_")))

    # The same tagged series reach /metrics-extended.
    extended = parse(requests.get(c.url + "/metrics-extended", timeout=5).text)
    assert find(extended, "scrape_add", **APPENDER) and find(extended, "build_information")

    # And the samples reached the receiver.
    deadline = time.time() + 30
    while True:
        r = requests.get(peers["prom"] + "/api/v1/query", params={"query": 'up{job="node"}'}, timeout=5).json()
        if r["data"]["result"] and r["data"]["result"][0]["value"][1] == "1":
            break
        assert time.time() < deadline, r
        time.sleep(0.5)

    c.proc.terminate()
    c.proc.wait(timeout=60)
    entries = [json.loads(line) for line in c.logs().splitlines() if line.startswith("{")]
    bad = [e for e in entries if e.get("level") in ("error", "dpanic", "panic", "fatal")]
    assert not bad, bad
