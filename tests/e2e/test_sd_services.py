"""dns, consul, nomad, eureka and marathon service discovery from the binary. dnsmasq serves the DNS records; one
Python server in this file plays Consul (X-Consul-Index, blocking queries on index and wait; also on a unix
socket), Nomad, Eureka and Marathon and also serves the targets' /metrics. Each job relabels what its mechanism found into the scrape, so the
series that reach a real Prometheus show the meta labels; a change at a source moves the targets, a failing source
keeps them and is counted on the collector's own /metrics; promtool agrees on what loads."""
import http.server
import json
import re
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import threading
import time
import urllib.parse

import pytest
import requests
import yaml

from conftest import free_port, start_prometheus
from test_remote_write import config, wait_query

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")


class Peers:
    """The fake registries and the targets in one server. Targets are scraped at /metrics?t=<name>."""

    def __init__(self):
        self.cond = threading.Condition()
        self.failing = set()  # mechanisms that answer 500
        self.consul_index = 1
        self.consul = {"web": ["web-1"]}  # service -> instance ids
        self.nomad = ["nomad-1"]
        self.eureka = ["eureka-1"]
        self.marathon = ["marathon-1"]
        self.blocking = []  # (path, index, held seconds) of consul queries that carried an index
        self.scrapes = {}
        self.over_socket = []  # paths asked for on the unix socket
        peers = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path, _, query = self.path.partition("?")
                params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
                if isinstance(self.server, socketserver.UnixStreamServer):
                    with peers.cond:
                        peers.over_socket.append(path)
                status, headers, body = peers.answer(path, params)
                data = body.encode()
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *_):
                pass

        self.handler = Handler
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_address[1]
        self.address = f"127.0.0.1:{self.port}"
        self.unix_server = None

    def serve_unix(self, path):
        """The same answers on a unix socket at path as well."""
        self.unix_server = socketserver.ThreadingUnixStreamServer(str(path), self.handler)
        self.unix_server.daemon_threads = True
        threading.Thread(target=self.unix_server.serve_forever, daemon=True).start()

    def change(self, fn):
        with self.cond:
            fn(self)
            self.consul_index += 1
            self.cond.notify_all()

    def answer(self, path, params):
        json_type = {"Content-Type": "application/json"}
        if path == "/metrics":
            with self.cond:
                self.scrapes.setdefault(params.get("t", ""), []).append(time.time())
            return 200, {"Content-Type": "text/plain; version=0.0.4"}, "sd_services_probe 1\n"
        mechanism = ("consul" if path.startswith("/v1/agent") or path.startswith("/v1/catalog")
                     or path.startswith("/v1/health") else
                     "nomad" if path.startswith("/v1/service") else
                     "eureka" if path.startswith("/eureka") else "marathon")
        with self.cond:
            if mechanism in self.failing:
                return 500, {}, "failing on purpose"
        if path == "/v1/agent/self":
            return 200, json_type, json.dumps({"Config": {"Datacenter": "dc1"}})
        if path.startswith("/v1/catalog/") or path.startswith("/v1/health/"):
            return self.consul_answer(path, params)
        with self.cond:
            if path == "/v1/services":
                return 200, json_type, json.dumps([{"Namespace": "default", "Services": [
                    {"ServiceName": "api", "Tags": ["metrics"]}]}])
            if path == "/v1/service/api":
                return 200, json_type, json.dumps([{"ID": i, "ServiceName": "api", "Namespace": "default",
                                                    "NodeID": "node-a", "Datacenter": "dc1", "Tags": ["metrics"],
                                                    "Address": "127.0.0.1", "Port": self.port} for i in self.nomad])
            if path == "/eureka/apps":
                inst = "".join(f"<instance><instanceId>{i}</instanceId><hostName>127.0.0.1</hostName>"
                               f"<status>UP</status><port enabled=\"true\">{self.port}</port>"
                               f"<metadata><owner.team>core</owner.team></metadata></instance>"
                               for i in self.eureka)
                return 200, {"Content-Type": "application/xml"}, (
                    f"<applications><application><name>BILLING</name>{inst}</application></applications>")
            if path == "/v2/apps/":
                tasks = [{"id": t, "host": "127.0.0.1", "ports": [self.port]} for t in self.marathon]
                return 200, json_type, json.dumps({"apps": [{"id": "/shop/cart", "labels": {"tier": "front"},
                                                             "tasks": tasks}]})
        return 404, {}, "not found"

    def consul_answer(self, path, params):
        json_type = {"Content-Type": "application/json"}
        index = int(params.get("index", "0") or 0)
        wait = float(params.get("wait", "1000ms").rstrip("ms")) / 1000
        start = time.time()
        with self.cond:
            # A blocking query: held until the index moves past the one the client has, or until wait passes.
            if index:
                self.cond.wait_for(lambda: self.consul_index != index, timeout=min(wait, 5))
                self.blocking.append((path, index, time.time() - start))
            headers = dict(json_type, **{"X-Consul-Index": str(self.consul_index)})
            if path == "/v1/catalog/services":
                return 200, headers, json.dumps({name: ["prod"] for name in self.consul})
            name = path.rsplit("/", 1)[1]
            entries = [{"Node": {"Node": "node-1", "Address": "127.0.0.1", "Meta": {"rack": "r1"}},
                        "Service": {"ID": i, "Service": name, "Tags": ["prod"], "Address": "127.0.0.1",
                                    "Port": self.port},
                        "Checks": [{"CheckID": "serfHealth", "Status": "passing"}]}
                       for i in self.consul.get(name, [])]
            return 200, headers, json.dumps(entries)

    def scraped_since(self, name, t):
        with self.cond:
            return any(s > t for s in self.scrapes.get(name, []))

    def close(self):
        self.server.shutdown()
        if self.unix_server:
            self.unix_server.shutdown()


