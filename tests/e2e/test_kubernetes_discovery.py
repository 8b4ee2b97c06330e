"""Kubernetes discovery from the binary against the fake API server: annotated pods served by node exporters on
127.0.0.x, scraped into a Prometheus remote-write receiver with the job and instance of the pod; changes after
the debounce window; the kubelet's jobs; in cluster (service-account files mounted where a pod has them) and from
a kubeconfig (pods through port forwarding, the kubelet through the node proxy); start-up failures."""
import contextlib
import os
import re
import shutil
import subprocess
import time

import pytest
import requests

from conftest import free_port, prom_query, start_prometheus, wait_prom_query
from test_server import stop, wait_for_log

DEBOUNCE_S = 5

UNSHARE = shutil.which("unshare")


def pod(name, ip, port, labels=None, annotations=None, node="node-1", containers=None):
    ann = {"prometheus.io/scrape": "true", "prometheus.io/port": str(port)}
    ann.update(annotations or {})
    return {"kind": "Pod", "apiVersion": "v1",
            "metadata": {"name": name, "namespace": "default", "labels": labels or {"app": name},
                         "annotations": ann},
            "spec": {"nodeName": node, "containers": containers or [{"name": "main", "image": "img:1"}]},
            "status": {"phase": "Running", "podIP": ip, "hostIP": "127.0.0.1"}}


