"""kubernetes_sd_configs from the binary: pods of the fake API server (tests/fake_kube_api) whose addresses are
loopback /metrics targets, found through api_server and kubeconfig_file, relabelled from Prometheus's meta labels,
scraped and delivered to a real Prometheus; changes at the API server change the targets, a failing one keeps them;
promtool agrees on what loads, where it was built with the mechanism."""
import http.server
import json
import re
import shutil
import subprocess
import threading
import time

import pytest
import requests
import yaml

from conftest import start_prometheus
from test_oauth2 import _send
from test_remote_write import config, query

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")


class _Target(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        _send(self, 200 if self.path == "/metrics" else 404, "text/plain; version=0.0.4", b"k8s_sd_probe 1\n")

    def log_message(self, *_):
        pass


@pytest.fixture
def targets():
    """Metrics targets at 127.0.0.11 and 127.0.0.12, as two pods' addresses; returns their port."""
    servers = [http.server.ThreadingHTTPServer((f"127.0.0.{i}", 0), _Target) for i in (11, 12)]
    port = servers[0].server_address[1]
    servers[1].server_close()
    servers[1] = http.server.ThreadingHTTPServer(("127.0.0.12", port), _Target)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    yield port
    for s in servers:
        s.shutdown()


@pytest.fixture
def prom(tmp_path):
    proc, url = start_prometheus(tmp_path)
    yield url
    proc.terminate()
    proc.wait(timeout=20)


def pod(name, ip, port, scrape="true", team="a"):
    return {"kind": "Pod",
            "metadata": {"name": name, "namespace": "apps", "labels": {"team": team},
                         "annotations": {"prometheus.io/scrape": scrape}},
            "spec": {"nodeName": "node-1",
                     "containers": [{"name": "main", "image": "img:1",
                                     "ports": [{"containerPort": port, "name": "metrics"}]}]},
            "status": {"phase": "Running", "podIP": ip, "hostIP": "127.0.0.1",
                       "conditions": [{"type": "Ready", "status": "True"}]}}


RELABEL = """
        relabel_configs:
          - source_labels: [__meta_kubernetes_pod_annotation_prometheus_io_scrape]
            action: keep
            regex: "true"
          - source_labels: [__meta_kubernetes_pod_name]
            target_label: pod
          - source_labels: [__meta_kubernetes_namespace]
            target_label: namespace
          - source_labels: [__meta_kubernetes_pod_label_team]
            target_label: team
          - source_labels: [__meta_kubernetes_pod_container_port_name, __meta_kubernetes_pod_ready]
            target_label: port_ready
"""


def scraped(prom, job):
    """pod -> (team, port_ready) of the series of job scraped in the last 2 seconds."""
    out = {}
    for r in query(prom, f'last_over_time(k8s_sd_probe{{job="{job}"}}[2s])'):
        m = r["metric"]
        out[m["pod"]] = (m.get("team"), m.get("port_ready"))
    return out


def wait_scraped(prom, job, want, timeout=40):
    deadline = time.time() + timeout
    got = None
    while time.time() < deadline:
        got = scraped(prom, job)
        if got == want:
            return
        time.sleep(0.5)
    raise AssertionError(f"{job}: {got} != {want}")


def test_pods_found_relabelled_and_followed(start_collector, fake_kube_api, prom, targets):
    api = fake_kube_api([pod("p1", "127.0.0.11", targets), pod("p2", "127.0.0.12", targets),
                         pod("skipped", "127.0.0.12", targets, scrape="false"),
                         dict(pod("elsewhere", "127.0.0.11", targets), metadata={
                             "name": "elsewhere", "namespace": "other",
                             "annotations": {"prometheus.io/scrape": "true"}})])
    c = start_collector(config(prom, f"""
      - job_name: k8s-api
        scrape_interval: 1s
        kubernetes_sd_configs:
          - role: pod
            api_server: {api.url}
            tls_config: {{ca_file: {api.ca}}}
            authorization: {{credentials_file: {api.dir / "token"}}}
            namespaces: {{names: [apps]}}
{RELABEL}
      - job_name: k8s-kubeconfig
        scrape_interval: 1s
        kubernetes_sd_configs:
          - role: pod
            kubeconfig_file: {api.kubeconfig}
            namespaces: {{names: [apps]}}
            selectors: [{{role: pod, label: team=a, field: metadata.name=p1}}]
{RELABEL}
"""))
    c.wait_ready()
    wait_scraped(prom, "k8s-api", {"p1": ("a", "metrics;true"), "p2": ("a", "metrics;true")})
    wait_scraped(prom, "k8s-kubeconfig", {"p1": ("a", "metrics;true")})
    lists = api.requests("/api/v1/namespaces/apps/pods")
    assert any(r["query"].get("labelSelector") == "team=a" and r["query"].get("fieldSelector") == "metadata.name=p1"
               for r in lists)
    assert all(r["headers"].get("user-agent", "").startswith("Prometheus/") for r in lists)
    assert not api.requests("/api/v1/namespaces/other/pods") and not api.requests("/api/v1/pods")

    # An update and a deletion change the targets.
    api.update(pod("p1", "127.0.0.11", targets, team="b"))
    api.delete("Pod", "p2", namespace="apps")
    wait_scraped(prom, "k8s-api", {"p1": ("b", "metrics;true")})

    # A failing API server keeps the targets it gave.
    api.call("/fail", {"path": "/api/v1/namespaces/apps/pods", "code": 500, "message": "etcd is down"})
    api.call("/cut-watches")
    time.sleep(4)
    assert scraped(prom, "k8s-api") == {"p1": ("b", "metrics;true")}
    api.call("/fail", {"path": "/api/v1/namespaces/apps/pods", "code": 0})
    api.create(pod("p3", "127.0.0.12", targets))
    wait_scraped(prom, "k8s-api", {"p1": ("b", "metrics;true"), "p3": ("a", "metrics;true")})


def test_nodes_and_endpoint_slices(start_collector, fake_kube_api, prom, targets):
    node = {"kind": "Node", "metadata": {"name": "n1", "labels": {"zone": "z1"}},
            "status": {"addresses": [{"type": "InternalIP", "address": "127.0.0.11"}],
                       "daemonEndpoints": {"kubeletEndpoint": {"Port": targets}}}}
    service = {"kind": "Service", "metadata": {"name": "web", "namespace": "apps", "labels": {"team": "a"}},
               "spec": {"ports": [{"port": targets}]}}
    slice_ = {"kind": "EndpointSlice", "apiVersion": "discovery.k8s.io/v1",
              "metadata": {"name": "web-1", "namespace": "apps", "labels": {"kubernetes.io/service-name": "web"}},
              "addressType": "IPv4", "ports": [{"name": "metrics", "port": targets, "protocol": "TCP"}],
              "endpoints": [{"addresses": ["127.0.0.12"], "conditions": {"ready": True},
                             "targetRef": {"kind": "Pod", "name": "p2", "namespace": "apps"}}]}
    api = fake_kube_api([node, service, slice_, pod("p2", "127.0.0.12", targets)])
    c = start_collector(config(prom, f"""
      - job_name: nodes
        scrape_interval: 1s
        kubernetes_sd_configs: [{{role: node, kubeconfig_file: {api.kubeconfig}}}]
        relabel_configs:
          - {{source_labels: [__meta_kubernetes_node_label_zone], target_label: pod}}
      - job_name: slices
        scrape_interval: 1s
        kubernetes_sd_configs: [{{role: endpointslice, kubeconfig_file: {api.kubeconfig}}}]
        relabel_configs:
          - {{source_labels: [__meta_kubernetes_pod_name], target_label: pod}}
          - {{source_labels: [__meta_kubernetes_service_label_team], target_label: team}}
          - source_labels: [__meta_kubernetes_endpointslice_port_name, __meta_kubernetes_endpointslice_endpoint_conditions_ready]
            target_label: port_ready
"""))
    c.wait_ready()
    wait_scraped(prom, "nodes", {"z1": (None, None)})
    assert query(prom, 'k8s_sd_probe{job="nodes"}')[0]["metric"]["instance"] == "n1"
    wait_scraped(prom, "slices", {"p2": ("a", "metrics;true")})
    # A change of the service reaches the slice's targets.
    api.update(dict(service, metadata={"name": "web", "namespace": "apps", "labels": {"team": "b"}}))
    wait_scraped(prom, "slices", {"p2": ("b", "metrics;true")})


def test_in_cluster_with_attached_metadata_and_event_counts(start_collector, fake_kube_api, prom, targets):
    """No api_server nor kubeconfig_file: the service-account files and KUBERNETES_SERVICE_HOST/PORT, as a pod has
    them; own_namespace from the account's namespace file; the namespace's metadata and the pods' deployment, job
    and cron job attached."""
    from test_kubernetes_discovery import in_cluster
    owned = pod("p1", "127.0.0.11", targets)
    owned["metadata"]["ownerReferences"] = [{"kind": "ReplicaSet", "name": "web-5d9", "controller": True}]
    batch = pod("p2", "127.0.0.12", targets)
    batch["metadata"]["ownerReferences"] = [{"kind": "Job", "name": "backup-1", "controller": True}]
    objects = [owned, batch,
               {"kind": "Job", "apiVersion": "batch/v1",
                "metadata": {"name": "backup-1", "namespace": "apps",
                             "ownerReferences": [{"kind": "CronJob", "name": "backup", "controller": True}]}},
               {"kind": "Namespace", "metadata": {"name": "apps", "labels": {"env": "prod"}}},
               {"kind": "ReplicaSet", "apiVersion": "apps/v1",
                "metadata": {"name": "web-5d9", "namespace": "apps",
                             "ownerReferences": [{"kind": "Deployment", "name": "web", "controller": True}]}}]
    api = fake_kube_api(objects, namespace="apps")
    c = in_cluster(start_collector, api, config(prom, """
      - job_name: in-cluster
        scrape_interval: 1s
        kubernetes_sd_configs:
          - role: pod
            namespaces: {own_namespace: true}
            attach_metadata: {namespace: true, deployment: true, job: true, cronjob: true}
        relabel_configs:
          - {source_labels: [__meta_kubernetes_pod_name], target_label: pod}
          - {source_labels: [__meta_kubernetes_namespace_label_env], target_label: team}
          - source_labels: [__meta_kubernetes_pod_deployment_name, __meta_kubernetes_pod_job_name,
                            __meta_kubernetes_pod_cronjob_name]
            target_label: port_ready
"""))
    c.wait_ready()
    wait_scraped(prom, "in-cluster", {"p1": ("prod", "web;;"), "p2": ("prod", ";backup-1;backup")})
    lists = api.requests("/api/v1/namespaces/apps/pods")
    assert lists and all(r["headers"].get("authorization") == "Bearer test-token" for r in lists)
    assert api.requests("/api/v1/namespaces") and api.requests("/apis/apps/v1/namespaces/apps/replicasets")
    assert api.requests("/apis/batch/v1/namespaces/apps/jobs")

    # A change of the namespace reaches the pods' targets.
    api.update({"kind": "Namespace", "metadata": {"name": "apps", "labels": {"env": "staging"}}})
    wait_scraped(prom, "in-cluster", {"p1": ("staging", "web;;"), "p2": ("staging", ";backup-1;backup")})

    text = requests.get(c.url + "/metrics", timeout=5).text
    events = {}
    for line in text.splitlines():
        m = re.match(r'prometheus_sd_kubernetes_events_total\{(.*)\} (\S+)', line)
        if m:
            tags = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
            events[(tags["role"], tags["event"])] = float(m.group(2))
    # Every role and event is there from the start; the pods were added.
    assert len(events) == 18, events
    assert events[("pod", "add")] >= 2 and events[("ingress", "update")] == 0
    assert "test-token" not in c.logs()


class _Tunnels(http.server.BaseHTTPRequestHandler):
    """A CONNECT proxy that relays each tunnel to its target, noting the targets."""
    seen = []

    def do_CONNECT(self):
        import select
        import socket
        host, port = self.path.rsplit(":", 1)
        _Tunnels.seen.append(self.path)
        upstream = socket.create_connection((host, int(port)), timeout=10)
        self.send_response(200, "Connection established")
        self.end_headers()
        peers = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(peers, [], [], 30)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        finally:
            upstream.close()

    def log_message(self, *_):
        pass


class _Tokens(http.server.BaseHTTPRequestHandler):
    """An OAuth 2 token endpoint that grants the fake API server's token to client "quorv"."""
    forms = []

    def do_POST(self):
        from urllib.parse import parse_qs
        form = parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode())
        _Tokens.forms.append((self.headers.get("Authorization", ""), form))
        _send(self, 200, "application/json",
              json.dumps({"access_token": "test-token", "token_type": "bearer", "expires_in": 3600}).encode())

    def log_message(self, *_):
        pass