class DNSMasq:
    """dnsmasq on a loopback port: SRV records from its command line, A and AAAA records from a hosts file that
    SIGHUP makes it read again."""

    def __init__(self, tmp, target_port):
        self.hosts = tmp / "dns-hosts"
        self.hosts.write_text("127.0.0.1 a-one.sd.test\n::1 six.sd.test\n")
        self.resolv = tmp / "resolv.conf"
        self.resolv.write_text("nameserver 127.0.0.1\nsearch sd.test\n")
        # dnsmasq listens on UDP and TCP; a port taken between the pick and the start is picked again.
        for attempt in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--pid-file=", f"--port={self.port}",
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root",
                 "--local=/sd.test/",
                 f"--addn-hosts={self.hosts}",
                 f"--srv-host=_metrics._tcp.sd.test,srv-a.sd.test,{target_port}",
                 f"--srv-host=_metrics._tcp.sd.test,srv-b.sd.test,{target_port}"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.time() + 10
            while not self.answers():
                if self.proc.poll() is not None:
                    break
                assert time.time() < deadline, "dnsmasq did not answer"
                time.sleep(0.1)
            if self.proc.poll() is None:
                return
            error = self.proc.stderr.read().decode()
            assert "Address already in use" in error and attempt < 4, error

    def answers(self):
        """Whether dnsmasq answers an A query for a-one.sd.test."""
        query = struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0) + b"\x05a-one\x02sd\x04test\x00" + struct.pack(">HH", 1, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.5)
            try:
                s.sendto(query, ("127.0.0.1", self.port))
                return len(s.recv(512)) > 12
            except OSError:
                return False

    def set_hosts(self, text):
        self.hosts.write_text(text)
        self.proc.send_signal(signal.SIGHUP)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@pytest.fixture
def prom(tmp_path):
    proc, url = start_prometheus(tmp_path)
    yield url
    proc.terminate()
    proc.wait(timeout=20)


@pytest.fixture
def peers():
    p = Peers()
    yield p
    p.close()


@pytest.fixture
def dns(tmp_path, peers):
    if not shutil.which("dnsmasq"):
        pytest.skip("needs dnsmasq")
    d = DNSMasq(tmp_path, peers.port)
    yield d
    d.stop()


def scrape_as(meta_label, peers, address_from=None):
    """Relabelling that names the target after one of its meta labels and scrapes /metrics?t=<that name> on the
    peers' server; address_from keeps the discovered address (when it is already the server's) in 'discovered'."""
    return [
        {"source_labels": ["__address__"], "target_label": "discovered"},
        {"source_labels": [meta_label], "target_label": "instance"},
        {"source_labels": [meta_label], "target_label": "__param_t"},
        {"target_label": "__address__", "replacement": peers.address},
    ]


