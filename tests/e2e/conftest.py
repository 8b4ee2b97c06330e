"""Fixtures for end-to-end tests that start the built quorvcollector binary."""
import contextlib
import itertools
import os
import pathlib
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("QUORV_BINARY", ROOT / "build" / "release" / "quorvcollector"))


# Each pytest-xdist worker hands out ports of its own range, below the kernel's ephemeral ports: a port that one
# worker picked and has not bound yet cannot be picked by another, nor taken by an outgoing connection.
_PORT_RANGE = 1000
_PORT_BASE = 20000 + _PORT_RANGE * int(os.environ.get("PYTEST_XDIST_WORKER", "gw0").lstrip("gw") or 0)
_next_port = itertools.count()


def free_port():
    """A loopback port that is free now for TCP and for UDP, one this worker has not handed out before."""
    for _ in range(_PORT_RANGE):
        port = _PORT_BASE + next(_next_port) % _PORT_RANGE
        with socket.socket() as tcp, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            try:
                tcp.bind(("127.0.0.1", port))
                udp.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError(f"no free port in {_PORT_BASE}-{_PORT_BASE + _PORT_RANGE - 1}")


def start_prometheus(tmp, *flags):
    """A Prometheus that takes remote writes on a loopback port, ready; returns its process and URL."""
    import requests
    port = free_port()
    (tmp / "prom.yml").write_text("global: {}\n")
    proc = subprocess.Popen(
        ["prometheus", f"--config.file={tmp / 'prom.yml'}", f"--storage.tsdb.path={tmp / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{port}", "--web.enable-remote-write-receiver", *flags],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    prom = f"http://127.0.0.1:{port}"
    deadline = time.time() + 30
    while True:
        try:
            if requests.get(prom + "/-/ready", timeout=1).status_code == 200:
                return proc, prom
        except requests.RequestException:
            pass
        if time.time() > deadline:
            proc.kill()
            raise AssertionError("prometheus did not become ready")
        time.sleep(0.2)


def prom_query(prom, q):
    """The result of an instant query."""
    import requests
    r = requests.get(prom + "/api/v1/query", params={"query": q}, timeout=5)
    r.raise_for_status()
    return r.json()["data"]["result"]


def wait_prom_query(prom, q, pred, timeout=40):
    """Polls an instant query until pred holds for its result, which it returns."""
    deadline = time.time() + timeout
    result = []
    while time.time() < deadline:
        result = prom_query(prom, q)
        if pred(result):
            return result
        time.sleep(0.5)
    raise AssertionError(f"{q}: {result}")


@contextlib.contextmanager
def prometheus_peers(tmp):
    """A node exporter to scrape and a Prometheus that takes remote writes, both on loopback ports, in tmp."""
    ne_port = free_port()
    procs = [subprocess.Popen(
        ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{ne_port}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        proc, prom = start_prometheus(tmp)
        procs.append(proc)
        yield {"node": f"127.0.0.1:{ne_port}", "prom": prom}
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=20)


def remote_write_head(write_url, timeout="10s"):
    """The first lines of a configuration that delivers to the remote-write receiver at write_url, with the
    /metrics page on; {port} is left for start_collector."""
    return f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
  sanitization: prometheus
backend:
  type: prometheusRemoteWrite
  prometheusRemoteWrite:
    writeURL: {write_url}
    httpClientTimeout: {timeout}
"""


@pytest.fixture
def binary():
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built")
    return BINARY


class Collector:
    def __init__(self, proc, port, log_path):
        self.proc = proc
        self.port = port
        self.log_path = log_path

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def logs(self):
        return self.log_path.read_text()

    def wait_ready(self, timeout=20):
        import requests
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"collector exited with {self.proc.returncode}:\n{self.logs()}")
            try:
                if requests.get(self.url + "/ready", timeout=1).status_code == 200:
                    return
            except requests.RequestException:
                pass
            time.sleep(0.05)
        raise AssertionError("collector did not become ready:\n" + self.logs())


@pytest.fixture
def start_collector(binary, tmp_path):
    """Starts the collector on a configuration text; {port} in the text is replaced by a free port."""
    started = []

    def start(config_text, env=None, args=(), wrap=()):
        port = free_port()
        cfg = tmp_path / f"config-{len(started)}.yaml"
        cfg.write_text(config_text.replace("{port}", str(port)))
        log_path = tmp_path / f"out-{len(started)}.log"
        out = open(log_path, "w")
        full_env = dict(os.environ)
        full_env.update(env or {})
        # wrap: a command that ends by running the binary with the arguments after it.
        proc = subprocess.Popen([*wrap, str(binary), "-f", str(cfg), *args], stdout=out, stderr=subprocess.STDOUT,
                                env=full_env)
        c = Collector(proc, port, log_path)
        started.append(c)
        return c

    yield start
    for c in started:
        if c.proc.poll() is None:
            c.proc.kill()
            c.proc.wait()


FAKE_BACKEND = pathlib.Path(os.environ.get("QUORV_FAKE_BACKEND",
                                           ROOT / "build" / "release" / "tests" / "fake_backend" / "fake_backend"))


class FakeBackend:
    """The stand-in metrics ingester and gateway (tests/fake_backend): every call it got, as JSON records."""

    def __init__(self, proc, address, out_path, cert_path=None):
        self.proc = proc
        self.address = address
        self.out_path = out_path
        self.cert_path = cert_path

    @property
    def port(self):
        return int(self.address.rsplit(":", 1)[1])

    def calls(self, method=None):
        import json
        if not self.out_path.exists():
            return []
        out = []
        text = self.out_path.read_text()
        # The fake may be writing its last line as this reads: only whole lines are calls.
        for line in text[: text.rfind("\n") + 1].splitlines():
            if not line.strip():
                continue
            call = json.loads(line)
            if method is None or call["method"] == method:
                out.append(call)
        return out

    def ingest_calls(self):
        return self.calls("/metricsingester.MetricsIngester/Ingest")

    def payloads(self, code=0):
        """The payloads of the Ingest calls answered with code, each with its call's metadata, data decoded."""
        import base64
        out = []
        for call in self.ingest_calls():
            if code is not None and call["code"] != code:
                continue
            for p in call["payloads"]:
                out.append({"encoding": p["encoding"], "encodingName": p["encodingName"],
                            "data": base64.b64decode(p["data"]), "metadata": call["metadata"],
                            "payloadMetadata": p.get("payloadMetadata")})
        return out

    def wait_for(self, predicate, timeout=30, what="calls"):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = predicate(self)
            if got:
                return got
            if self.proc.poll() is not None:
                raise AssertionError(f"fake backend exited with {self.proc.returncode}")
            time.sleep(0.1)
        raise AssertionError(f"fake backend: no {what} within {timeout}s; calls: {self.calls()}")


@pytest.fixture
def fake_backend(tmp_path):
    """Starts fake backends; start(statuses="UNAVAILABLE*4", delay_ms=0, tls_dns=None) returns a FakeBackend.

    statuses answers the first calls with these gRPC codes in turn (names or numbers, "*N" repeats), then OK.
    With tls_dns (a list of DNS names) it serves TLS with a self-signed certificate for them, found at cert_path.
    With h2_snappy it serves cleartext HTTP/2 of its own, which also takes the gateway's snappy-compressed calls;
    push_timeout_s is the push timeout that GetConfiguration answers.
    """
    if not FAKE_BACKEND.exists():
        pytest.fail(f"{FAKE_BACKEND} is not built")
    started = []

    def start(statuses="", delay_ms=0, tls_dns=None, h2_snappy=False, push_timeout_s=0):
        n = len(started)
        out_path = tmp_path / f"fake-backend-{n}.jsonl"
        address_file = tmp_path / f"fake-backend-{n}.address"
        args = [str(FAKE_BACKEND), "--listen", "127.0.0.1:0", "--out", str(out_path),
                "--address-file", str(address_file), "--delay-ms", str(delay_ms)]
        if statuses:
            args += ["--statuses", statuses]
        if h2_snappy:
            args += ["--h2-snappy"]
        if push_timeout_s:
            args += ["--push-timeout-s", str(push_timeout_s)]
        cert_path = None
        if tls_dns:
            cert_path = tmp_path / f"fake-backend-{n}.crt"
            args += ["--tls-dns", ",".join(tls_dns), "--cert-out", str(cert_path)]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not address_file.exists():
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                raise AssertionError("fake backend did not start")
            time.sleep(0.02)
        fb = FakeBackend(proc, address_file.read_text().strip(), out_path, cert_path)
        started.append(fb)
        return fb

    yield start
    for fb in started:
        if fb.proc.poll() is None:
            fb.proc.terminate()
            try:
                fb.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                fb.proc.kill()
                fb.proc.wait()


FAKE_KUBE_API = pathlib.Path(os.environ.get("QUORV_FAKE_KUBE_API",
                                            ROOT / "build" / "release" / "tests" / "fake_kube_api" / "fake_kube_api"))


class FakeKubeAPI:
    """The stand-in Kubernetes API server (tests/fake_kube_api) and its control calls; files lie in dir."""

    def __init__(self, proc, dir):
        import json
        self.proc = proc
        self.dir = dir
        ready = json.loads((dir / "ready.json").read_text())
        self.url, self.control, self.kubelet_port = ready["api"], ready["control"], ready["kubelet_port"]
        self.kubeconfig = dir / "kubeconfig"
        self.ca = dir / "ca.crt"
        self.serviceaccount = dir / "serviceaccount"

    def call(self, call, body=None, method="POST", **params):
        import requests
        r = requests.request(method, self.control + call, json=body, params=params, timeout=10)
        if r.status_code != 200:
            raise AssertionError(f"fake kube api {call}: {r.status_code} {r.text}")
        return r.json()

    def create(self, *objs, silent=False):
        self.call("/objects/create", list(objs), **({"silent": "true"} if silent else {}))

    def update(self, *objs):
        self.call("/objects/update", list(objs))

    def delete(self, kind, name, namespace="default", silent=False):
        self.call("/objects/delete", {"kind": kind, "namespace": namespace, "name": name},
                  **({"silent": "true"} if silent else {}))

    def requests(self, path=""):
        return self.call("/requests", method="GET", path=path)


@pytest.fixture
def fake_kube_api(tmp_path):
    """Starts fake API servers; start(objects=[...], kubelet_node=None, namespace="default") returns a FakeKubeAPI.

    Its control calls (tests/fake_kube_api/main.cc lists them) go through call(path, body): "/compact",
    "/cut-watches", "/hang-lists", "/fail", "/version", "/token", "/crd", "/kubelet", "/streams", "/watches".
    """
    import json
    if not FAKE_KUBE_API.exists():
        pytest.fail(f"{FAKE_KUBE_API} is not built")
    started = []

    def start(objects=(), kubelet_node=None, namespace="default", token="test-token"):
        d = tmp_path / f"kube-{len(started)}"
        (d / "objects").mkdir(parents=True)
        (d / "objects" / "objects.json").write_text(json.dumps(list(objects)))
        args = [str(FAKE_KUBE_API), "--dir", str(d), "--objects", str(d / "objects"), "--namespace", namespace,
                "--token", token]
        if kubelet_node:
            args += ["--kubelet-node", kubelet_node]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while not (d / "ready.json").exists():
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                raise AssertionError("fake kube api did not start")
            time.sleep(0.02)
        api = FakeKubeAPI(proc, d)
        started.append(api)
        return api

    yield start
    for api in started:
        api.proc.terminate()
        try:
            api.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            api.proc.kill()
            api.proc.wait()


def encode_varint(n):
    """A protobuf base-128 varint of a non-negative integer."""
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)
