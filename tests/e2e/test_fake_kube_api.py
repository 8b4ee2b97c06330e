"""The fake Kubernetes API server (tests/fake_kube_api) against real clients: kubectl and python3-kubernetes.

What the other end-to-end tests take from it (lists with selectors and paging, watches, 410 after compaction,
Status errors, port forwarding, the node proxy to the fake kubelet, the in-cluster files) is checked here with
clients that real clusters serve.
"""
import json
import os
import shutil
import subprocess
import threading
import time

import pytest

from conftest import free_port


def pod(name, ip="127.0.0.1", node="node-1", labels=None, phase="Running", port=9100):
    return {"kind": "Pod",
            "metadata": {"name": name, "namespace": "default", "labels": labels or {"app": "web"}},
            "spec": {"nodeName": node,
                     "containers": [{"name": "main", "image": "img:1",
                                     "ports": [{"containerPort": port, "name": "metrics", "protocol": "TCP"}]}]},
            "status": {"phase": phase, "podIP": ip, "hostIP": "127.0.0.1"}}


KUBECTL = shutil.which("kubectl")
needs_kubectl = pytest.mark.skipif(KUBECTL is None, reason="kubectl is not installed")


def kubectl(api, *args, kubeconfig=None, timeout=20):
    env = dict(os.environ, KUBECONFIG=str(kubeconfig or api.kubeconfig), HOME=str(api.dir))
    return subprocess.run([KUBECTL, *args], env=env, capture_output=True, text=True, timeout=timeout)


def kube_client(api):
    kubernetes = pytest.importorskip("kubernetes")
    from kubernetes import client, config
    cfg = client.Configuration()
    config.load_kube_config(config_file=str(api.kubeconfig), client_configuration=cfg)
    return kubernetes, client.CoreV1Api(client.ApiClient(cfg))


@needs_kubectl
def test_kubectl_version_and_token_check(fake_kube_api, tmp_path):
    api = fake_kube_api()
    r = kubectl(api, "get", "--raw", "/version")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["gitVersion"] == "v1.30.2"

    api.call("/version", {"gitVersion": "v1.20.2"})
    v = json.loads(kubectl(api, "get", "--raw", "/version").stdout)
    assert (v["major"], v["minor"], v["gitVersion"]) == ("1", "20", "v1.20.2")

    wrong = tmp_path / "wrong-kubeconfig"
    wrong.write_text(api.kubeconfig.read_text().replace("token: test-token", "token: not-the-token"))
    r = kubectl(api, "get", "--raw", "/version", kubeconfig=wrong)
    assert r.returncode != 0 and "Unauthorized" in r.stderr