def jobs(peers, dns):
    timing = {"scrape_interval": "1s", "scrape_timeout": "1s"}
    out = [
        {"job_name": "consul", **timing,
         "consul_sd_configs": [{"server": peers.address, "refresh_interval": "1s", "tags": ["prod"]}],
         "relabel_configs": scrape_as("__meta_consul_service_id", peers) + [
             {"source_labels": ["__meta_consul_tags"], "target_label": "tags"},
             {"source_labels": ["__meta_consul_metadata_rack"], "target_label": "rack"},
             {"source_labels": ["__meta_consul_dc"], "target_label": "dc"}]},
        {"job_name": "nomad", **timing,
         "nomad_sd_configs": [{"server": f"http://{peers.address}", "refresh_interval": "1s"}],
         "relabel_configs": scrape_as("__meta_nomad_service_id", peers) + [
             {"source_labels": ["__meta_nomad_tags"], "target_label": "tags"}]},
        {"job_name": "eureka", **timing,
         "eureka_sd_configs": [{"server": f"http://{peers.address}/eureka", "refresh_interval": "1s"}],
         "relabel_configs": scrape_as("__meta_eureka_app_instance_id", peers) + [
             {"source_labels": ["__meta_eureka_app_instance_metadata_owner_team"], "target_label": "team"}]},
        {"job_name": "marathon", **timing,
         "marathon_sd_configs": [{"servers": [f"http://{peers.address}"], "refresh_interval": "1s",
                                  "auth_token": "not-logged"}],
         "relabel_configs": scrape_as("__meta_marathon_task", peers) + [
             {"source_labels": ["__meta_marathon_app_label_tier"], "target_label": "tier"}]},
    ]
    if dns is not None:
        out += [
            {"job_name": "dns_srv", **timing,
             "dns_sd_configs": [{"names": ["_metrics._tcp.sd.test"], "refresh_interval": "1s"}],
             "relabel_configs": scrape_as("__meta_dns_srv_record_target", peers)},
            {"job_name": "dns_a", **timing,
             # "six" is found through the search domain of the resolver file.
             "dns_sd_configs": [{"names": ["a-one.sd.test"], "type": "A", "port": peers.port,
                                 "refresh_interval": "1s"},
                                {"names": ["six"], "type": "AAAA", "port": peers.port, "refresh_interval": "1s"}],
             "relabel_configs": scrape_as("__address__", peers)},
        ]
    return out


def indented(items):
    return "\n".join("      " + line for line in yaml.safe_dump(items, sort_keys=False).splitlines())


def series(prom, job):
    return {r["metric"]["instance"]: r["metric"] for r in
            requests.get(prom + "/api/v1/query", params={"query": f'sd_services_probe{{job="{job}"}}'},
                         timeout=5).json()["data"]["result"]}


def wait_instances(prom, job, want, timeout=60):
    deadline = time.time() + timeout
    got = {}
    while time.time() < deadline:
        got = series(prom, job)
        if sorted(got) == sorted(want):
            return got
        time.sleep(0.5)
    raise AssertionError(f"{job}: instances {sorted(got)}, want {sorted(want)}")


def wait_scraped_only(peers, present, absent, timeout=60):
    """Until every name in present is scraped after now and (a few seconds later) none in absent is any more."""
    start = time.time()
    deadline = start + timeout
    while time.time() < deadline:
        if all(peers.scraped_since(n, start) for n in present):
            settle = time.time() + 3
            time.sleep(3)
            if not any(peers.scraped_since(n, settle) for n in absent):
                return
            start = time.time()
        time.sleep(0.3)
    raise AssertionError(f"scraped: want {present}, not {absent}; have {sorted(peers.scrapes)}")


def self_metrics(collector):
    return requests.get(collector.url + "/metrics", timeout=5).text


def metric_value(text, name):
    total = None
    for line in text.splitlines():
        m = re.match(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{.*\})? (\S+)$', line)
        if m and m.group(1) == name:
            total = (total or 0) + float(m.group(2))
    return total