@contextlib.contextmanager
def node_exporters(*addresses):
    procs = [subprocess.Popen(["prometheus-node-exporter", f"--web.listen-address={a}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for a in addresses]
    try:
        for a in addresses:
            deadline = time.time() + 20
            while True:
                try:
                    if requests.get(f"http://{a}/metrics", timeout=1).status_code == 200:
                        break
                except requests.RequestException:
                    pass
                assert time.time() < deadline, f"node exporter on {a} did not start"
                time.sleep(0.1)
        yield
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=20)


@pytest.fixture
def prom(tmp_path):
    proc, url = start_prometheus(tmp_path)
    yield url
    proc.terminate()
    proc.wait(timeout=20)


def config(prom, kubelet_port=None, extra="", out_of_cluster=False):
    text = f"""
listenAddress: 127.0.0.1:{{port}}
metrics:
  prometheus: {{}}
  sanitization: prometheus
backend:
  type: prometheusRemoteWrite
  prometheusRemoteWrite:
    writeURL: {prom}/api/v1/write
    httpClientTimeout: 10s
scrape:
  enableStalenessMarker: true
  defaults:
    scrapeInterval: 1s
    scrapeTimeout: 1s
kubernetes:
  client:
    outOfCluster: {str(out_of_cluster).lower()}
discovery:
  kubernetes:
    enabled: true
"""
    if kubelet_port:
        text += f"""    kubeletMonitoring:
      port: {kubelet_port}
      bearerTokenFile: BEARER
      kubeletMetricsEnabled: true
      cadvisorMetricsEnabled: true
      probesMetricsEnabled: true
      labelsToAugment: [team]
"""
    return text + extra


def in_cluster(start_collector, api, text, env=None):
    """The collector as a pod sees it: the service-account files at their path (a private mount), the API server
    in KUBERNETES_SERVICE_HOST and _PORT."""
    if UNSHARE is None or os.geteuid() != 0:
        pytest.skip("mounting the service-account files needs unshare and root")
    host, port = re.match(r"https://([^:/]+):(\d+)", api.url).groups()
    sa = "/run/secrets/kubernetes.io/serviceaccount"
    # The collector binary is the last argument of the wrapper; start_collector puts "-f cfg" after it.
    wrapper = api.dir / "in-cluster.sh"
    wrapper.write_text(f"""#!/bin/sh
mount -t tmpfs none /run && mkdir -p {sa} && mount --bind {api.serviceaccount} {sa} || exit 97
exec "$@"
""")
    wrapper.chmod(0o755)
    full_env = {"KUBERNETES_SERVICE_HOST": host, "KUBERNETES_SERVICE_PORT": port, "KUBERNETES_NODE_NAME": "node-1"}
    full_env.update(env or {})
    return start_collector(text.replace("BEARER", f"{sa}/token"), env=full_env,
                           wrap=[UNSHARE, "-m", "--propagation", "private", str(wrapper)])


def out_of_cluster(start_collector, api, text, env=None):
    full_env = {"KUBECONFIG": str(api.kubeconfig), "KUBERNETES_NODE_NAME": "node-1", "HOME": str(api.dir)}
    full_env.update(env or {})
    return start_collector(text.replace("BEARER", str(api.serviceaccount / "token")), env=full_env)


def samples(prom, selector):
    """Every sample of the selector in the last five minutes, as (labels, [timestamps])."""
    return [(r["metric"], [float(v[0]) for v in r["values"]]) for r in prom_query(prom, selector + "[5m]")]


def targets_active(collector):
    text = requests.get(collector.url + "/metrics", timeout=5).text
    out = {}
    for line in text.splitlines():
        m = re.match(r'\S*targets_active\{.*source_type="([a-z_]+)".*\} (\S+)', line)
        if m:
            out[m.group(1)] = float(m.group(2))
    return out


def wait_until(pred, timeout=40, what=""):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(0.5)
    raise AssertionError(f"timed out waiting for {what}")


def test_in_cluster_pods_and_kubelet_are_scraped_and_follow_changes(fake_kube_api, start_collector, prom):
    api = fake_kube_api(objects=[pod("web", "127.0.0.2", 19201, labels={"app": "web", "team": "blue"})],
                        kubelet_node="node-1")
    with node_exporters("127.0.0.2:19201", "127.0.0.3:19202"):
        c = in_cluster(start_collector, api, config(prom, kubelet_port=api.kubelet_port))
        c.wait_ready(timeout=60)
        up = 'up{job="default/web", instance="default/web"}'
        wait_prom_query(prom, up, lambda r: r and r[0]["value"][1] == "1")
        assert prom_query(prom, 'node_exporter_build_info{job="default/web"}')

        # Only this node's pods are listed.
        lists = [r for r in api.requests("/api/v1/pods") if "watch" not in r["query"]]
        assert lists and all(r["query"].get("fieldSelector") == "spec.nodeName=node-1" for r in lists)

        # The kubelet's own jobs reach the fake kubelet directly, its certificate checked against ca.crt; the
        # cAdvisor series carry the pod's label.
        for job in ("kubelet", "cadvisor", "probes"):
            wait_prom_query(prom, f'up{{job="{job}", instance="node-1"}}', lambda r: r and r[0]["value"][1] == "1")
        wait_prom_query(prom, 'container_cpu_usage_seconds_total{pod="web", team="blue"}', lambda r: len(r) > 0)

        counts = wait_until(lambda: (lambda t: t if t.get("annotated") == 1 else None)(targets_active(c)),
                            what="targets-active")
        # The kubelet's jobs join inside the facade: the processor counts what it generated.
        assert counts == {"invalid": 0, "annotated": 1, "servicemonitor_pods": 0, "servicemonitor_endpoints": 0}

        # A pod added now is scraped, but not before the debounce window has passed.
        added = time.time()
        api.create(pod("db", "127.0.0.3", 19202))
        wait_prom_query(prom, 'up{job="default/db", instance="default/db"}', lambda r: len(r) == 1)
        first = min(min(ts) for _, ts in samples(prom, 'up{job="default/db"}'))
        assert first >= added + DEBOUNCE_S - 1.5, first - added

        # An update moves the target, a deletion ends it.
        api.update(pod("db", "127.0.0.3", 19299))
        wait_prom_query(prom, 'up{job="default/db"}', lambda r: len(r) == 1 and r[0]["value"][1] == "0")
        api.delete("Pod", "web")
        wait_prom_query(prom, 'up{job="default/web"}', lambda r: r == [])

        # A watch that must list again (410) still sees what changed meanwhile: the vanished pod goes, the new one
        # comes.
        api.call("/compact")
        api.delete("Pod", "db", silent=True)
        api.create(pod("web", "127.0.0.2", 19201), silent=True)
        api.call("/cut-watches")
        wait_prom_query(prom, 'up{job="default/db"}', lambda r: r == [], timeout=60)
        wait_prom_query(prom, 'up{job="default/web"}', lambda r: r and r[0]["value"][1] == "1", timeout=60)
        assert "test-token" not in c.logs()
        assert stop(c) == 0


def test_from_a_kubeconfig_pods_go_through_port_forwarding_and_the_kubelet_through_the_node_proxy(
        fake_kube_api, start_collector, prom):
    api = fake_kube_api(objects=[pod("web", "127.0.0.4", 19203)], kubelet_node="node-1")
    with node_exporters("127.0.0.4:19203"):
        c = out_of_cluster(start_collector, api, config(prom, kubelet_port=api.kubelet_port, out_of_cluster=True))
        c.wait_ready(timeout=60)
        wait_prom_query(prom, 'up{job="default/web", instance="default/web"}', lambda r: r and r[0]["value"][1] == "1")
        assert api.call("/streams", method="GET"), "no port-forwarding stream was opened"
        for job in ("kubelet", "cadvisor", "probes"):
            wait_prom_query(prom, f'up{{job="{job}", instance="node-1"}}', lambda r: r and r[0]["value"][1] == "1")
        assert api.requests("/api/v1/nodes/node-1/proxy/metrics/cadvisor")
        # The kubeconfig's token goes with the proxied scrapes, never into a log.
        assert "test-token" not in c.logs()
        assert stop(c) == 0


def test_service_monitors_and_static_jobs_select_targets(fake_kube_api, start_collector, prom):
    sm = {"kind": "ServiceMonitor", "apiVersion": "monitoring.coreos.com/v1",
          "metadata": {"name": "api", "namespace": "default"},
          "spec": {"selector": {"matchLabels": {"app": "api"}},
                   "endpoints": [{"port": "metrics", "basicAuth": {
                       "username": {"name": "creds", "key": "user"},
                       "password": {"name": "creds", "key": "password"}}}]}}
    secret = {"kind": "Secret", "apiVersion": "v1", "metadata": {"name": "creds", "namespace": "default"},
              "data": {"user": "dXNlcg==", "password": "czNjcjN0"}}
    svc = {"kind": "Service", "apiVersion": "v1",
           "metadata": {"name": "api", "namespace": "default", "labels": {"app": "api"}},
           "spec": {"ports": [{"name": "metrics", "port": 19204}]}}
    api_pod = pod("api-0", "127.0.0.5", 19204, labels={"app": "api"})
    api_pod["metadata"]["annotations"] = {}
    api_pod["spec"]["containers"] = [{"name": "main", "image": "img:1",
                                      "ports": [{"name": "metrics", "containerPort": 19204}]}]
    slice_ = {"kind": "EndpointSlice", "apiVersion": "discovery.k8s.io/v1",
              "metadata": {"name": "api-x1", "namespace": "default",
                           "labels": {"kubernetes.io/service-name": "api"}},
              "addressType": "IPv4",
              "endpoints": [{"addresses": ["127.0.0.5"], "conditions": {"ready": True}, "nodeName": "node-1",
                             "targetRef": {"kind": "Pod", "name": "api-0", "namespace": "default"}}],
              "ports": [{"name": "metrics", "port": 19204, "protocol": "TCP"}]}
    static = pod("tools", "127.0.0.6", 19205, labels={"role": "tools"})
    static["metadata"]["annotations"] = {}
    static["spec"]["containers"] = [{"name": "main", "image": "img:1",
                                     "ports": [{"name": "http", "containerPort": 19205}]}]
    api = fake_kube_api(objects=[sm, secret, svc, api_pod, slice_, static])
    extra = """    serviceMonitorsEnabled: true
    endpointsDiscoveryEnabled: true
jobs:
- name: tools
  selector:
    kubernetes:
      matchLabels:
        __meta_kubernetes_pod_label_role: tools
"""
    with node_exporters("127.0.0.5:19204", "127.0.0.6:19205"):
        c = out_of_cluster(start_collector, api, config(prom, extra=extra, out_of_cluster=True))
        c.wait_ready(timeout=60)
        # The ServiceMonitor's endpoint is a job of its own, named by namespace, name and endpoint index.
        wait_prom_query(prom, 'up{job="default/api/0", instance="default/api-0"}',
                        lambda r: r and r[0]["value"][1] == "1")
        wait_prom_query(prom, 'up{job="tools"}', lambda r: r and r[0]["value"][1] == "1")
        counts = wait_until(lambda: (lambda t: t if t.get("annotated") == 1 else None)(targets_active(c)),
                            what="targets-active")
        # The slice's address claimed the pod's port first; the pod itself adds no second target.
        assert counts == {"invalid": 0, "annotated": 1, "servicemonitor_pods": 0, "servicemonitor_endpoints": 1}
        assert "s3cr3t" not in c.logs()
        assert stop(c) == 0


@pytest.mark.parametrize("case", ["no node name", "endpoints without service monitors", "old server"])
def test_start_up_failures_name_their_cause(fake_kube_api, start_collector, case, tmp_path):
    api = fake_kube_api()
    extra, env, want = "", {}, ""
    if case == "no node name":
        env = {"KUBERNETES_NODE_NAME": ""}
        want = "cannot resolve local kubernetes node name from env"
    elif case == "endpoints without service monitors":
        extra = "    endpointsDiscoveryEnabled: true\n"
        want = "service monitors must be enabled to use endpoint discovery"
    else:
        api.call("/version", {"gitVersion": "v1.20.2"})
        extra = "    serviceMonitorsEnabled: true\n    endpointsDiscoveryEnabled: true\n"
        want = "requesting endpoint slices but deployed version of kubernetes does not support it: 1.20.2"
    text = config("http://127.0.0.1:9", extra=extra, out_of_cluster=True)
    c = out_of_cluster(start_collector, api, text, env=env)
    assert c.proc.wait(timeout=60) == 1
    e = wait_for_log(c, "cannot start Collector")
    assert want in e["error"], e["error"]


def test_additional_pod_matching_unconditional_and_conditional_gatherers(fake_kube_api, start_collector, prom):
    """An entry without a rule watches its pods from the start; one with an activationRule only while a pod of this
    node matches the rule: its pods' targets come with the first such pod and go with the last."""
    extra_pod = pod("extra", "127.0.0.7", 19206, labels={"app": "extra", "extra": "yes"}, node="node-2")
    cond_pod = pod("cond", "127.0.0.8", 19207, labels={"app": "cond", "cond": "yes"}, node="node-3")
    api = fake_kube_api(objects=[extra_pod, cond_pod])
    extra = """    additionalPodMatching:
    - labelSelector: extra=yes
    - fieldSelector: spec.nodeName=node-3
      labelSelector: cond=yes
      activationRule:
        podLabelSelector: app in (trigger)
"""
    with node_exporters("127.0.0.7:19206", "127.0.0.8:19207", "127.0.0.9:19208"):
        c = out_of_cluster(start_collector, api, config(prom, extra=extra, out_of_cluster=True))
        c.wait_ready(timeout=60)
        wait_prom_query(prom, 'up{job="default/extra", instance="default/extra"}',
                        lambda r: r and r[0]["value"][1] == "1")
        # The unconditional entry lists across the cluster with its own selector only.
        assert any(r["query"].get("labelSelector") == "extra=yes" and "fieldSelector" not in r["query"]
                   for r in api.requests("/api/v1/pods"))
        # No pod of node-1 matches the rule yet: the conditional entry's pods are neither listed nor scraped.
        time.sleep(DEBOUNCE_S + 2)
        assert not [r for r in api.requests("/api/v1/pods") if r["query"].get("labelSelector") == "cond=yes"]
        assert prom_query(prom, 'up{job="default/cond"}') == []

        # A matching pod of this node starts the conditional gatherer.
        api.create(pod("trigger", "127.0.0.9", 19208, labels={"app": "trigger"}))
        wait_prom_query(prom, 'up{job="default/cond", instance="default/cond"}',
                        lambda r: r and r[0]["value"][1] == "1", timeout=60)
        cond_lists = [r for r in api.requests("/api/v1/pods") if r["query"].get("labelSelector") == "cond=yes"]
        assert cond_lists and all(r["query"].get("fieldSelector") == "spec.nodeName=node-3" for r in cond_lists)
        assert wait_until(lambda: "found matching Pod for conditional gatherer" in c.logs(), what="activation log")

        # When no pod matches any more the gatherer stops and its pods' targets go; the others stay.
        api.delete("Pod", "trigger")
        wait_prom_query(prom, 'up{job="default/cond"}', lambda r: r == [], timeout=60)
        wait_prom_query(prom, 'up{job="default/trigger"}', lambda r: r == [], timeout=60)
        assert prom_query(prom, 'up{job="default/extra"}')

        # A new match starts it again.
        api.create(pod("trigger", "127.0.0.9", 19208, labels={"app": "trigger"}))
        wait_prom_query(prom, 'up{job="default/cond"}', lambda r: r and r[0]["value"][1] == "1", timeout=60)
        assert stop(c) == 0
