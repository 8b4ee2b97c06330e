"""Every line protocol delivers its own series to the vendor's metrics ingester (the fake backend): payloads of
encoding 13 (zstd) whose series end with the line processor's fixed fields."""
import socket
import subprocess

import requests

from conftest import free_port

ZSTD_ENCODING = 13
# MX type counter (0), source number and the aggregated flag, the last fields of every aggregated counter series;
# DogStatsD then adds its dialect field.
COUNTER_TAIL = bytes.fromhex("c83e00e03e01e83e01")


def decompress(data):
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=data, capture_output=True, check=True).stdout


def config(backend, ports, tmp_path):
    def section(name, port, protocol="udp"):
        return f"""  {name}:
    enabled: true
    listenAddress: 127.0.0.1:{port}
    listenProtocol: {protocol}
    pushInterval: 1s
    aggregation:
      interval: 1s
"""
    return f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
backend:
  type: local
  localMetricsBackend:
    ingesterAddress: {backend}
  requestBatching:
    disabled: true
ingestionBuffering:
  retry:
    directory: {tmp_path / "retry"}
push:
{section("statsd", ports["statsd"])}{section("dogstatsd", ports["dogstatsd"])}{section("taggedStatsd", ports["tagged"])}\
{section("carbon", ports["carbon"], "tcp")}  wavefront:
    enabled: true
"""


def payloads_with(backend, needle):
    out = []
    for p in backend.payloads():
        data = decompress(p["data"])
        if needle in data:
            out.append((p, data))
    return out


def test_each_dialect_reaches_the_ingester_with_its_series_bytes(start_collector, fake_backend, tmp_path):
    backend = fake_backend()
    ports = {k: free_port() for k in ("statsd", "dogstatsd", "tagged", "carbon")}
    c = start_collector(config(backend.address, ports, tmp_path), env={"API_TOKEN": "lines"})
    c.wait_ready()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.sendto(b"lb.statsd.hits:3|c\n", ("127.0.0.1", ports["statsd"]))
        u.sendto(b"lb_dog_hits:2|c|#env:prod\n", ("127.0.0.1", ports["dogstatsd"]))
        u.sendto(b"lb_tagged_hits:4|c\n", ("127.0.0.1", ports["tagged"]))
    with socket.create_connection(("127.0.0.1", ports["carbon"]), timeout=5) as s:
        s.sendall(b"lb.carbon.load 1.5 1700000000\n")
    r = requests.post(c.url + "/wavefront/report", data=b"lb.wavefront.temp 21 source=h1\n", timeout=10)
    assert r.status_code == 200, r.text

    # Each dialect's series carry its source as the "__mx_source__" value (a length-prefixed label value).
    sources = {name: b"\x12" + bytes([len(name)]) + name.encode()
               for name in ("statsd", "dogstatsd", "tagged_statsd", "carbon", "wavefront")}
    for name, needle in sources.items():
        backend.wait_for(lambda b: payloads_with(b, needle), what=f"a {name} payload")

    (p, data), = payloads_with(backend, sources["dogstatsd"])[:1]
    assert p["encoding"] == ZSTD_ENCODING
    assert p["metadata"]["api-token"] == "lines"
    assert b"lb_dog_hits" in data
    # A DogStatsD counter: the counter's fields, then the dialect's.
    assert COUNTER_TAIL + b"\x80\x3f" in data
    # The StatsD-family counters end with the aggregated counter's fields.
    for name in ("statsd", "tagged_statsd"):
        assert any(COUNTER_TAIL in d for _, d in payloads_with(backend, sources[name])), name
    assert b"lb_wavefront_temp" in payloads_with(backend, sources["wavefront"])[0][1]
    assert all(p["encoding"] == ZSTD_ENCODING for p in backend.payloads())