def test_each_mechanism_finds_its_targets(start_collector, prom, peers, dns):
    c = start_collector(config(prom, indented(jobs(peers, dns))),
                        env={"QUORV_DNS_SD_RESOLV_CONF": str(dns.resolv), "QUORV_DNS_SD_PORT": str(dns.port)})
    c.wait_ready()

    consul = wait_instances(prom, "consul", ["web-1"])["web-1"]
    assert consul["discovered"] == peers.address
    assert (consul["tags"], consul["rack"], consul["dc"]) == (",prod,", "r1", "dc1")
    assert wait_instances(prom, "nomad", ["nomad-1"])["nomad-1"]["tags"] == ",metrics,"
    assert wait_instances(prom, "eureka", ["eureka-1"])["eureka-1"]["team"] == "core"
    assert wait_instances(prom, "marathon", ["marathon-1"])["marathon-1"]["tier"] == "front"
    srv = wait_instances(prom, "dns_srv", ["srv-a.sd.test.", "srv-b.sd.test."])
    assert srv["srv-a.sd.test."]["discovered"] == f"srv-a.sd.test:{peers.port}"
    wait_instances(prom, "dns_a", [f"127.0.0.1:{peers.port}", f"[::1]:{peers.port}"])

    # Consul's watches block on the index they saw: a held query ends as soon as the catalog changes.
    peers.change(lambda p: p.consul.update({"web": ["web-1", "web-2"], "db": ["db-1"]}))
    wait_instances(prom, "consul", ["web-1", "web-2", "db-1"])
    assert any(held > 0.5 for _, _, held in peers.blocking), peers.blocking
    assert "not-logged" not in c.logs()


def test_changes_move_targets_and_failures_keep_them(start_collector, prom, peers, dns):
    c = start_collector(config(prom, indented(jobs(peers, dns))),
                        env={"QUORV_DNS_SD_RESOLV_CONF": str(dns.resolv), "QUORV_DNS_SD_PORT": str(dns.port)})
    c.wait_ready()
    wait_scraped_only(peers, ["web-1", "nomad-1", "eureka-1", "marathon-1", "srv-a.sd.test.",
                              f"127.0.0.1:{peers.port}"], [])

    # A change at every source: one instance replaced by another, an A record removed.
    def change(p):
        p.consul["web"] = ["web-9"]
        p.nomad[:] = ["nomad-2"]
        p.eureka[:] = ["eureka-2"]
        p.marathon[:] = ["marathon-2"]
    peers.change(change)
    dns.set_hosts("::1 six.sd.test\n")
    wait_scraped_only(peers, ["web-9", "nomad-2", "eureka-2", "marathon-2", f"[::1]:{peers.port}"],
                      ["web-1", "nomad-1", "eureka-1", "marathon-1", f"127.0.0.1:{peers.port}"])

    # Every source fails: the last targets are still scraped, and the failures are counted.
    with peers.cond:
        peers.failing.update({"consul", "nomad", "eureka", "marathon"})
        peers.consul_index += 1
        peers.cond.notify_all()
    dns.stop()
    time.sleep(4)
    wait_scraped_only(peers, ["web-9", "nomad-2", "eureka-2", "marathon-2", "srv-a.sd.test.",
                              f"[::1]:{peers.port}"], [])
    text = self_metrics(c)
    for name in ("prometheus_sd_consul_rpc_failures_total", "prometheus_sd_nomad_failures_total",
                 "prometheus_sd_dns_lookup_failures_total"):
        assert (metric_value(text, name) or 0) > 0, name
    assert "not-logged" not in c.logs()


