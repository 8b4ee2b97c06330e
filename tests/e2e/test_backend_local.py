"""The "local" backend: scraped samples reach a metrics ingester over gRPC with the collector's metadata, and
payloads that the ingester refused for a retryable reason are spooled and sent again."""
import stat
import subprocess
import time

import pytest
import requests

from test_remote_write_retry import counting_target  # noqa: F401 (a fixture)

INGEST = "/metricsingester.MetricsIngester/Ingest"
ZSTD_ENCODING = 13


def config(ingester, target, tmp_path, retry="", extra=""):
    return f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
backend:
  type: local
  localMetricsBackend:
    ingesterAddress: {ingester}
  requestBatching:
    batchTimeout: 500ms
{extra}
ingestionBuffering:
  retry:
    directory: {tmp_path / "retry"}
{retry}
discovery:
  prometheus:
    enabled: true
    scrape_configs:
      - job_name: local-probe
        scrape_interval: 1s
        static_configs:
          - targets: [{target}]
"""


def decompress(data):
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=data, capture_output=True, check=True).stdout


def probe_payloads(backend, code=0):
    """The payloads answered with code that carry the probe's series."""
    return [p for p in backend.payloads(code=code) if b"retry_probe_scrapes_total" in decompress(p["data"])]


def test_scraped_samples_reach_the_ingester_with_the_metadata(start_collector, fake_backend, counting_target, tmp_path):
    backend = fake_backend()
    c = start_collector(config(backend.address, counting_target, tmp_path), env={"API_TOKEN": "e2e-secret-token"})
    c.wait_ready()
    got = backend.wait_for(lambda b: probe_payloads(b), what="probe payloads")
    p = got[0]
    assert p["encoding"] == ZSTD_ENCODING
    md = p["metadata"]
    assert md["api-token"] == "e2e-secret-token"
    assert md["quorvant-collector-destination"] == "tenant"
    assert md["user-agent"].startswith("quorvcollector/")
    for key in ("quorvant-collector-version", "quorvant-collector-revision", "quorvant-collector-buildtime",
                "quorvant-collector-pod-or-host-name"):
        assert md.get(key), key
    # The token is sent, never logged.
    assert "e2e-secret-token" not in c.logs()
    # The scrapers' client counts under its component.
    metrics = requests.get(c.url + "/metrics", timeout=5).text
    assert 'gateway_push_success{component="scrape_appender"}' in metrics


def test_refused_payloads_are_spooled_and_sent_again(start_collector, fake_backend, counting_target, tmp_path):
    # Every attempt of the first calls is refused as unavailable (the connection tries each call twice).
    backend = fake_backend(statuses="UNAVAILABLE*6")
    c = start_collector(config(backend.address, counting_target, tmp_path), env={"API_TOKEN": "t"})
    c.wait_ready()
    refused = backend.wait_for(lambda b: probe_payloads(b, code=14), what="refused payloads")
    refused_data = {p["data"] for p in refused}

    def replayed(b):
        return [p for p in probe_payloads(b, code=0) if p["data"] in refused_data]

    again = backend.wait_for(replayed, timeout=60, what="replayed payloads")
    assert again[0]["metadata"]["quorvant-collector-destination"] == "tenant"
    assert "failed to push metrics" in c.logs()


def test_payloads_refused_as_rate_limited_are_not_sent_again(start_collector, fake_backend, counting_target, tmp_path):
    backend = fake_backend(statuses="RESOURCE_EXHAUSTED*3")
    c = start_collector(config(backend.address, counting_target, tmp_path), env={"API_TOKEN": "t"})
    c.wait_ready()
    refused = backend.wait_for(lambda b: probe_payloads(b, code=8), what="refused payloads")
    refused_data = {p["data"] for p in refused}
    # Long enough for the retry buffer to have rotated and replayed what it held, several times over.
    deadline = time.time() + 8
    while time.time() < deadline:
        assert not [p for p in probe_payloads(backend) if p["data"] in refused_data]
        time.sleep(0.5)
    assert len(probe_payloads(backend)) > 0
    metrics = requests.get(c.url + "/metrics", timeout=5).text
    assert 'gateway_push_rate_limit_exceeded{component="scrape_appender"}' in metrics


def test_without_retry_buffering_refused_payloads_are_lost(start_collector, fake_backend, counting_target, tmp_path):
    backend = fake_backend(statuses="UNAVAILABLE*4")
    c = start_collector(config(backend.address, counting_target, tmp_path, retry="    enabled: false"),
                        env={"API_TOKEN": "t"})
    c.wait_ready()
    refused = backend.wait_for(lambda b: probe_payloads(b, code=14), what="refused payloads")
    refused_data = {p["data"] for p in refused}
    backend.wait_for(lambda b: len(probe_payloads(b)) >= 3, what="later payloads")
    assert not [p for p in probe_payloads(backend) if p["data"] in refused_data]
    assert not (tmp_path / "retry" / "commitlogs").exists()


def test_a_bad_pool_size_stops_the_start(start_collector, fake_backend, counting_target, tmp_path):
    backend = fake_backend()
    pooling = "  connectionPooling:\n    poolSize: 9"
    c = start_collector(config(backend.address, counting_target, tmp_path, extra=pooling), env={"API_TOKEN": "t"})
    assert c.proc.wait(timeout=20) != 0
    assert "invalid pool size 9, must be between 1 and 8" in c.logs()


