"""The gateway poller and the self-scrape against the stand-in backend speaking HTTP/2 and snappy itself."""
import json
import subprocess

import pytest

GET_CONFIGURATION = "/gateway.Gateway/GetConfiguration"


def config(ingester, tmp_path):
    return f"""
listenAddress: 127.0.0.1:{{port}}
logging:
  level: debug
metrics:
  prometheus: {{}}
  extendedMetricsScrapeInterval: 1s
backend:
  type: local
  localMetricsBackend:
    ingesterAddress: {ingester}
  requestBatching:
    batchTimeout: 200ms
ingestionBuffering:
  retry:
    directory: {tmp_path / "retry"}
"""


def decompress(data):
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=data, capture_output=True, check=True).stdout


def updates(collector):
    out = []
    for line in collector.logs().splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if entry.get("msg") == "updating dynamic configuration":
            out.append(entry)
    return out


def test_polls_the_gateway_and_sends_its_own_metrics_as_meta_data(start_collector, fake_backend, tmp_path):
    backend = fake_backend(h2_snappy=True, push_timeout_s=7)
    c = start_collector(config(backend.address, tmp_path), env={"API_TOKEN": "e2e-gateway-token"})
    c.wait_ready()

    # The self-scrape: the collector's own /metrics-extended, labelled as the collector, sent as "meta" data.
    def meta_payloads(b):
        return [p for p in b.payloads()
                if p["metadata"].get("quorvant-collector-destination") == "meta"
                and b'quorvcollector' in decompress(p["data"])]

    meta = backend.wait_for(meta_payloads, timeout=30, what="self-scrape payloads")
    body = decompress(meta[0]["data"])
    assert b"collector_id" in body and b"subdomain" in body and b"minikube" in body

    # The first poll comes after the process's first delay of about 30 s.
    calls = backend.wait_for(lambda b: b.calls(GET_CONFIGURATION), timeout=60, what="GetConfiguration calls")
    md = calls[0]["metadata"]
    assert md["grpc-encoding"] == "snappy"
    assert md["quorvant-collector-destination"] == "tenant"
    assert md["api-token"] == "e2e-gateway-token"
    assert calls[0]["code"] == 0

    # The answer is applied: the callbacks ran with the gateway's push timeout.
    deadline_updates = backend.wait_for(lambda _: updates(c), timeout=10, what="applied configuration")
    assert deadline_updates[0]["updatedConfig"]["metricPushTimeout"] == "7s"
    assert "e2e-gateway-token" not in c.logs()