@needs_kubectl
def test_kubectl_watch_sees_changes_through_its_selector(fake_kube_api):
    api = fake_kube_api([pod("web-1")])
    env = dict(os.environ, KUBECONFIG=str(api.kubeconfig), HOME=str(api.dir))
    watch = subprocess.Popen([KUBECTL, "get", "pods", "-w", "--output-watch-events", "-o", "json", "-l", "app=web"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    events = []

    def read():
        decoder = json.JSONDecoder()
        buf = ""
        for line in watch.stdout:
            buf += line
            try:
                obj, _ = decoder.raw_decode(buf.strip())
            except ValueError:
                continue
            buf = ""
            events.append((obj["type"], obj["object"]["metadata"]["name"]))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        deadline = time.time() + 15
        while ("ADDED", "web-1") not in events and time.time() < deadline:
            time.sleep(0.1)
        api.create(pod("other", labels={"app": "db"}), pod("web-2"))
        modified = pod("web-2")
        modified["metadata"]["labels"]["tier"] = "front"
        api.update(modified)
        api.delete("Pod", "web-2")
        while len(events) < 4 and time.time() < deadline:
            time.sleep(0.1)
    finally:
        watch.terminate()
        watch.wait()
    assert events == [("ADDED", "web-1"), ("ADDED", "web-2"), ("MODIFIED", "web-2"), ("DELETED", "web-2")]
    watches = [r for r in api.requests("/api/v1/namespaces/default/pods") if r["query"].get("watch") in ("1", "true")]
    assert watches and watches[0]["query"]["labelSelector"] == "app=web"


@needs_kubectl
def test_kubectl_port_forward_reaches_the_pod_address(fake_kube_api, tmp_path):
    port = free_port()
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "hello.txt").write_text("through the tunnel\n")
    server = subprocess.Popen(["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.7",
                               "--directory", str(tmp_path / "www")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    api = fake_kube_api([pod("web-1", ip="127.0.0.7", port=port)])
    local = free_port()
    env = dict(os.environ, KUBECONFIG=str(api.kubeconfig), HOME=str(api.dir))
    forward = subprocess.Popen([KUBECTL, "port-forward", "pod/web-1", f"{local}:{port}"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        import requests
        assert "Forwarding from" in forward.stdout.readline()
        bodies = [requests.get(f"http://127.0.0.1:{local}/hello.txt", timeout=10).text for _ in range(2)]
        assert bodies == ["through the tunnel\n"] * 2
        streams = api.call("/streams", method="GET")
        assert [(s["streamtype"], s["port"]) for s in streams] == [("error", str(port)), ("data", str(port))] * 2
        assert [s["requestid"] for s in streams] == ["0", "0", "1", "1"]

        r = kubectl(api, "port-forward", "pod/nowhere", f"{free_port()}:{port}", timeout=20)
        assert r.returncode != 0 and 'pods "nowhere" not found' in r.stderr
    finally:
        forward.terminate()
        forward.wait()
        server.terminate()
        server.wait()


@needs_kubectl
def test_node_proxy_reaches_the_fake_kubelet(fake_kube_api):
    api = fake_kube_api([pod("web-1"), pod("elsewhere", node="node-2")], kubelet_node="node-1")
    r = kubectl(api, "get", "--raw", "/api/v1/nodes/node-1/proxy/pods")
    assert r.returncode == 0, r.stderr
    assert [p["metadata"]["name"] for p in json.loads(r.stdout)["items"]] == ["web-1"]

    cadvisor = kubectl(api, "get", "--raw", "/api/v1/nodes/node-1/proxy/metrics/cadvisor").stdout
    assert 'container="main"' in cadvisor and 'pod="web-1"' in cadvisor and "elsewhere" not in cadvisor
    api.call("/kubelet", {"path": "/metrics/probes", "body": "prober_probe_total 7\n"})
    assert kubectl(api, "get", "--raw", "/api/v1/nodes/node-1/proxy/metrics/probes").stdout == "prober_probe_total 7\n"
    # The kubelet itself checks the caller, as the API server's kubelet client certificate passes it.
    import requests
    kubelet = f"https://127.0.0.1:{api.kubelet_port}/pods"
    assert requests.get(kubelet, verify=str(api.ca), timeout=5).status_code == 401
    assert requests.get(kubelet, verify=str(api.ca), timeout=5,
                        headers={"Authorization": "Bearer test-token"}).status_code == 200
    missing = kubectl(api, "get", "--raw", "/api/v1/nodes/node-9/proxy/pods")
    assert missing.returncode != 0 and 'nodes "node-9" not found' in missing.stderr


def test_python_client_lists_with_selectors_and_pages(fake_kube_api):
    api = fake_kube_api([pod(f"web-{i}") for i in range(5)] + [pod("db", labels={"app": "db"}, node="node-2")])
    _, core = kube_client(api)
    names = sorted(p.metadata.name for p in core.list_namespaced_pod("default", label_selector="app in (web)").items)
    assert names == [f"web-{i}" for i in range(5)]
    on_node2 = core.list_pod_for_all_namespaces(field_selector="spec.nodeName=node-2").items
    assert [p.metadata.name for p in on_node2] == ["db"]
    assert [p.metadata.name for p in core.list_namespaced_pod("default", label_selector="app!=web").items] == ["db"]

    pages, token = [], None
    while True:
        page = core.list_namespaced_pod("default", limit=2, _continue=token)
        pages.append(len(page.items))
        token = page.metadata._continue
        if not token:
            break
    assert pages == [2, 2, 2]


def test_python_client_watch_and_410_after_compaction(fake_kube_api):
    kubernetes, core = kube_client(api := fake_kube_api([pod("web-1")]))
    from kubernetes import watch
    rv = core.list_namespaced_pod("default").metadata.resource_version
    api.create(pod("web-2"))
    api.delete("Pod", "web-1")
    seen = []
    w = watch.Watch()
    for ev in w.stream(core.list_namespaced_pod, "default", resource_version=rv, timeout_seconds=5):
        seen.append((ev["type"], ev["object"].metadata.name))
        if len(seen) == 2:
            w.stop()
    assert seen == [("ADDED", "web-2"), ("DELETED", "web-1")]

    api.call("/compact")
    with pytest.raises(kubernetes.client.exceptions.ApiException) as gone:
        for _ in watch.Watch().stream(core.list_namespaced_pod, "default", resource_version=rv, timeout_seconds=5):
            pass
    assert gone.value.status == 410


def test_python_client_gets_status_errors_and_in_cluster_files(fake_kube_api):
    kubernetes = pytest.importorskip("kubernetes")
    from kubernetes import client
    from kubernetes.config import incluster_config
    api = fake_kube_api([pod("web-1")], namespace="monitoring")
    sa = api.serviceaccount
    assert (sa / "namespace").read_text() == "monitoring"
    cfg = client.Configuration()
    host, port = api.url.removeprefix("https://").split(":")
    incluster_config.InClusterConfigLoader(
        token_filename=str(sa / "token"), cert_filename=str(sa / "ca.crt"),
        environ={"KUBERNETES_SERVICE_HOST": host, "KUBERNETES_SERVICE_PORT": port}).load_and_set(cfg)
    core = client.CoreV1Api(client.ApiClient(cfg))
    assert core.read_namespaced_pod("web-1", "default").status.pod_ip == "127.0.0.1"

    api.call("/fail", {"path": "/api/v1/namespaces/default/pods", "code": 500, "message": "etcd is down",
                       "count": 1})
    with pytest.raises(kubernetes.client.exceptions.ApiException) as failed:
        core.list_namespaced_pod("default")
    assert failed.value.status == 500 and json.loads(failed.value.body)["message"] == "etcd is down"
    assert len(core.list_namespaced_pod("default").items) == 1
    with pytest.raises(kubernetes.client.exceptions.ApiException) as missing:
        core.read_namespaced_pod("nowhere", "default")
    assert missing.value.status == 404 and json.loads(missing.value.body)["reason"] == "NotFound"


def test_a_hanging_list_holds_until_released(fake_kube_api):
    _, core = kube_client(api := fake_kube_api([pod("web-1")]))
    api.call("/hang-lists", {"path": "/api/v1/pods", "on": True})
    import urllib3
    with pytest.raises(urllib3.exceptions.HTTPError):  # read timed out (after urllib3's retries)
        core.list_pod_for_all_namespaces(_request_timeout=1)
    api.call("/hang-lists", {"path": "/api/v1/pods", "on": False})
    assert len(core.list_pod_for_all_namespaces(_request_timeout=5).items) == 1