def test_api_server_through_a_proxy_with_an_oauth2_token(start_collector, fake_kube_api, prom, targets, tmp_path):
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), h) for h in (_Tunnels, _Tokens)]
    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    proxy, tokens = (f"http://127.0.0.1:{srv.server_address[1]}" for srv in servers)
    try:
        api = fake_kube_api([pod("p1", "127.0.0.11", targets)])
        secret = tmp_path / "client-secret"
        secret.write_text("s3cr3t\n")
        c = start_collector(config(prom, f"""
      - job_name: via-proxy
        scrape_interval: 1s
        kubernetes_sd_configs:
          - role: pod
            api_server: {api.url}
            tls_config: {{ca_file: {api.ca}}}
            proxy_url: {proxy}
            oauth2: {{client_id: quorv, client_secret_file: {secret}, token_url: {tokens}/token, scopes: [k8s]}}
            namespaces: {{names: [apps]}}
{RELABEL}
"""))
        c.wait_ready()
        wait_scraped(prom, "via-proxy", {"p1": ("a", "metrics;true")})
        api_host = api.url.split("//", 1)[1]
        assert api_host in _Tunnels.seen
        auth, form = _Tokens.forms[0]
        assert auth.startswith("Basic ") and form["grant_type"] == ["client_credentials"] and form["scope"] == ["k8s"]
        assert all(r["headers"].get("authorization") == "Bearer test-token"
                   for r in api.requests("/api/v1/namespaces/apps/pods"))
        assert "s3cr3t" not in c.logs() and "test-token" not in c.logs()
    finally:
        for srv in servers:
            srv.shutdown()