def test_consul_over_a_unix_socket(start_collector, prom, peers, tmp_path):
    sock = tmp_path / "consul.sock"
    peers.serve_unix(sock)
    job = {"job_name": "consul", "scrape_interval": "1s", "scrape_timeout": "1s",
           # The HTTP client settings are for TCP servers: the socket is dialled without them.
           "consul_sd_configs": [{"server": f"unix://{sock}", "refresh_interval": "1s",
                                  "tls_config": {"ca_file": str(tmp_path / "absent.pem")}}],
           "relabel_configs": scrape_as("__meta_consul_service_id", peers) + [
               {"source_labels": ["__meta_consul_dc"], "target_label": "dc"}]}
    c = start_collector(config(prom, indented([job])))
    c.wait_ready()
    assert wait_instances(prom, "consul", ["web-1"])["web-1"]["dc"] == "dc1"
    # The watches block on the socket as over TCP: a held query ends as soon as the catalog changes.
    peers.change(lambda p: p.consul.update({"web": ["web-1", "web-2"], "db": ["db-1"]}))
    wait_instances(prom, "consul", ["web-1", "web-2", "db-1"])
    assert any(held > 0.5 for _, _, held in peers.blocking), peers.blocking
    with peers.cond:
        seen = set(peers.over_socket)
    assert {"/v1/agent/self", "/v1/catalog/services", "/v1/health/service/web", "/v1/health/service/db"} <= seen
    # A failing server keeps the targets, and counts the failures.
    with peers.cond:
        peers.failing.add("consul")
        peers.consul_index += 1
        peers.cond.notify_all()
    wait_scraped_only(peers, ["web-1", "web-2", "db-1"], [])
    assert (metric_value(self_metrics(c), "prometheus_sd_consul_rpc_failures_total") or 0) > 0


# Entries that load or fail, as the collector and promtool should both judge them.
MINIMAL = {"dns_sd_configs": {"names": ["x"]}, "consul_sd_configs": {}, "nomad_sd_configs": {},
           "eureka_sd_configs": {"server": "http://h"}, "marathon_sd_configs": {"servers": ["http://m"]}}

PROMTOOL_CASES = [
    ("dns_sd_configs", {"names": []}, False),
    ("dns_sd_configs", {"names": ["x"], "type": "A"}, False),
    ("dns_sd_configs", {"names": ["x"], "type": "TXT", "port": 1}, False),
    ("dns_sd_configs", {"names": ["x"], "type": "mx", "port": 25}, True),
    ("consul_sd_configs", {"server": " "}, False),
    ("consul_sd_configs", {"username": "u", "basic_auth": {"username": "v"}}, False),
    ("consul_sd_configs", {"token": "t", "authorization": {"credentials": "c"}}, False),
    ("consul_sd_configs", {"services": ["a"], "tags": ["b"], "node_meta": {"k": "v"}}, True),
    ("nomad_sd_configs", {"server": ""}, False),
    ("nomad_sd_configs", {"namespace": "ns", "region": "r"}, True),
    ("eureka_sd_configs", {}, False),
    ("eureka_sd_configs", {"server": "localhost:8761"}, False),
    ("eureka_sd_configs", {"server": "http://h:8761/eureka"}, True),
    ("marathon_sd_configs", {"servers": []}, False),
    ("marathon_sd_configs", {"servers": ["http://m"], "auth_token": "a", "auth_token_file": "f"}, False),
    ("marathon_sd_configs", {"servers": ["http://m"], "auth_token": "a", "basic_auth": {"username": "u"}}, False),
    ("marathon_sd_configs", {"servers": ["http://m"], "auth_token": "a"}, True),
    ("consul_sd_configs", {"unknown_key": 1}, False),
]


def promtool_check(tmp_path, job):
    doc = tmp_path / "prom.yml"
    doc.write_text(yaml.safe_dump({"scrape_configs": [job]}, sort_keys=False))
    return subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)


@pytest.mark.parametrize("key,entry,loads", PROMTOOL_CASES)
def test_promtool_agrees_on_what_loads(start_collector, tmp_path, prom, key, entry, loads):
    job = {"job_name": "j", key: [entry]}
    c = start_collector(config(prom, indented([job])))
    if loads:
        c.wait_ready()
    else:
        assert c.proc.wait(timeout=20) != 0

    if not shutil.which("promtool"):
        pytest.skip("needs promtool")
    # Debian's build leaves some mechanisms out (Consul and Nomad among them): those it cannot judge.
    known = promtool_check(tmp_path, {"job_name": "j", key: [MINIMAL[key]]})
    if "not found in type config.ScrapeConfig" in known.stdout + known.stderr:
        pytest.skip(f"promtool here does not know {key}")
    checked = promtool_check(tmp_path, job)
    assert (checked.returncode == 0) == loads, checked.stdout + checked.stderr
