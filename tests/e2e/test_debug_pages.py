"""The debug pages and the debug bundle of the running collector."""
import io
import json
import re
import socket
import tarfile
import time

import pytest
import requests

from conftest import free_port

CONFIG = """
listenAddress: {listen}:{port}
metrics:
  prometheus: {{}}
backend:
  type: noop
discovery:
  prometheus:
    enabled: true
    scrape_configs:
      - job_name: self
        scrape_interval: 1s
        basic_auth:
          username: admin
          password: literal-pass-123
        static_configs:
          - targets: ["127.0.0.1:{port}"]
"""

JSON_PAGES = {
    "/debug/targets": "target_groups",
    "/debug/version": "version",
    "/debug/config_dump": "config",
}


def non_loopback_address():
    """An address of this host that is not a loopback one, or None."""
    # A datagram socket "connected" anywhere routable names the outbound interface's address; nothing is sent.
    for dest in ("10.255.255.255", "192.0.2.1", "203.0.113.1"):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.connect((dest, 9))
            except OSError:
                continue
            addr = s.getsockname()[0]
            if not addr.startswith("127."):
                return addr
    return None


def start(start_collector, listen="127.0.0.1", extra=""):
    c = start_collector(CONFIG.replace("{listen}", listen).replace("{{}}", "{}") + extra)
    c.wait_ready()
    return c


def wait_for_scraped_target(c, timeout=20):
    deadline = time.time() + timeout
    index = {}
    while time.time() < deadline:
        index = requests.get(c.url + "/debug/?json", timeout=5).json()
        for t in index["Targets"]:
            if t.get("scrape_outcomes"):
                return index, t
        time.sleep(0.2)
    raise AssertionError(f"no scraped target on the index: {index}")


def test_index_views_and_gate(start_collector):
    c = start(start_collector, listen="0.0.0.0")
    index, target = wait_for_scraped_target(c)
    assert [i["DisplayName"] for i in index["Items"]][:4] == [
        "Download Debug Bundle", "Config File", "Config (Actual)", "Scrape Targets"]
    assert target["job_name"] == "self" and target["port"] == c.port
    outcome = target["scrape_outcomes"][0]
    assert outcome["health"] == "up" and outcome["http_status_code"] == 200 and outcome["scraped"] > 0

    html = requests.get(c.url + "/debug/", timeout=5)
    assert html.status_code == 200 and html.headers["Content-Type"].startswith("text/html")
    assert "Active Scrape Targets" in html.text and "Scraped at:" in html.text

    for path, key in JSON_PAGES.items():
        r = requests.get(c.url + path, timeout=5)
        assert r.status_code == 200, path
        assert r.headers["Content-Type"] == "application/json", path
        assert int(r.headers["Content-Length"]) == len(r.content) and not r.content.endswith(b"\n"), path
        assert key in r.json(), path
    stats = requests.get(c.url + "/debug/collector_runtime_stats", timeout=5)
    assert stats.status_code == 200 and json.loads(stats.text)["runtime_stats"]
    groups = requests.get(c.url + "/debug/targets", timeout=5).json()["target_groups"]
    assert groups[0]["scrape_config"]["JobName"] == "self"
    assert groups[0]["scrape_config"]["HTTPClientConfig"]["BasicAuth"]["Password"] == "<secret>"
    # Without Kubernetes discovery or line protocols their pages are not routed.
    assert requests.get(c.url + "/debug/pods", timeout=5).status_code == 404
    assert requests.get(c.url + "/debug/push_handlers", timeout=5).status_code == 404

    # The configuration pages never show a secret written in the file.
    raw = requests.get(c.url + "/debug/raw_config", timeout=5)
    assert raw.status_code == 200
    assert "literal-pass-123" not in raw.text and "password: <secret>" in raw.text
    assert "literal-pass-123" not in requests.get(c.url + "/debug/config_dump", timeout=5).text

    # On the main listener the profiling handlers own /debug/pprof/ and redirect the bare path to it.
    r = requests.get(c.url + "/debug/pprof", allow_redirects=False, timeout=5)
    assert r.status_code == 301 and r.headers["Location"] == "/debug/pprof/"

    other = non_loopback_address()
    if other is None:
        pytest.skip("this host has no address but loopback ones")
    r = requests.get(f"http://{other}:{c.port}/debug/targets", timeout=5)
    assert r.status_code == 403
    assert r.text.startswith("debug endpoints are only available via loopback/localhost")
    assert requests.get(f"http://{other}:{c.port}/debug/raw_config", timeout=5).status_code == 403