def test_a_pool_of_three_spreads_calls_over_three_connections(start_collector, fake_backend, counting_target,
                                                              tmp_path):
    backend = fake_backend()
    pooling = "  connectionPooling:\n    poolSize: 3"
    c = start_collector(config(backend.address, counting_target, tmp_path, extra=pooling), env={"API_TOKEN": "t"})
    c.wait_ready()
    # Each connection of the pool arrives from a port of its own.
    peers = backend.wait_for(lambda b: len({call["peer"] for call in b.ingest_calls()}) >= 3 and
                             {call["peer"] for call in b.ingest_calls()}, timeout=40, what="three connections")
    assert len(peers) == 3, peers


def test_the_spool_starts_empty_with_the_first_files_in_their_bytes(start_collector, fake_backend, counting_target,
                                                                    tmp_path):
    logs_dir = tmp_path / "retry" / "commitlogs"
    logs_dir.mkdir(parents=True)
    (logs_dir / "commitlog-7-3.db").write_bytes(b"left over from an earlier run")
    backend = fake_backend()
    c = start_collector(config(backend.address, counting_target, tmp_path), env={"API_TOKEN": "t"})
    c.wait_ready()
    names = sorted(p.name for p in logs_dir.iterdir())
    assert names == ["commitlog-0-0.db", "commitlog-0-1.db"], names
    # A file opened and closed without writes: one chunk holding the log-info record of index 0.
    assert (logs_dir / "commitlog-0-0.db").read_bytes() == bytes.fromhex(
        "08000000" "09002400" "35012206" "07" "01920793" "000000")


def test_a_failing_spool_disk_stops_the_spool_and_delivery_goes_on(start_collector, fake_backend, counting_target,
                                                                    tmp_path):
    backend = fake_backend(statuses="UNAVAILABLE*6")
    c = start_collector(config(backend.address, counting_target, tmp_path), env={"API_TOKEN": "t"})
    c.wait_ready()
    logs_dir = tmp_path / "retry" / "commitlogs"
    # The spool is private to the collector's user.
    assert stat.S_IMODE(logs_dir.stat().st_mode) == 0o700
    assert stat.S_IMODE((logs_dir / "commitlog-0-0.db").stat().st_mode) == 0o600
    # The directory turns into a file: the files that rotations open next cannot be created.
    logs_dir.rename(tmp_path / "retry" / "moved")
    logs_dir.write_text("not a directory")
    backend.wait_for(lambda b: probe_payloads(b, code=14), what="refused payloads")
    deadline = time.time() + 30
    while "stopping ingestion buffering due to a fatal error" not in c.logs():
        assert c.proc.poll() is None, "the collector ended"
        assert time.time() < deadline, "the spool never stopped"
        time.sleep(0.2)
    delivered = len(probe_payloads(backend, code=0))
    backend.wait_for(lambda b: len(probe_payloads(b, code=0)) > delivered, what="payloads after the spool stopped")
    assert c.proc.poll() is None


def test_a_real_grpc_server_takes_the_ingest_calls(start_collector, counting_target, tmp_path):
    grpc = pytest.importorskip("grpc", reason="needs Debian's python3-grpcio")
    from concurrent import futures
    calls = []

    def ingest(request, context):
        calls.append((dict(context.invocation_metadata()), request))
        return b""  # an empty IngestResponse

    handler = grpc.method_handlers_generic_handler("metricsingester.MetricsIngester", {
        "Ingest": grpc.unary_unary_rpc_method_handler(ingest),  # raw message bytes both ways
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    try:
        c = start_collector(config(f"127.0.0.1:{port}", counting_target, tmp_path), env={"API_TOKEN": "real-peer"})
        c.wait_ready()
        deadline = time.time() + 30
        while not any(b"\x28\xb5\x2f\xfd" in req for _, req in calls):
            assert time.time() < deadline, f"no zstd payload reached the server: {len(calls)} calls"
            time.sleep(0.2)
        md, _ = calls[0]
        assert md["api-token"] == "real-peer"
        assert md["quorvant-collector-destination"] == "tenant"
        # The server's answers count as successes (once the collector has seen an answer).
        deadline = time.time() + 20
        while True:
            metrics = requests.get(c.url + "/metrics", timeout=5).text
            if 'gateway_push_success{component="scrape_appender"}' in metrics or time.time() > deadline:
                break
            time.sleep(0.2)
        assert 'gateway_push_success{component="scrape_appender"}' in metrics
        assert not [line for line in metrics.splitlines()
                    if line.startswith("gateway_push_errors") and not line.endswith(" 0")], metrics
        # The connection's call metrics show on the extended page only.
        labels = 'grpc_method="Ingest",grpc_service="metricsingester.MetricsIngester",grpc_type="unary"'
        extended = requests.get(c.url + "/metrics-extended", timeout=5).text
        for family in ("grpc_client_started_total", "grpc_client_msg_sent_total", "grpc_client_msg_received_total"):
            assert f"{family}{{{labels}}}" in extended, family
        assert f'grpc_client_handled_total{{grpc_code="OK",{labels}}}' in extended
        assert f'grpc_client_handling_seconds_bucket{{{labels},le="0.025"}}' in extended
        assert "grpc_client_started_total" not in metrics
    finally:
        server.stop(0)