BAD = [
    ({"role": "pods"}, 'unknown Kubernetes SD role "pods"'),
    ({}, "role missing (one of: pod, service, endpoints, endpointslice, node, ingress)"),
    ({"role": "pod", "api_server": "https://k:6443", "kubeconfig_file": "k.yaml"},
     "cannot use 'kubeconfig_file' and 'api_server' simultaneously"),
    ({"role": "pod", "bearer_token": "t"},
     "to use custom HTTP client configuration please provide the 'api_server' URL explicitly"),
    ({"role": "pod", "kubeconfig_file": "k.yaml", "namespaces": {"own_namespace": True}},
     "cannot use 'kubeconfig_file' and 'namespaces.own_namespace' simultaneously"),
    ({"role": "service", "selectors": [{"role": "pod"}]}, "service role supports only service selectors"),
    ({"role": "pod", "selectors": [{"role": "pod"}, {"role": "pod"}]}, "duplicated selector role: pod"),
]
GOOD = [
    {"role": "endpoints", "api_server": "https://k:6443", "bearer_token": "t",
     "selectors": [{"role": "pod", "label": "app in (a,b)"}, {"role": "service", "field": "metadata.name=x"}]},
    {"role": "node", "kubeconfig_file": "k.yaml", "namespaces": {"names": ["a"]}},
]