def test_own_listener_opens_pages_but_not_the_configuration(start_collector):
    other = non_loopback_address()
    debug_port = free_port()
    c = start(start_collector, listen="127.0.0.1",
              extra=f"debug:\n  listenAddress: 0.0.0.0:{debug_port}\n")
    assert requests.get(c.url + "/debug/", timeout=5).status_code == 404
    local = f"http://127.0.0.1:{debug_port}"
    assert requests.get(local + "/debug/?json", timeout=5).json()["Title"].startswith("Debug index page for Collector: ")
    assert requests.get(local + "/debug/pprof", timeout=5).status_code == 200
    assert requests.get(local + "/debug/raw_config", timeout=5).status_code == 200
    if other is None:
        pytest.skip("this host has no address but loopback ones")
    remote = f"http://{other}:{debug_port}"
    assert requests.get(remote + "/debug/targets", timeout=5).status_code == 200
    r = requests.get(remote + "/debug/raw_config", timeout=5)
    assert r.status_code == 403 and r.text.startswith("endpoint is disabled for non-loopback requests")


def test_bundle_downloads_and_unpacks(start_collector, tmp_path):
    c = start(start_collector)
    wait_for_scraped_target(c)
    r = requests.get(c.url + "/debug/bundle", timeout=120)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/gzip"
    assert re.fullmatch(r"attachment; filename=.+-\d\d-\d\d-\d\d--\d\d-\d\d-\d\d\.tar\.gz",
                        r.headers["Content-Disposition"])
    with tarfile.open(fileobj=io.BytesIO(r.content), mode="r:gz") as tar:
        members = tar.getmembers()
        names = [m.name for m in members]
        contents = {m.name: tar.extractfile(m).read() for m in members}
    shapes = sorted(re.sub(r"-\d+\.", "-NNN.", n) for n in names)
    assert shapes == sorted([
        "index-NNN.json", "targets-NNN.json", "endpoint-slices-NNN.json", "services-NNN.json", "pods-NNN.json",
        "service-monitors-NNN.json", "quorvdiscovery-snapshot-NNN.json", "version-NNN.json",
        "collector-runtime-stats-NNN.json", "push-handlers-NNN.json", "config-NNN.yaml", "config-dump-NNN.json",
        "pprof_0_mutex-NNN.out", "pprof_1_threads-NNN.out", "pprof_2_heap-NNN.out", "pprof_3_cpu-NNN.out",
        "pprof_4_trace-NNN.out", "pprof_5_heap-NNN.out"]), names
    assert all(m.isfile() for m in members)
    for name, data in contents.items():
        if name.endswith(".json"):
            json.loads(data)
    index = next(json.loads(d) for n, d in contents.items() if n.startswith("index-"))
    assert any(t["job_name"] == "self" for t in index["Targets"])
    pods = next(json.loads(d) for n, d in contents.items() if n.startswith("pods-"))
    assert pods == {"pods": None}
    raw = next(d for n, d in contents.items() if n.startswith("config-") and n.endswith(".yaml"))
    assert b"literal-pass-123" not in raw
    # This build takes no runtime profiles: each of their entries is empty, and each failure is logged.
    assert all(contents[n] == b"" for n in names if n.startswith("pprof_"))
    assert c.logs().count("skipping execution of pprof profile due to an error") == 6


def test_kubernetes_and_line_protocol_views(fake_kube_api, start_collector):
    from test_kubernetes_discovery import out_of_cluster, pod
    api = fake_kube_api(objects=[pod("web", "127.0.0.9", 19299)])
    statsd_port = free_port()
    text = CONFIG.replace("{listen}", "127.0.0.1").replace("{{}}", "{}") + f"""
kubernetes:
  client:
    outOfCluster: true
push:
  statsd:
    enabled: true
    listenAddress: 127.0.0.1:{statsd_port}
"""
    text = text.replace("discovery:\n", "discovery:\n  kubernetes:\n    enabled: true\n", 1)
    c = out_of_cluster(start_collector, api, text)
    c.wait_ready(timeout=60)
    links = [i["DisplayName"] for i in requests.get(c.url + "/debug/?json", timeout=5).json()["Items"]]
    assert links[4:8] == ["Kubernetes EndpointSlices", "Kubernetes Services", "Kubernetes Pods",
                          "Prometheus ServiceMonitors"]
    assert links[-2] == "Push Handlers"

    deadline = time.time() + 30
    pods = []
    while time.time() < deadline and not pods:
        pods = requests.get(c.url + "/debug/pods", timeout=5).json()["pods"] or []
        time.sleep(0.2)
    assert [p["metadata"]["name"] for p in pods] == ["web"]
    assert "Services" in requests.get(c.url + "/debug/services", timeout=5).json()
    snapshot = requests.get(c.url + "/debug/quorvdiscovery/snapshot", timeout=5).json()
    assert list(snapshot) == ["service_monitors", "services", "endpoint_slices", "pods", "result"]
    assert "ScrapeJobs" in snapshot["result"]
    handlers = requests.get(c.url + "/debug/push_handlers", timeout=5).json()["handlers"]
    assert handlers == [{"listenAddress": f"127.0.0.1:{statsd_port}", "listenProtocol": "udp",
                         "parserType": "statsd"}]
