"""Real line-protocol clients (hot-shots, collectd, carbon-relay) through the binary into a Prometheus peer."""
import shutil
import socket
import subprocess
import time

import pytest
import requests

from conftest import ROOT, free_port, start_prometheus, wait_prom_query as wait_query, remote_write_head

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")

NODE_DIR = ROOT / "tests" / "e2e" / "node"


def config(prom, statsd_port, dog_port, carbon_port):
    return remote_write_head(f"{prom}/api/v1/write") + f"""
push:
  statsd:
    enabled: true
    listenAddress: 127.0.0.1:{statsd_port}
    listenProtocol: tcp/udp
    aggregation:
      interval: 1s
  dogstatsd:
    enabled: true
    listenAddress: 127.0.0.1:{dog_port}
    listenProtocol: tcp/udp
    aggregation:
      interval: 1s
  carbon:
    enabled: true
    listenAddress: 127.0.0.1:{carbon_port}
    listenProtocol: tcp/udp
"""


@pytest.fixture
def prom(tmp_path):
    proc, url = start_prometheus(tmp_path, "--enable-feature=native-histograms")
    yield url
    proc.terminate()
    proc.wait(timeout=20)


@pytest.fixture
def collector(start_collector, prom):
    ports = {"statsd": free_port(), "dogstatsd": free_port(), "carbon": free_port()}
    c = start_collector(config(prom, ports["statsd"], ports["dogstatsd"], ports["carbon"]))
    c.wait_ready()
    c.ports = ports
    yield c
    c.proc.terminate()
    assert c.proc.wait(timeout=30) == 0, c.logs()


def sample_errors(c, component):
    """The collector's own refused-line counts of a component, by error type."""
    out = {}
    prefix = "graphite_processor_sample_error{"
    for line in requests.get(c.url + "/metrics", timeout=5).text.splitlines():
        if line.startswith(prefix) and f'component="{component}"' in line:
            error_type = line.split('error_type="', 1)[1].split('"', 1)[0]
            out[error_type] = float(line.rsplit(" ", 1)[1])
    return out


