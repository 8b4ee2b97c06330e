"""Scrape bodies are read as a stream: samples leave while a body is still arriving, and a body's size does not show
in the collector's memory."""
import http.server
import threading
import time
import zlib

import pytest

from test_remote_write import config, peers, query, wait_query  # noqa: F401 (peers is a fixture)


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def gzip_member(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 16 + 15)
    return c.compress(data) + c.flush()


class _StreamTarget(http.server.BaseHTTPRequestHandler):
    """Answers /stall with 2 MB of series and then holds the rest back; /big with a small body until told to send a
    600 MiB one, written on the fly from one repeated block (plain), or from one repeated gzip member (gzip)."""
    protocol_version = "HTTP/1.1"
    mode = "small"
    stalled = threading.Event()
    release = threading.Event()
    big_served = {"plain": 0, "gzip": 0}

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/stall":
            return self._stall()
        if path == "/big":
            return self._big()
        self.send_error(404)

    def _stall(self):
        lines = [f'stall_series{{i="{i}",pad="{"p" * 60}"}} {i}\n'.encode() for i in range(20000)]
        head = b"".join(lines)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(head) + 100))
        self.end_headers()
        self.wfile.write(head)
        self.wfile.flush()
        self.stalled.set()
        self.release.wait(60)
        self.close_connection = True

    def _big(self):
        mode = type(self).mode
        tail = f'tail_marker{{kind="{mode}"}} 1\n'.encode()
        if mode == "small":
            body = b"small_series 1\n" + tail
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; version=0.0.4")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        # 600 MiB of comment lines: the whole of the body goes through the fetch and the parser, few samples result.
        line = b"# " + b"x" * 4093 + b"\n"
        block = line * 256  # 1 MiB
        blocks = 600
        head = b"big_series 1\n"
        if mode == "plain":
            parts = [head] + [block] * blocks + [tail]
            encoding = None
        else:
            member = gzip_member(block)
            parts = [gzip_member(head)] + [member] * blocks + [gzip_member(tail)]
            encoding = "gzip"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        if encoding:
            self.send_header("Content-Encoding", encoding)
        self.send_header("Content-Length", str(sum(len(p) for p in parts)))
        self.end_headers()
        try:
            for p in parts:
                self.wfile.write(p)
        except (BrokenPipeError, ConnectionResetError):
            return
        self.big_served[mode] += 1

    def log_message(self, *_):
        pass


@pytest.fixture
def stream_target():
    _StreamTarget.mode = "small"
    _StreamTarget.stalled = threading.Event()
    _StreamTarget.release = threading.Event()
    _StreamTarget.big_served = {"plain": 0, "gzip": 0}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _StreamTarget)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{server.server_port}"
    _StreamTarget.release.set()
    server.shutdown()
    server.server_close()


def test_payloads_cut_during_a_scrape_are_sent_while_the_target_stalls(start_collector, peers, stream_target):
    c = start_collector(config(peers["prom"], f"""
      - job_name: stall
        scrape_interval: 30s
        scrape_timeout: 20s
        metrics_path: /stall
        static_configs:
          - targets: [{stream_target}]
"""))
    c.wait_ready()
    assert _StreamTarget.stalled.wait(40), "the target was not scraped"
    # The body has not ended and the scrape has not failed: what reached Prometheus was sent at the cuts.
    stall_ends = time.time() + 15
    seen = []
    while time.time() < stall_ends and not seen:
        seen = query(peers["prom"], 'count(stall_series{job="stall"})')
        time.sleep(0.2)
    assert seen, "no payload arrived while the target stalled"
    assert 0 < int(seen[0]["value"][1]) < 20000
    assert query(peers["prom"], 'up{job="stall"}') == []
    _StreamTarget.release.set()


def test_a_600_mib_body_does_not_show_in_the_peak_memory(start_collector, peers, stream_target):
    c = start_collector(config(peers["prom"], f"""
      - job_name: big
        scrape_interval: 3s
        scrape_timeout: 3s
        metrics_path: /big
        static_configs:
          - targets: [{stream_target}]
"""))
    c.wait_ready()
    wait_query(peers["prom"], 'tail_marker{job="big", kind="small"}', lambda r: len(r) == 1)
    baseline = vm_hwm_kib(c.proc.pid)
    for mode in ("plain", "gzip"):
        _StreamTarget.mode = mode
        wait_query(peers["prom"], f'tail_marker{{job="big", kind="{mode}"}}', lambda r: len(r) == 1, timeout=60)
        assert _StreamTarget.big_served[mode] >= 1
        grown_mib = (vm_hwm_kib(c.proc.pid) - baseline) / 1024
        print(f"{mode}: peak RSS grew by {grown_mib:.1f} MiB")
        assert grown_mib < 64, f"{mode}: peak RSS grew by {grown_mib:.1f} MiB"
    wait_query(peers["prom"], 'up{job="big"}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