_PROMTOOL_KNOWS = {}


def promtool_knows_kubernetes(tmp_path):
    """Whether this promtool was built with the Kubernetes mechanism (Debian's 2.42 is built without it)."""
    if "k" not in _PROMTOOL_KNOWS:
        doc = tmp_path / "probe.yml"
        doc.write_text(yaml.safe_dump({"scrape_configs": [{"job_name": "p", "kubernetes_sd_configs": [{"role": "pod"}]}]}))
        checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
        _PROMTOOL_KNOWS["k"] = checked.returncode == 0
    return _PROMTOOL_KNOWS["k"]


@pytest.mark.parametrize("entry,error", BAD + [(g, None) for g in GOOD])
def test_load_agrees_with_promtool(start_collector, tmp_path, prom, entry, error):
    jobs = [{"job_name": "k", "kubernetes_sd_configs": [entry]}]
    scrape = yaml.safe_dump(jobs, sort_keys=False)
    c = start_collector(config(prom, "\n".join("      " + line for line in scrape.splitlines())))
    if error is None:
        c.wait_ready()
    else:
        c.proc.wait(timeout=20)
        assert c.proc.returncode != 0 and json.dumps(error)[1:-1] in c.logs()  # as the JSON log escapes it
    if shutil.which("promtool") and promtool_knows_kubernetes(tmp_path):
        doc = tmp_path / "prometheus.yml"
        doc.write_text(yaml.safe_dump({"scrape_configs": jobs}, sort_keys=False))
        checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
        assert (checked.returncode == 0) == (error is None), checked.stdout + checked.stderr
        if error is not None:
            assert error in checked.stdout + checked.stderr