def hotshots(port, protocol, dialect, prefix):
    if not (NODE_DIR / "node_modules" / "hot-shots").exists():
        pytest.fail("hot-shots is not installed: run scripts/install-deps.sh")
    out = subprocess.run(["node", str(NODE_DIR / "hotshots_client.js"), str(port), protocol, dialect, prefix],
                         cwd=NODE_DIR, capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("sent "), out.stdout


def value(result):
    return float(result[0]["value"][1])


@pytest.mark.skipif(not shutil.which("node"), reason="needs node")
def test_hotshots_statsd_and_dogstatsd(collector, prom):
    for proto in ("udp", "tcp"):
        hotshots(collector.ports["statsd"], proto, "statsd", f"hs_{proto}")
        hotshots(collector.ports["dogstatsd"], proto, "dogstatsd", f"hsdog_{proto}")

    for proto in ("udp", "tcp"):
        g = f'__g0__="hs_{proto}"'
        # A counter at rate 0.5 counts twice its value: 3/0.5 + 1.
        hits = wait_query(prom, f'{{{g},__g1__="hits"}}', lambda r: len(r) == 1)
        assert hits[0]["metric"]["__mx_source__"] == "statsd"
        assert value(hits) == 7
        assert value(wait_query(prom, f'{{{g},__g1__="drops"}}', lambda r: len(r) == 1)) == -2
        assert value(wait_query(prom, f'{{{g},__g1__="temp"}}', lambda r: len(r) == 1)) == 21.5
        # A timer keeps the value it measured whatever its sample rate.
        assert value(wait_query(prom, f'{{{g},__g1__="latency"}}', lambda r: len(r) == 1)) == 320
        assert value(wait_query(prom, f'{{{g},__g1__="size"}}', lambda r: len(r) == 1)) == 7
        assert value(wait_query(prom, f'{{{g},__g1__="dist"}}', lambda r: len(r) == 1)) == 9

        sel = f'env="e2e",proto="{proto}"'
        hits = wait_query(prom, f'hsdog_{proto}_hits{{{sel}}}', lambda r: len(r) == 1)
        assert hits[0]["metric"]["__mx_source__"] == "dogstatsd"
        assert value(hits) == 7
        assert value(wait_query(prom, f'hsdog_{proto}_drops{{{sel}}}', lambda r: len(r) == 1)) == -2
        assert value(wait_query(prom, f'hsdog_{proto}_temp{{{sel}}}', lambda r: len(r) == 1)) == 21.5
        # Timings, histograms and distributions become one histogram each.
        for name, v in (("latency", 320), ("size", 7), ("dist", 9)):
            q = f'histogram_sum(hsdog_{proto}_{name}{{{sel}}})'
            got = wait_query(prom, q, lambda r: len(r) == 1)
            assert value(got) == pytest.approx(v * (10 if name == "latency" else 1)), (name, got)

    # Sets, events and service checks are counted and skipped (one set per client; an event and a check per
    # DogStatsD client); no other line was refused.
    for component, want in (("statsd", {"contains_dogstatsd_set_type": 2}),
                            ("dogstatsd", {"contains_dogstatsd_set_type": 2, "sample_unsupported_type": 4})):
        errors = sample_errors(collector, component)
        assert {k: v for k, v in errors.items() if v} == want, (component, errors)


def collectd_conf(tmp, carbon_port):
    nodes = ""
    for proto in ("tcp", "udp"):
        nodes += f"""
  <Node "quorv_{proto}">
    Host "127.0.0.1"
    Port "{carbon_port}"
    Protocol "{proto}"
    Prefix "cd_{proto}."
    StoreRates true
    LogSendErrors true
  </Node>"""
    conf = tmp / "collectd.conf"
    conf.write_text(f"""
Hostname "e2ehost"
FQDNLookup false
Interval 1
BaseDir "{tmp}"
PIDFile "{tmp}/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin cpu
LoadPlugin load
LoadPlugin memory
LoadPlugin write_graphite
<Plugin write_graphite>{nodes}
</Plugin>
""")
    return conf


@pytest.mark.skipif(not shutil.which("collectd"), reason="needs Debian's collectd-core")
def test_collectd_write_graphite(collector, prom, tmp_path):
    conf = collectd_conf(tmp_path, collector.ports["carbon"])
    log = open(tmp_path / "collectd.log", "w")
    proc = subprocess.Popen(["collectd", "-f", "-C", str(conf)], stdout=log, stderr=subprocess.STDOUT)
    try:
        for proto in ("tcp", "udp"):
            base = f'__g0__="cd_{proto}",__g1__="e2ehost"'
            load = wait_query(prom, f'{{{base},__g2__="load"}}', lambda r: len(r) >= 3)
            assert all(s["metric"]["__mx_source__"] == "carbon" for s in load)
            mem = wait_query(prom, f'{{{base},__g2__="memory"}}', lambda r: len(r) >= 3)
            assert all(float(s["value"][1]) >= 0 for s in mem)
            wait_query(prom, f'{{{base},__g2__=~"cpu.*"}}', lambda r: len(r) >= 1)
        # Its lines end with CRLF, which is a line end and no part of the timestamp.
        assert sample_errors(collector, "carbon").get("parse_timestamp") == 0
    finally:
        proc.terminate()
        proc.wait(timeout=20)


def relay_conf(tmp, line_port, pickle_port, carbon_port, protocol):
    # The relay reads the cache's schemas from the directory of its configuration, though it stores nothing.
    (tmp / "storage-schemas.conf").write_text("[default]\npattern = .*\nretentions = 60s:1d\n")
    conf = tmp / f"carbon-{protocol}.conf"
    conf.write_text(f"""
[cache]
STORAGE_DIR = {tmp}/storage/
LOCAL_DATA_DIR = {tmp}/storage/whisper/
LOG_DIR = {tmp}/log/
PID_DIR = {tmp}/

[relay]
LINE_RECEIVER_INTERFACE = 127.0.0.1
LINE_RECEIVER_PORT = {line_port}
PICKLE_RECEIVER_INTERFACE = 127.0.0.1
PICKLE_RECEIVER_PORT = {pickle_port}
RELAY_METHOD = consistent-hashing
REPLICATION_FACTOR = 1
DESTINATIONS = 127.0.0.1:{carbon_port}
DESTINATION_PROTOCOL = {protocol}
MAX_QUEUE_SIZE = 10000
USE_FLOW_CONTROL = True
""")
    return conf


def wait_port(port, proc, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"carbon-relay exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise AssertionError("carbon-relay did not listen")


# carbon-relay 1.1.7 (Debian 12) relays with "pickle" or "line" only; it has no "udp" destination protocol.
@pytest.mark.skipif(not shutil.which("carbon-relay"), reason="needs Debian's graphite-carbon")
def test_carbon_relay_line(collector, prom, tmp_path):
    line_port, pickle_port = free_port(), free_port()
    conf = relay_conf(tmp_path, line_port, pickle_port, collector.ports["carbon"], "line")
    (tmp_path / "log").mkdir()
    log = open(tmp_path / "relay.log", "w")
    proc = subprocess.Popen(["carbon-relay", f"--config={conf}", f"--pidfile={tmp_path}/relay.pid",
                             f"--logdir={tmp_path}/log", "--nodaemon", "start"],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        wait_port(line_port, proc)
        now = int(time.time())
        with socket.create_connection(("127.0.0.1", line_port), timeout=5) as s:
            s.sendall(f"relay.e2e.load 1.5 {now}\nrelay.e2e.mem 42 {now}\n".encode())
        load = wait_query(prom, '{__g0__="relay",__g1__="e2e",__g2__="load"}', lambda r: len(r) == 1)
        assert load[0]["metric"]["__mx_source__"] == "carbon"
        assert value(load) == 1.5
        mem = wait_query(prom, '{__g0__="relay",__g1__="e2e",__g2__="mem"}', lambda r: len(r) == 1)
        assert value(mem) == 42
    finally:
        proc.terminate()
        proc.wait(timeout=20)
