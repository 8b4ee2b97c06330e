"""What Prometheus scrape configurations register, seen from the binary: every discovery mechanism's own metrics on
the collector's /metrics from start-up (also with no mechanism in use), the discovery summaries with Prometheus's
quantiles, and decoder messages that name each mechanism's type as Debian's promtool does."""
import json
import re
import shutil
import subprocess

import pytest
import requests
import yaml

from conftest import remote_write_head
from test_sd_http import source  # noqa: F401  (the fixture: an http_sd_configs endpoint, listing nothing at first)

# A write URL nothing listens on: these tests read the collector's own page, not what it delivers.
HEAD = remote_write_head("http://127.0.0.1:9/api/v1/write")


def config(scrape_configs):
    text = yaml.safe_dump(scrape_configs, sort_keys=False)
    return HEAD + "discovery:\n  prometheus:\n    enabled: true\n    scrape_configs:\n" + "".join(
        "      " + line + "\n" for line in text.splitlines())


def series(text):
    """(name, labels, value) of every sample line of an exposition."""
    out = []
    for line in text.splitlines():
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$', line)
        if m:
            labels = dict(re.findall(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
            out.append((m.group(1), labels, m.group(3)))
    return out


def value(samples, name, **labels):
    got = [v for n, ls, v in samples if n == name and ls == labels]
    assert len(got) == 1, f"{name}{labels}: {got}"
    return got[0]


def quantiles(samples, name, **labels):
    return sorted(ls["quantile"] for n, ls, _ in samples
                  if n == name and ls.get("quantile") and {k: v for k, v in ls.items() if k != "quantile"} == labels)


# Each mechanism's own metrics, with the labels they carry from the start.
COUNTERS = ["prometheus_sd_http_failures_total", "prometheus_sd_dns_lookups_total",
            "prometheus_sd_dns_lookup_failures_total", "prometheus_sd_consul_rpc_failures_total",
            "prometheus_sd_nomad_failures_total", "prometheus_sd_kuma_fetch_failures_total",
            "prometheus_sd_kuma_fetch_skipped_updates_total", "prometheus_sd_azure_failures_total",
            "prometheus_sd_linode_failures_total", "prometheus_treecache_zookeeper_failures_total",
            "prometheus_treecache_watcher_goroutines", "prometheus_sd_file_read_errors_total",
            "prometheus_sd_file_watcher_errors_total"]
SUMMARIES = [("prometheus_sd_consul_rpc_duration_seconds", {"endpoint": "catalog", "call": "services"}),
             ("prometheus_sd_consul_rpc_duration_seconds", {"endpoint": "catalog", "call": "service"}),
             ("prometheus_sd_kuma_fetch_duration_seconds", {}),
             ("prometheus_sd_file_scan_duration_seconds", {})]
QUANTILES = ["0.5", "0.9", "0.99"]


def own_metrics(collector):
    return series(requests.get(collector.url + "/metrics", timeout=5).text)


def test_every_mechanisms_metrics_show_from_the_start(start_collector):
    c = start_collector(config([{"job_name": "static", "static_configs": [{"targets": ["127.0.0.1:9"]}]}]))
    c.wait_ready()
    samples = own_metrics(c)
    for name in COUNTERS:
        assert value(samples, name) == "0", name
    for name, labels in SUMMARIES:
        assert quantiles(samples, name, **labels) == QUANTILES, name
        assert value(samples, name + "_count", **labels) == "0", name
        assert value(samples, name, quantile="0.5", **labels) == "NaN", name
    # Refreshes are counted per mechanism, from the first discoverer of each: none runs here.
    assert not [n for n, _, _ in samples if n.startswith("prometheus_sd_refresh_")]


def test_a_mechanism_in_use_adds_its_refresh_summary(start_collector, source):
    c = start_collector(config([{"job_name": "h", "http_sd_configs": [{"url": source.url, "refresh_interval": "1s"}]}]))
    c.wait_ready()
    samples = own_metrics(c)
    for name in COUNTERS:
        assert value(samples, name) == "0", name
    assert value(samples, "prometheus_sd_refresh_failures_total", mechanism="http") == "0"
    assert quantiles(samples, "prometheus_sd_refresh_duration_seconds", mechanism="http") == QUANTILES
    assert float(value(samples, "prometheus_sd_refresh_duration_seconds_count", mechanism="http")) >= 1


def load_error(start_collector, job):
    c = start_collector(config([job]))
    assert c.proc.wait(timeout=20) != 0
    return c.logs()


MESSAGE = re.compile(r"(field \S+ not found in type [\w.\[\]*]+|cannot unmarshal \S+(?: `[^`]*`)? into [\w.\[\]*]+)")

# Entries that fail in the decoder, for mechanisms Debian's promtool knows; each must fail with the same words.
TYPE_CASES = [
    ("http_sd_configs", [{"url": "http://h", "bogus": 1}]),
    ("ec2_sd_configs", [{"region": "r", "bogus": 1}]),
    ("ec2_sd_configs", [{"region": "r", "filters": [{"name": "n", "bogus": 1}]}]),
    ("lightsail_sd_configs", {"region": "r"}),
    ("docker_sd_configs", [{"host": "unix:///d", "filters": [{"name": "n", "bogus": 1}]}]),
    ("dockerswarm_sd_configs", ["x"]),
    ("serverset_sd_configs", {"servers": ["z"]}),
    ("nerve_sd_configs", [{"servers": ["z"], "paths": ["/p"], "bogus": 1}]),
    ("gce_sd_configs", [{"project": "p", "zone": "z", "bogus": 1}]),
    ("openstack_sd_configs", ["x"]),
    ("triton_sd_configs", [{"account": "a", "dns_suffix": "d", "endpoint": "e", "bogus": 1}]),
    ("uyuni_sd_configs", {"server": "http://u"}),
    ("puppetdb_sd_configs", [{"url": "http://p", "query": "q", "bogus": 1}]),
    # Ports are Go ints, whatever their width here.
    ("docker_sd_configs", [{"host": "unix:///d", "port": "x"}]),
    ("dns_sd_configs", [{"names": ["a"], "type": "A", "port": "x"}]),
    ("triton_sd_configs", [{"account": "a", "dns_suffix": "d", "endpoint": "e", "port": True, "version": "v"}]),
    # The HTTP client settings' own records, inside a discovery entry.
    ("http_sd_configs", [{"url": "http://h", "tls_config": {"bogus": 1}, "basic_auth": {"bogus": 1},
                          "authorization": {"bogus": 1}, "oauth2": {"bogus": 1, "tls_config": {"bogus": 2}}}]),
]


@pytest.mark.skipif(not shutil.which("promtool"), reason="needs promtool")
@pytest.mark.parametrize("key,entries", TYPE_CASES, ids=lambda v: v if isinstance(v, str) else json.dumps(v))
def test_decoder_messages_name_types_as_promtool_does(start_collector, tmp_path, key, entries):
    job = {"job_name": "j", key: entries}
    doc = tmp_path / "prom.yml"
    doc.write_text(yaml.safe_dump({"scrape_configs": [job]}, sort_keys=False))
    checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
    want = MESSAGE.findall(checked.stdout + checked.stderr)
    assert want, checked.stdout + checked.stderr
    assert sorted(set(MESSAGE.findall(load_error(start_collector, job)))) == sorted(set(want))
