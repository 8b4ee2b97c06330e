"""Stopping while the remote-write receiver hangs: the scrapes keep their pace and SIGTERM still ends promptly."""
import http.server
import re
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import remote_write_head


class _Target(http.server.BaseHTTPRequestHandler):
    """A loopback target of a few series; every path is a target of its own."""

    def do_GET(self):
        body = "".join(f'shutdown_probe{{series="{i}"}} {i}\n' for i in range(5)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class HangingReceiver:
    """Accepts connections, reads what arrives and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.accepted = threading.Event()
        self.closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closing:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.accepted.set()
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    @staticmethod
    def _drain(conn):
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        self.closing = True
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def target():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Target)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"127.0.0.1:{server.server_port}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def receiver():
    r = HangingReceiver()
    yield r
    r.close()


JOBS = 4
TARGETS_PER_JOB = 5


def config(write_port, target, client_timeout):
    jobs = ""
    for j in range(JOBS):
        jobs += f"""
      - job_name: job{j}
        scrape_interval: 1s
        scrape_timeout: 1s
        static_configs:
"""
        for t in range(TARGETS_PER_JOB):
            jobs += f"""          - targets: ['{target}']
            labels: {{copy: "{t}"}}
"""
    return remote_write_head(f"http://127.0.0.1:{write_port}/api/v1/write", f"{client_timeout}") + f"""
discovery:
  prometheus:
    enabled: true
    scrape_configs:
{jobs}
"""


def scrape_count(url):
    """Scrapes whose flush has ended, over every loop."""
    text = requests.get(url + "/metrics", timeout=5).text
    total = 0.0
    for line in text.splitlines():
        m = re.match(r"^scrapes_total(\{[^}]*\})? (\S+)$", line)
        if m:
            total += float(m.group(2))
    return total


def wait_scrapes(c, at_least, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        n = scrape_count(c.url)
        if n >= at_least:
            return n
        time.sleep(0.2)
    raise AssertionError(f"fewer than {at_least} scrapes ended within {timeout} s:\n" + c.logs()[-4000:])


def test_scrapes_keep_their_pace_while_the_receiver_hangs(start_collector, receiver, target):
    c = start_collector(config(receiver.port, target, "1s"))
    c.wait_ready()
    assert receiver.accepted.wait(20), "no remote write arrived"
    # Every send fails on its client timeout: each loop's flush returns then, and the loop scrapes again.
    loops = JOBS * TARGETS_PER_JOB
    first = wait_scrapes(c, loops, 20)
    wait_scrapes(c, first + 2 * loops, 30)
    assert requests.get(c.url + "/ready", timeout=2).status_code == 200


def test_sigterm_ends_promptly_while_sends_hang(start_collector, receiver, target):
    c = start_collector(config(receiver.port, target, "60s"))
    c.wait_ready()
    assert receiver.accepted.wait(20), "no remote write arrived"
    # The loops are all waiting for their flushes now, and the pages still answer.
    time.sleep(1)
    assert requests.get(c.url + "/ready", timeout=2).status_code == 200
    assert requests.get(c.url + "/metrics", timeout=2).status_code == 200

    c.proc.send_signal(signal.SIGTERM)
    try:
        code = c.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        raise AssertionError("collector did not stop within 10 s of SIGTERM:\n" + c.logs()[-4000:])
    assert code == 0, c.logs()[-4000:]
