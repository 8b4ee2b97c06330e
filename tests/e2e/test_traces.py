"""Traces end to end: real OpenTelemetry exporters (npm, run with node) send OTLP over HTTP (JSON and protobuf) and
gRPC, Zipkin and Jaeger to the collector, which delivers slim-span batches to a fake span handler (grpcio)."""
import concurrent.futures
import shutil
import struct
import subprocess
import threading
import time

import pytest

from conftest import ROOT, encode_varint, free_port

grpc = pytest.importorskip("grpc")

NODE_DIR = ROOT / "tests" / "e2e" / "node"
HAVE_NODE = shutil.which("node") and (NODE_DIR / "node_modules" / "@opentelemetry" / "sdk-trace-base").is_dir()
needs_node = pytest.mark.skipif(not HAVE_NODE, reason="needs node and the npm peers (scripts/install-deps.sh)")


# A protobuf reader for the slim-span messages: just enough wire format.
def _varint(b, i):
    shift = out = 0
    while True:
        c = b[i]
        i += 1
        out |= (c & 0x7F) << shift
        if c < 0x80:
            return out, i
        shift += 7


def _fields(b):
    i = 0
    while i < len(b):
        key, i = _varint(b, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _varint(b, i)
        elif wt == 1:
            v, i = b[i:i + 8], i + 8
        elif wt == 5:
            v, i = b[i:i + 4], i + 4
        elif wt == 2:
            n, i = _varint(b, i)
            v, i = b[i:i + n], i + n
        else:
            raise ValueError(f"wire type {wt}")
        yield num, v


def _int64(v):
    return v - (1 << 64) if v >= 1 << 63 else v


def decode_tag(b):
    key, value = "", None
    for num, v in _fields(b):
        if num == 1:
            key = v.decode()
        elif num == 2:
            value = v.decode()
        elif num == 3:
            value = bool(v)
        elif num == 4:
            value = struct.unpack("<d", v)[0]
    return key, value


def decode_span(b):
    s = {"tags": [], "events": [], "links": [], "parent_span_id": b"", "svc": "", "status": 0, "span_kind": 0,
         "sampling_priority": 0, "status_message": ""}
    for num, v in _fields(b):
        if num == 1:
            s["trace_id"] = v
        elif num == 2:
            s["span_id"] = v
        elif num == 3:
            s["parent_span_id"] = v
        elif num == 4:
            s["svc"] = v.decode()
        elif num == 5:
            s["op"] = v.decode()
        elif num == 6:
            s["start_time_nanos"] = _int64(v)
        elif num == 7:
            s["duration_nanos"] = _int64(v)
        elif num == 8:
            s["sampling_priority"] = _int64(v)
        elif num == 9:
            s["status"] = v
        elif num == 10:
            s["span_kind"] = v
        elif num == 11:
            s["tags"].append(decode_tag(v))
        elif num == 14:
            s["events"].append({n: (w.decode() if n == 2 else w) for n, w in _fields(v) if n in (1, 2)})
        elif num == 15:
            s["status_message"] = v.decode()
        elif num == 16:
            s["links"].append(v)
    return s


def decode_batch(b):
    batch = {"tags": [], "spans": []}
    for num, v in _fields(b):
        if num == 1:
            batch["tags"].append(decode_tag(v))
        elif num == 2:
            batch["spans"].append(decode_span(v))
    return batch


class FakeSpanHandler:
    """The span handler: keeps every batch; SyncCollector answers sync_answer (encoded SyncCollectorResponse)."""

    def __init__(self, sync_answer=b""):
        self.lock = threading.Lock()
        self.batches = []
        self.syncs = 0
        self.sync_answer = sync_answer
        self.server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=8))
        handlers = {
            "IngestSpanBatch": grpc.unary_unary_rpc_method_handler(self._ingest),
            "SyncCollector": grpc.unary_unary_rpc_method_handler(self._sync),
        }
        self.server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("slimspan.SpanHandler", handlers),))
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def _ingest(self, request, context):
        batch = b""
        for num, v in _fields(request):
            if num == 1:
                batch = v
        with self.lock:
            self.batches.append(decode_batch(batch))
        return b""

    def _sync(self, request, context):
        with self.lock:
            self.syncs += 1
        return self.sync_answer

    def spans(self):
        with self.lock:
            return [(b, s) for b in self.batches for s in b["spans"]]

    def wait_spans(self, pred, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = [(b, s) for b, s in self.spans() if pred(s)]
            if got:
                return got
            time.sleep(0.1)
        raise AssertionError(f"no matching span; batches: {self.batches}")

    def stop(self):
        self.server.stop(0)


@pytest.fixture
def span_handler():
    handlers = []

    def start(**kw):
        h = FakeSpanHandler(**kw)
        handlers.append(h)
        return h

    yield start
    for h in handlers:
        h.stop()


def traces_config(ports, extra=""):
    return f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
backend:
  type: noop
labels:
  defaults:
    cluster: e2e-cluster
spans:
  enabled: true
  otel:
    enabled: true
    listenAddress: 127.0.0.1:{ports['grpc']}
    httpEnabled: true
    httpListenAddress: 127.0.0.1:{ports['http']}
  jaeger:
    enabled: true
    listenAddress: 127.0.0.1:{ports['jaeger']}
  zipkin:
    enabled: true
    listenAddress: 127.0.0.1:{ports['zipkin']}
{extra}"""


def node_send(kind, target, service):
    out = subprocess.run(["node", str(NODE_DIR / "otel_traces_client.js"), kind, target, service],
                         capture_output=True, text=True, timeout=60, cwd=NODE_DIR)
    assert out.returncode == 0, out.stdout + out.stderr



def _zz(n):
    return encode_varint(((n << 1) ^ (n >> 63)) & (2**64 - 1))


def _tstr(s):
    b = s.encode()
    return encode_varint(len(b)) + b


def _field(delta, ttype):
    return bytes([(delta << 4) | ttype])


def _tlist(elements, etype=12):
    return bytes([(len(elements) << 4) | etype]) + b"".join(elements)


def jaeger_emit_batch(service, process_tag, spans):
    """A thrift-compact emitBatch datagram, as a Jaeger agent client sends it. spans: (trace_low, span_id,
    parent_id, operation, string tags)."""
    def tag(key, value):
        return _field(1, 8) + _tstr(key) + _field(1, 5) + _zz(0) + _field(1, 8) + _tstr(value) + b"\0"

    now_us = int(time.time() * 1e6)
    encoded = []
    for trace_low, span_id, parent_id, op, tags in spans:
        encoded.append(_field(1, 6) + _zz(trace_low) + _field(1, 6) + _zz(0x1234) + _field(1, 6) + _zz(span_id) +
                       _field(1, 6) + _zz(parent_id) + _field(1, 8) + _tstr(op) + _field(2, 5) + _zz(1) +
                       _field(1, 6) + _zz(now_us) + _field(1, 6) + _zz(250) +
                       _field(1, 9) + _tlist([tag(k, v) for k, v in tags]) + b"\0")
    process = _field(1, 8) + _tstr(service) + _field(1, 9) + _tlist([tag(*process_tag)]) + b"\0"
    batch = _field(1, 12) + process + _field(1, 9) + _tlist(encoded) + b"\0"
    return b"\x82\x81\x00" + _tstr("emitBatch") + _field(1, 12) + batch + b"\0"


@needs_node
def test_every_receiver_delivers_to_the_span_handler(start_collector, span_handler):
    handler = span_handler()
    ports = {"grpc": free_port(), "http": free_port(), "jaeger": free_port(), "zipkin": free_port()}
    # Calls gzipped, which the handler's gRPC runtime inflates.
    c = start_collector(traces_config(ports, f"  testSpanHandlerAddress: 127.0.0.1:{handler.port}\n"
                                             "  compression:\n    enabled: true\n    format: gzip\n"))
    c.wait_ready()
    targets = {
        "otlp-http-json": f"127.0.0.1:{ports['http']}",
        "otlp-http-proto": f"127.0.0.1:{ports['http']}",
        "otlp-grpc": f"127.0.0.1:{ports['grpc']}",
        "zipkin": f"127.0.0.1:{ports['zipkin']}",
    }
    for kind, target in targets.items():
        node_send(kind, target, f"svc-{kind}")
    # The OpenTelemetry Jaeger exporter speaks thrift binary; the agent's compact protocol is sent by hand.
    import socket
    datagram = jaeger_emit_batch("svc-jaeger", ("host.name", "e2e-host"), [
        (77, 1, 0, "jaeger-server", [("span.kind", "server")]),
        (77, 2, 1, "jaeger-client", [("span.kind", "client"), ("peer.service", "db"), ("error", "true")]),
    ])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        udp.sendto(datagram, ("127.0.0.1", ports["jaeger"]))
    targets["jaeger"] = None
    for kind in targets:
        got = handler.wait_spans(lambda s, kind=kind: s.get("op") == f"{kind}-client")
        batch, span = got[0]
        assert span["svc"] == f"svc-{kind}", (kind, span)
        assert len(span["trace_id"]) == 16 and len(span["span_id"]) == 8 and len(span["parent_span_id"]) == 8, kind
        assert span["span_kind"] == 2, (kind, span)  # client
        assert span["status"] == 2, (kind, span)  # error
        assert ("service.name", "db") in span["tags"], (kind, span["tags"])  # peer.service under its rule
        tags = dict(batch["tags"])
        assert tags.get("cluster") == "e2e-cluster", (kind, batch["tags"])  # a default label
        parent = handler.wait_spans(lambda s, kind=kind: s.get("op") == f"{kind}-server")[0][1]
        assert parent["span_kind"] == 1 and parent["trace_id"] == span["trace_id"], (kind, parent)
        assert span["parent_span_id"] == parent["span_id"], kind
    # OTLP keeps the resource's own attributes, and its events.
    batch, span = handler.wait_spans(lambda s: s.get("op") == "otlp-grpc-client")[0]
    assert dict(batch["tags"]).get("hostname") == "e2e-host", batch["tags"]
    assert [e.get(2) for e in span["events"]] == ["retry"]
    assert handler.syncs >= 1

    c.proc.terminate()
    assert c.proc.wait(timeout=60) == 0, c.logs()
    logs = c.logs()
    # The client closes first; the receivers and their senders after it.
    assert logs.index("backend span handler client closed") < logs.rindex("Closing BestEffortSpanBatchSender")


@needs_node
def test_log_only_handler_logs_what_it_receives(start_collector):
    ports = {"grpc": free_port(), "http": free_port(), "jaeger": free_port(), "zipkin": free_port()}
    c = start_collector(traces_config(ports, "  logSpansOnly: true\n"))
    c.wait_ready()
    node_send("otlp-http-proto", f"127.0.0.1:{ports['http']}", "svc-log")
    deadline = time.time() + 30
    while "LogOnlySpanHandler received:" not in c.logs() and time.time() < deadline:
        time.sleep(0.1)
    logs = c.logs()
    assert "LogOnlySpanHandler IngestSpanBatch processing 1 spans" in logs, logs
    assert "svc-log" in logs
    assert "LogOnlySpanHandler SyncCollector request=" in logs


def test_taken_port_fails_start_up(start_collector):
    import socket
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        ports = {"grpc": free_port(), "http": free_port(), "jaeger": free_port(), "zipkin": port}
        c = start_collector(traces_config(ports, "  testSpanHandlerAddress: 127.0.0.1:1\n"))
        assert c.proc.wait(timeout=30) != 0
    logs = c.logs()
    assert "tracing boot failed: unable to create zipkin span collector: " in logs, logs
