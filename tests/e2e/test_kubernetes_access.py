"""Kubernetes access at start-up: lazy in cluster, the local node read once outside it, and kubeconfigs that
cannot be used refused with their reason."""
import socket

from test_server import BASE, stop, wait_for_log

KUBECONFIG = """
apiVersion: v1
kind: Config
current-context: c
contexts:
- name: c
  context: {{cluster: c, user: u}}
clusters:
- name: c
  cluster: {{server: "https://127.0.0.1:{port}", insecure-skip-tls-verify: true}}
users:
- name: u
  user:
{user}
"""


def write_kubeconfig(tmp_path, port, user):
    path = tmp_path / "kubeconfig"
    path.write_text(KUBECONFIG.format(port=port, user=user))
    return str(path)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_in_cluster_access_is_lazy(start_collector):
    # No service-account mount here: nothing is read until a component asks, so the collector starts.
    c = start_collector(BASE, env={"KUBERNETES_NODE_NAME": "node-1", "KUBERNETES_SERVICE_HOST": ""})
    c.wait_ready()
    assert stop(c) == 0


def test_out_of_cluster_unreadable_node_is_logged_and_start_up_goes_on(start_collector, tmp_path):
    kubeconfig = write_kubeconfig(tmp_path, closed_port(), "    token: abc")
    c = start_collector(BASE + "kubernetes:\n  client:\n    outOfCluster: true\n",
                        env={"KUBERNETES_NODE_NAME": "node-1", "KUBECONFIG": kubeconfig})
    c.wait_ready(timeout=60)
    e = wait_for_log(c, "cannot get local node name")
    assert e["level"] == "info"
    assert "api/v1/nodes/node-1" in e["error"]
    assert "abc" not in c.logs()  # the token never reaches a log
    assert stop(c) == 0


def test_exec_plugin_is_refused_at_start(start_collector, tmp_path):
    user = "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: gke-gcloud-auth-plugin"
    kubeconfig = write_kubeconfig(tmp_path, closed_port(), user)
    c = start_collector(BASE + "kubernetes:\n  client:\n    outOfCluster: true\n",
                        env={"KUBERNETES_NODE_NAME": "node-1", "KUBECONFIG": kubeconfig})
    assert c.proc.wait(timeout=30) == 1
    e = wait_for_log(c, "cannot start Collector")
    assert e["error"].startswith(
        "failed to create kube config: error creating kube client config: user \"u\" uses the exec credential "
        "plugin \"gke-gcloud-auth-plugin\", which is not supported")
