"""Service discovery from PuppetDB, Kuma, the Docker Engine API (tcp and a unix socket), Docker Swarm and
ZooKeeper (serverset and nerve): the binary scrapes what each source lists, follows its changes and keeps the last
targets while the source fails."""
import http.server
import json
import os
import shutil
import socket
import socketserver
import subprocess
import threading
import time

import pytest
import yaml

from conftest import BINARY, free_port
from test_line_protocols import prom  # noqa: F401  (the Prometheus fixture)
from test_remote_write import config, query, wait_query

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")

ZK_JAR = "/usr/share/java/zookeeper.jar"
MADS = "type.googleapis.com/kuma.observability.v1.MonitoringAssignment"


class Metrics(http.server.BaseHTTPRequestHandler):
    """A scrape target: one gauge."""

    def do_GET(self):
        body = b"sd_more_probe 1\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def serve(handler, server_class=http.server.ThreadingHTTPServer, address=("127.0.0.1", 0)):
    server = server_class(address, handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Source:
    """What a fake source lists, changed by the test; failing makes it answer 500."""

    def __init__(self, items):
        self.items = list(items)
        self.failing = False
        self.version = 1
        self.requests = []

    def set(self, items):
        self.items = list(items)
        self.version += 1


def json_handler(source, route):
    """An HTTP handler answering route(handler, path, body) -> (status, headers, body) and recording requests."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def answer(self, method):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0) or 0))
            source.requests.append((method, self.path, dict(self.headers), body))
            if source.failing and not self.path.startswith("/_ping"):
                status, headers, out = 500, {"Content-Type": "application/json"}, b'{"message":"failing"}'
            else:
                status, headers, out = route(self.path, body)
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            if method != "HEAD":
                self.wfile.write(out)

        def do_GET(self):
            self.answer("GET")

        def do_HEAD(self):
            self.answer("HEAD")

        def do_POST(self):
            self.answer("POST")

        def log_message(self, *_):
            pass

    return Handler


def puppetdb_route(source):
    def route(path, body):
        if path != "/pdb/query/v4" or json.loads(body) != {"query": "resources { type = \"Class\" }"}:
            return 400, {}, b"bad query"
        resources = [{"certname": "127.0.0.1", "resource": f"r{port}", "type": "Class", "title": "Node",
                      "exported": False, "tags": ["node"], "file": "/x.pp", "environment": "prod",
                      "parameters": {"metrics_port": port}} for port in source.items]
        return 200, {"Content-Type": "application/json"}, json.dumps(resources).encode()
    return route


def kuma_route(source):
    def route(path, body):
        if not path.startswith("/v3/discovery:monitoringassignments"):
            return 404, {}, b""
        req = json.loads(body)
        if req.get("version_info") == str(source.version):
            return 304, {}, b""
        targets = [{"name": f"web-{port}", "scheme": "http", "address": f"127.0.0.1:{port}",
                    "metrics_path": "/metrics", "labels": {"kuma.io/zone": "east"}} for port in source.items]
        answer = {"version_info": str(source.version), "nonce": f"n{source.version}", "type_url": MADS,
                  "resources": [{"@type": MADS, "mesh": "default", "service": "web", "targets": targets}]}
        return 200, {"Content-Type": "application/json"}, json.dumps(answer).encode()
    return route


def docker_route(source):
    def route(path, body):
        if path.startswith("/_ping"):
            return 200, {"API-Version": "1.40"}, b"OK"
        if path.startswith("/v1.40/containers/json"):
            containers = [{"Id": f"c{port}", "Names": [f"/web{port}"], "Labels": {"com.example.job": "web"},
                           "Ports": [{"PrivatePort": port, "Type": "tcp"}], "HostConfig": {"NetworkMode": "bridge"},
                           "NetworkSettings": {"Networks": {"bridge": {"NetworkID": "n1", "IPAddress": "127.0.0.1"}}}}
                          for port in source.items]
            return 200, {"Content-Type": "application/json"}, json.dumps(containers).encode()
        if path.startswith("/v1.40/networks"):
            nets = [{"Id": "n1", "Name": "bridge", "Scope": "local", "Internal": False, "Ingress": False,
                     "Labels": {}}]
            return 200, {"Content-Type": "application/json"}, json.dumps(nets).encode()
        return 404, {}, b'{"message":"page not found"}'
    return route


def swarm_route(source):
    def route(path, body):
        if path.startswith("/_ping"):
            return 200, {"API-Version": "1.43"}, b"OK"
        if path.startswith("/v1.43/services"):
            services = [{"ID": f"s{port}", "Spec": {"Name": f"web{port}", "Labels": {},
                                                    "Mode": {"Replicated": {"Replicas": 1}},
                                                    "TaskTemplate": {"ContainerSpec": {"Image": "img"}}},
                         "Endpoint": {"Ports": [{"Protocol": "tcp", "TargetPort": 9100, "PublishedPort": port,
                                                 "PublishMode": "ingress"}],
                                      "VirtualIPs": [{"NetworkID": "n1", "Addr": "127.0.0.1/8"}]}}
                        for port in source.items]
            return 200, {"Content-Type": "application/json"}, json.dumps(services).encode()
        if path.startswith("/v1.43/networks"):
            nets = [{"Id": "n1", "Name": "ingress", "Scope": "swarm", "Internal": False, "Ingress": True,
                     "Labels": {}}]
            return 200, {"Content-Type": "application/json"}, json.dumps(nets).encode()
        return 404, {}, b'{"message":"page not found"}'
    return route


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        conn, _ = super().get_request()
        return conn, ("unix", 0)


class ZooKeeper:
    """Debian's ZooKeeper, standalone on a loopback port, with its data in dir."""

    def __init__(self, tmp):
        self.port = free_port()
        data = tmp / "zk-data"
        data.mkdir()
        cfg = tmp / "zoo.cfg"
        cfg.write_text(f"tickTime=200\ndataDir={data}\nclientPort={self.port}\nclientPortAddress=127.0.0.1\n"
                       "admin.enableServer=false\nminSessionTimeout=400\nmaxSessionTimeout=20000\n")
        self.log = open(tmp / "zookeeper.log", "w")
        self.proc = subprocess.Popen(["java", "-Xmx128m", "-cp", ZK_JAR,
                                      "org.apache.zookeeper.server.ZooKeeperServerMain", str(cfg)],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise AssertionError("zookeeper did not start")
                time.sleep(0.2)
        from kazoo.client import KazooClient
        self.client = KazooClient(hosts=f"127.0.0.1:{self.port}")
        self.client.start(timeout=15)

    def stop(self):
        self.client.stop()
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def zookeeper_available():
    if not (shutil.which("java") and os.path.exists(ZK_JAR)):
        return False
    try:
        import kazoo  # noqa: F401
    except ImportError:
        return False
    return True


def up_instances(prom, job):
    return {r["metric"]["instance"]: r for r in query(prom, f'up{{job="{job}"}} == 1')}


def wait_instances(prom, job, want, timeout=45):
    """Waits until the job's instances include want (a set of host:port), each up and scraped in the last
    seconds."""
    deadline = time.time() + timeout
    got = set()
    while time.time() < deadline:
        fresh = query(prom, f'timestamp(up{{job="{job}"}} == 1) > time() - 5')
        got = {r["metric"]["instance"] for r in fresh}
        if want <= got:
            return
        time.sleep(0.5)
    raise AssertionError(f"{job}: want {want}, freshly scraped {got}")


def test_sources_are_discovered_followed_and_kept(start_collector, prom, tmp_path):
    targets = [serve(Metrics) for _ in range(3)]
    ports = [t.server_port for t in targets]
    first, second = ports[0], ports[1]

    sources = {name: Source([first]) for name in ("puppetdb", "kuma", "docker", "docker_unix", "dockerswarm")}
    servers = {
        "puppetdb": serve(json_handler(sources["puppetdb"], puppetdb_route(sources["puppetdb"]))),
        "kuma": serve(json_handler(sources["kuma"], kuma_route(sources["kuma"]))),
        "docker": serve(json_handler(sources["docker"], docker_route(sources["docker"]))),
        "dockerswarm": serve(json_handler(sources["dockerswarm"], swarm_route(sources["dockerswarm"]))),
    }
    sock = str(tmp_path / "docker.sock")
    servers["docker_unix"] = serve(json_handler(sources["docker_unix"], docker_route(sources["docker_unix"])),
                                   UnixHTTPServer, sock)

    timing = {"scrape_interval": "1s", "scrape_timeout": "1s"}
    jobs = [
        {"job_name": "puppetdb", **timing,
         "puppetdb_sd_configs": [{"url": f"http://127.0.0.1:{servers['puppetdb'].server_port}/",
                                  "query": "resources { type = \"Class\" }", "include_parameters": True,
                                  "refresh_interval": "1s"}],
         "relabel_configs": [
             {"source_labels": ["__meta_puppetdb_certname", "__meta_puppetdb_parameter_metrics_port"],
              "separator": ":", "target_label": "__address__"},
             {"source_labels": ["__meta_puppetdb_environment"], "target_label": "env"}]},
        {"job_name": "kuma", **timing,
         "kuma_sd_configs": [{"server": f"http://127.0.0.1:{servers['kuma'].server_port}",
                              "refresh_interval": "1s", "fetch_timeout": "2s", "client_id": "e2e"}],
         "relabel_configs": [{"source_labels": ["__meta_kuma_label_kuma_io_zone"], "target_label": "zone"},
                             {"source_labels": ["__address__"], "target_label": "instance"}]},
        {"job_name": "docker", **timing,
         "docker_sd_configs": [{"host": f"tcp://127.0.0.1:{servers['docker'].server_port}",
                                "refresh_interval": "1s"}],
         "relabel_configs": [{"source_labels": ["__meta_docker_container_name"], "target_label": "container"}]},
        {"job_name": "docker_unix", **timing,
         "docker_sd_configs": [{"host": f"unix://{sock}", "refresh_interval": "1s"}]},
        {"job_name": "dockerswarm", **timing,
         "dockerswarm_sd_configs": [{"host": f"http://127.0.0.1:{servers['dockerswarm'].server_port}",
                                     "role": "services", "refresh_interval": "1s"}],
         "relabel_configs": [{"source_labels": ["__meta_dockerswarm_service_name"], "target_label": "service"}]},
    ]
    zk = None
    if zookeeper_available():
        zk = ZooKeeper(tmp_path)
        zk.client.create("/services/web/member_0000000001", json.dumps(
            {"serviceEndpoint": {"host": "127.0.0.1", "port": first}, "additionalEndpoints": {},
             "status": "ALIVE", "shard": 0}).encode(), makepath=True)
        zk.client.create("/nerve/web/a", json.dumps({"host": "127.0.0.1", "port": first, "name": "a"}).encode(),
                         makepath=True)
        servers_list = [f"127.0.0.1:{zk.port}"]
        jobs += [
            {"job_name": "serverset", **timing,
             "serverset_sd_configs": [{"servers": servers_list, "paths": ["/services/web"], "timeout": "4s"}],
             "relabel_configs": [{"source_labels": ["__meta_serverset_status"], "target_label": "status"}]},
            {"job_name": "nerve", **timing,
             "nerve_sd_configs": [{"servers": servers_list, "paths": ["/nerve/web"], "timeout": "4s"}],
             "relabel_configs": [{"source_labels": ["__meta_nerve_endpoint_name"], "target_label": "member"}]},
        ]
    scrape = "\n".join("      " + line for line in yaml.safe_dump(jobs, sort_keys=False).splitlines())
    c = start_collector(config(prom, scrape))
    try:
        c.wait_ready()
        one = {f"127.0.0.1:{first}"}
        both = {f"127.0.0.1:{first}", f"127.0.0.1:{second}"}
        names = [j["job_name"] for j in jobs]
        for job in names:
            wait_instances(prom, job, one)

        # The meta labels reach the backend through relabelling.
        labels = {job: up_instances(prom, job)[f"127.0.0.1:{first}"]["metric"] for job in names}
        assert labels["puppetdb"]["env"] == "prod"
        assert labels["kuma"]["zone"] == "east"
        assert labels["docker"]["container"] == f"/web{first}"
        assert labels["dockerswarm"]["service"] == f"web{first}"
        if zk:
            assert labels["serverset"]["status"] == "ALIVE"
            assert labels["nerve"]["member"] == "a"

        # A change at the source changes the targets.
        for s in sources.values():
            s.set([first, second])
        if zk:
            zk.client.create("/services/web/member_0000000002", json.dumps(
                {"serviceEndpoint": {"host": "127.0.0.1", "port": second}, "status": "ALIVE"}).encode())
            zk.client.create("/nerve/web/b", json.dumps({"host": "127.0.0.1", "port": second}).encode())
        for job in names:
            wait_instances(prom, job, both)

        # The requests as the sources saw them.
        method, path, headers, body = sources["puppetdb"].requests[-1]
        assert (method, path) == ("POST", "/pdb/query/v4")
        assert headers["Accept"] == "application/json" and headers["User-Agent"].startswith("Prometheus/")
        kuma_req = json.loads(sources["kuma"].requests[-1][3])
        assert kuma_req["node"] == {"id": "e2e"} and kuma_req["type_url"] == MADS
        assert sources["kuma"].requests[-1][1] == "/v3/discovery:monitoringassignments?fetch-timeout=2s"
        assert any(p == "/_ping" for _, p, _, _ in sources["docker_unix"].requests)

        # A failing source keeps its targets, scraped on; ZooKeeper going away keeps them too.
        for s in sources.values():
            s.failing = True
        if zk:
            zk.stop()
            zk = None
        time.sleep(8)
        for job in names:
            wait_instances(prom, job, both, timeout=10)
        assert "Unable to refresh target groups" in c.logs()
    finally:
        if zk:
            zk.stop()
        for s in list(servers.values()) + targets:
            s.shutdown()


# Entries that both the collector and Debian's promtool refuse, and the collector's message for each.
BAD_ENTRIES = [
    ("puppetdb_sd_configs", {"url": "http://pdb"}, "query missing"),
    ("puppetdb_sd_configs", {"url": "pdb", "query": "q"}, "URL scheme must be 'http' or 'https'"),
    ("kuma_sd_configs", {"server": ""}, "kuma SD server must not be empty"),
    ("docker_sd_configs", {"port": 80}, "host missing"),
    ("dockerswarm_sd_configs", {"host": "tcp://h:2375"}, "role missing (one of: tasks, services, nodes)"),
    ("dockerswarm_sd_configs", {"host": "tcp://h:2375", "role": "Nodes"},
     "invalid role Nodes, expected tasks, services, or nodes"),
    ("serverset_sd_configs", {"servers": ["zk"], "paths": ["services"]},
     "serverset SD config paths must begin with '/': services"),
    ("nerve_sd_configs", {"paths": ["/a"]}, "nerve SD config must contain at least one Zookeeper server"),
    ("docker_sd_configs", {"host": "tcp://h:2375", "filter": []}, "field filter not found"),
]


@pytest.mark.parametrize("key,entry,message", BAD_ENTRIES, ids=[f"{k}:{m[:24]}" for k, _, m in BAD_ENTRIES])
def test_bad_entries_fail_the_load_as_promtool_says(tmp_path, key, entry, message):
    job = {"job_name": "bad", key: [entry]}
    cfg = tmp_path / "c.yaml"
    scrape = "\n".join("      " + line for line in yaml.safe_dump([job]).splitlines())
    cfg.write_text(config("http://127.0.0.1:9", scrape).replace("{port}", str(free_port())))
    r = subprocess.run([str(BINARY), "-f", str(cfg)], capture_output=True, text=True, timeout=30)
    assert r.returncode != 0, r.stdout + r.stderr
    assert message in r.stdout + r.stderr
    # Debian's Prometheus is built without the Kuma mechanism.
    if shutil.which("promtool") and key != "kuma_sd_configs":
        doc = tmp_path / "prometheus.yml"
        doc.write_text(yaml.safe_dump({"scrape_configs": [job]}))
        checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
        assert checked.returncode != 0, checked.stdout


def test_good_entries_load_here_and_in_promtool(start_collector, tmp_path):
    """Well-formed entries of each mechanism start the collector and pass promtool (which has no Kuma)."""
    jobs = [{"job_name": "good", "puppetdb_sd_configs": [{"url": "http://pdb:8080", "query": "nodes {}",
                                                         "include_parameters": True, "port": 9100}],
             "docker_sd_configs": [{"host": "unix:///nonexistent/docker.sock", "host_networking_host": "h",
                                    "filters": [{"name": "label", "values": ["a=b"]}]}],
             "dockerswarm_sd_configs": [{"host": "tcp://127.0.0.1:9", "role": "tasks", "port": 9100}],
             "serverset_sd_configs": [{"servers": ["127.0.0.1:9"], "paths": ["/a"], "timeout": "5s"}],
             "nerve_sd_configs": [{"servers": ["127.0.0.1"], "paths": ["/b"]}]}]
    scrape = "\n".join("      " + line for line in yaml.safe_dump(jobs).splitlines())
    c = start_collector(config("http://127.0.0.1:9", scrape))
    c.wait_ready()
    if not shutil.which("promtool"):
        return
    doc = tmp_path / "prometheus.yml"
    doc.write_text(yaml.safe_dump({"scrape_configs": jobs}))
    checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
