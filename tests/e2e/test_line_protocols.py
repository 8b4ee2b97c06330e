"""StatsD over UDP and TCP and carbon over TCP, through the binary into a Prometheus remote-write peer."""
import shutil
import socket
import time

import pytest
import requests

from conftest import free_port, start_prometheus, wait_prom_query as wait_query, remote_write_head

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")


def config(prom, statsd_port, carbon_port, statsd_extra="", dogstatsd_port=None):
    dogstatsd = ""
    if dogstatsd_port:
        dogstatsd = f"""
  dogstatsd:
    enabled: true
    listenAddress: 127.0.0.1:{dogstatsd_port}
    udp:
      numProcessors: 3
    aggregation:
      interval: 1s
"""
    return remote_write_head(f"{prom}/api/v1/write") + f"""
push:
  statsd:
    enabled: true
    listenAddress: 127.0.0.1:{statsd_port}
    listenProtocol: tcp/udp
    aggregation:
      interval: 1s
{statsd_extra}
  carbon:
    enabled: true
    listenAddress: 127.0.0.1:{carbon_port}
    listenProtocol: tcp
{dogstatsd}"""


@pytest.fixture
def prom(tmp_path):
    proc, url = start_prometheus(tmp_path)
    yield url
    proc.terminate()
    proc.wait(timeout=20)


def send_tcp(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)


def test_statsd_and_carbon_reach_prometheus(start_collector, prom):
    statsd_port, carbon_port, dog_port = free_port(), free_port(), free_port()
    c = start_collector(config(prom, statsd_port, carbon_port, dogstatsd_port=dog_port))
    c.wait_ready()
    logs = c.logs()
    assert "statsd server created" in logs and "carbon server created" in logs

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        # Several lines in one datagram.
        u.sendto(b"e2e.udp.hits:3|c\ne2e.udp.temp:21.5|g\n", ("127.0.0.1", statsd_port))
    # Over TCP, a line split across two writes still arrives whole.
    with socket.create_connection(("127.0.0.1", statsd_port), timeout=5) as s:
        s.sendall(b"e2e.tcp.hi")
        time.sleep(0.2)
        s.sendall(b"ts:5|c\n")
    now = int(time.time())
    send_tcp(carbon_port, f"e2e.carbon.load 1.5 {now}\ne2e.carbon.bad-line\n".encode())
    # DogStatsD from several senders over the sockets that share its port.
    for i in range(6):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(f"e2e.dog.hits:1|c|#env:prod,sender:s{i}\n".encode(), ("127.0.0.1", dog_port))

    hits = wait_query(prom, '{__g0__="e2e",__g1__="udp",__g2__="hits"}', lambda r: len(r) == 1)
    assert hits[0]["metric"]["__mx_source__"] == "statsd"
    assert float(hits[0]["value"][1]) == 3
    temp = wait_query(prom, '{__g0__="e2e",__g2__="temp"}', lambda r: len(r) == 1)
    assert float(temp[0]["value"][1]) == 21.5
    tcp = wait_query(prom, '{__g0__="e2e",__g1__="tcp",__g2__="hits"}', lambda r: len(r) == 1)
    assert float(tcp[0]["value"][1]) == 5
    carbon = wait_query(prom, '{__g0__="e2e",__g1__="carbon"}', lambda r: len(r) == 1)
    assert carbon[0]["metric"]["__mx_source__"] == "carbon"
    assert float(carbon[0]["value"][1]) == 1.5

    dog = wait_query(prom, 'e2e_dog_hits{env="prod"}', lambda r: len(r) == 6)
    assert {d["metric"]["sender"] for d in dog} == {f"s{i}" for i in range(6)}
    assert all(d["metric"]["__mx_source__"] == "dogstatsd" for d in dog)

    metrics = requests.get(c.url + "/metrics", timeout=5).text
    assert "udp_server" in metrics and "graphite_tcp" in metrics
    c.proc.terminate()
    assert c.proc.wait(timeout=30) == 0, c.logs()


def test_lines_taken_before_stop_are_pushed(start_collector, prom):
    statsd_port, carbon_port = free_port(), free_port()
    extra = "    pushInterval: 1m\n"
    c = start_collector(config(prom, statsd_port, carbon_port, extra))
    c.wait_ready()
    now = int(time.time())
    send_tcp(carbon_port, f"e2e.stop.value 7 {now}\n".encode())
    # The lines wait for the next push; stopping pushes them.
    time.sleep(0.5)
    c.proc.terminate()
    assert c.proc.wait(timeout=30) == 0, c.logs()
    got = wait_query(prom, '{__g0__="e2e",__g1__="stop"}', lambda r: len(r) == 1)
    assert float(got[0]["value"][1]) == 7


def test_bad_section_fails_start(start_collector, prom):
    statsd_port, carbon_port = free_port(), free_port()
    extra = "    udp:\n      processorBufferSize: 1000\n"
    c = start_collector(config(prom, statsd_port, carbon_port, extra))
    assert c.proc.wait(timeout=30) == 1
    assert ("unable to create statsd server: error creating udp server for graphite multiserver: "
            "buffer size must be >= 65536") in c.logs()


def test_tagged_statsd_labels_from_name_components(start_collector, prom):
    port = free_port()
    c = start_collector(f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
backend:
  type: prometheusRemoteWrite
  prometheusRemoteWrite:
    writeURL: {prom}/api/v1/write
    httpClientTimeout: 10s
push:
  taggedStatsd:
    enabled: true
    listenAddress: 127.0.0.1:{port}
    listenProtocol: udp
    pushInterval: 1s
    labels:
      team: core
    aggregation:
      interval: 1s
    labelsFromMetricPath:
      prefixedKeyValuePairs:
        prefix: _t_
        emptyValuePlaceholder: none
""")
    c.wait_ready()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        # Name components carry labels; the name may hold ":" up to the last one before the type.
        u.sendto(b"_t_env=prod.e2e.tagged.requests:2|c\n_t_env=prod.e2e.tagged.requests:3|c\n"
                 b"e2e.tagged._t_zone.depth:7|g\nbroken-line-without-type\n", ("127.0.0.1", port))
    got = wait_query(prom, 'e2e_tagged_requests{env="prod"}', lambda r: len(r) == 1)
    assert got[0]["metric"]["team"] == "core"
    assert got[0]["metric"]["__mx_source__"] == "tagged_statsd"
    assert float(got[0]["value"][1]) == 5
    depth = wait_query(prom, 'e2e_tagged_depth', lambda r: len(r) == 1)
    assert depth[0]["metric"]["zone"] == "none"
    assert float(depth[0]["value"][1]) == 7
    c.proc.terminate()
    assert c.proc.wait(timeout=30) == 0, c.logs()
