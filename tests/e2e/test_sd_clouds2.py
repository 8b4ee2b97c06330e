"""Cloud and vendor service discovery (OpenStack, DigitalOcean, Hetzner, Linode, Vultr, Scaleway, IONOS, OVHcloud,
Triton, Uyuni) from the binary, against fakes of their APIs that list loopback /metrics targets.

The APIs that live at fixed hosts are reached the way a user behind a proxy would reach them: `proxy_url` names a
loopback CONNECT proxy that answers for every host itself, over TLS with a test certificate that `tls_config`
trusts."""
import hashlib
import http.server
import json
import re
import shutil
import ssl
import subprocess
import threading
import time

import pytest
import yaml

from conftest import start_prometheus
from test_remote_write import config, query, wait_query

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")

PROXIED_HOSTS = ["api.digitalocean.com", "api.hetzner.cloud", "api.vultr.com", "api.ionos.com"]


class State:
    """What the fakes answer; the test changes it while the collector runs."""

    def __init__(self):
        self.port = 0  # the plain server's port, which is also every /metrics target's
        self.droplet_name = "web-1"
        self.vultr_fails = False
        self.bad_auth = []  # requests whose credentials were wrong


STATE = State()


def _ovh_signature(secret, consumer, method, url, body, ts):
    return "$1$" + hashlib.sha1(f"{secret}+{consumer}+{method}+{url}+{body}+{ts}".encode()).hexdigest()


def _xmlrpc(value):
    return f'<?xml version="1.0"?><methodResponse><params><param>{value}</param></params></methodResponse>'


def _struct(**members):
    """Scalars are typed texts ("<int>1</int>"); arrays come from _array, already values."""
    out = "".join(f"<member><name>{k}</name>{v if v.startswith('<value>') else f'<value>{v}</value>'}</member>"
                  for k, v in members.items())
    return f"<value><struct>{out}</struct></value>"


def _array(*values):
    return f"<value><array><data>{''.join(values)}</data></array></value>"


class _API(http.server.BaseHTTPRequestHandler):
    """Every fake API, told apart by path; and the /metrics target."""
    protocol_version = "HTTP/1.1"

    def _send(self, status, body, ctype="application/json", headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def _json(self, obj, status=200, headers=()):
        self._send(status, json.dumps(obj), headers=headers)

    def _bearer(self, token):
        if self.headers.get("Authorization") != f"Bearer {token}":
            STATE.bad_auth.append(self.path)
            self._json({"error": "unauthorized"}, 401)
            return False
        return True

    def log_message(self, *_):
        pass

    def do_GET(self):
        path, _, q = self.path.partition("?")
        p = STATE.port
        if path == "/metrics":
            return self._send(200, "clouds2_probe 1\n", "text/plain; version=0.0.4")
        # DigitalOcean, over the proxy
        if path == "/v2/droplets" and self._bearer("do-token"):
            return self._json({"droplets": [{"id": 1, "name": STATE.droplet_name, "status": "active",
                                             "networks": {"v4": [{"ip_address": "127.0.0.1", "type": "public"}]}}],
                               "links": {}})
        # Hetzner Cloud, over the proxy
        if path == "/v1/servers" and self._bearer("hcloud-token"):
            return self._json({"servers": [{"id": 42, "name": "hz-1", "status": "running",
                                            "public_net": {"ipv4": {"ip": "127.0.0.1"}, "ipv6": None},
                                            "labels": {"team": "sre"}}],
                               "meta": {"pagination": {"next_page": None}}})
        if path == "/v1/networks" and self._bearer("hcloud-token"):
            return self._json({"networks": [], "meta": {"pagination": {"next_page": None}}})
        # Vultr, over the proxy
        if path == "/v2/instances" and self._bearer("vultr-key"):
            if STATE.vultr_fails:
                return self._json({"error": "down"}, 500)
            return self._json({"instances": [{"id": "v1", "label": "vu-1", "main_ip": "127.0.0.1"}],
                               "meta": {"links": {"next": ""}}})
        # IONOS, over the proxy
        if path == "/cloudapi/v6/datacenters/dc1/servers" and self._bearer("ionos-token"):
            return self._json({"id": "dc1/servers", "items": [
                {"id": "s1", "metadata": {"state": "AVAILABLE"}, "properties": {"name": "io-1"},
                 "entities": {"nics": {"items": [{"properties": {"ips": ["127.0.0.1"]}}]}}}]})
        # OpenStack Nova
        if path.startswith("/compute/"):
            if self.headers.get("X-Auth-Token") != "os-token":
                STATE.bad_auth.append(self.path)
                return self._json({"error": "unauthorized"}, 401)
            if path == "/compute/os-floating-ips":
                return self._json({"floating_ips": []})
            if path == "/compute/servers/detail":
                return self._json({"servers": [{"id": "s1", "name": "os-1", "status": "ACTIVE",
                                                "metadata": {"role": "web"},
                                                "addresses": {"private": [{"addr": "127.0.0.1"}]}}]})
        # Linode
        if path.startswith("/v4/") and self._bearer("linode-token"):
            empty = {"data": [], "page": 1, "pages": 1}
            if path == "/v4/linode/instances":
                return self._json({"data": [{"id": 7, "label": "li-1", "ipv4": ["127.0.0.1"], "backups": {},
                                             "specs": {"memory": 1024}}], "page": 1, "pages": 1})
            if path == "/v4/networking/ips":
                return self._json({"data": [{"address": "127.0.0.1", "public": True}], "page": 1, "pages": 1})
            return self._json(empty)
        # Scaleway
        if path == "/instance/v1/zones/fr-par-1/servers":
            if self.headers.get("X-Auth-Token") != "11111111-2222-3333-4444-555555555555":
                STATE.bad_auth.append(self.path)
                return self._json({"message": "denied"}, 401)
            return self._json({"servers": [{"id": "sc1", "name": "scw-1", "zone": "fr-par-1",
                                            "private_ip": "127.0.0.1"}], "total_count": 1})
        # OVHcloud
        if path == "/auth/time":
            return self._send(200, str(int(time.time())))
        if path.startswith("/vps"):
            ts = self.headers.get("X-Ovh-Timestamp", "0")
            want = _ovh_signature("ovh-secret", "ovh-consumer", "GET", f"http://127.0.0.1:{p}{self.path}", "", ts)
            if self.headers.get("X-Ovh-Signature") != want:
                STATE.bad_auth.append(self.path)
                return self._json({"message": "Invalid signature"}, 400)
            if path == "/vps":
                return self._json(["vps-1.example"])
            if path == "/vps/vps-1.example":
                return self._json({"name": "vps-1.example", "state": "running", "model": {"datacenter": []}})
            if path == "/vps/vps-1.example/ips":
                return self._json(["127.0.0.1/32", "2001:db8::1/64"])
        self._json({"error": "not found"}, 404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        p = STATE.port
        if self.path == "/identity/v3/auth/tokens":
            req = json.loads(body)
            user = req["auth"]["identity"]["password"]["user"]
            if user != {"name": "admin", "password": "os-password", "domain": {"name": "Default"}}:
                STATE.bad_auth.append(self.path)
                return self._json({"error": {"code": 401}}, 401)
            catalog = [{"type": "compute", "endpoints": [
                {"interface": "public", "region": "RegionOne", "url": f"http://127.0.0.1:{p}/compute"}]}]
            return self._json({"token": {"catalog": catalog}}, 201, headers=[("X-Subject-Token", "os-token")])
        if self.path == "/rpc/api":
            method = re.search(r"<methodName>(.*?)</methodName>", body).group(1)
            if method == "auth.login":
                if "<string>uyuni-password</string>" not in body:
                    STATE.bad_auth.append(method)
                    return self._send(500, "denied", "text/plain")
                return self._send(200, _xmlrpc("<value><string>uy-token</string></value>"), "text/xml")
            if "<string>uy-token</string>" not in body:
                return self._send(500, "no session", "text/plain")
            if method == "system.listSystemGroupsForSystemsWithEntitlement":
                groups = _array(_struct(name="<string>g1</string>"))
                return self._send(200, _xmlrpc(_array(_struct(id="<int>1</int>", system_groups=groups))), "text/xml")
            if method == "system.monitoring.listEndpoints":
                ep = _struct(system_id="<int>1</int>", endpoint_name="<string>node</string>", port=f"<int>{p}</int>",
                             path="<string>/metrics</string>", module="<string></string>",
                             exporter_name="<string>node_exporter</string>", tls_enabled="<boolean>0</boolean>")
                return self._send(200, _xmlrpc(_array(ep)), "text/xml")
            if method == "system.getNetworkForSystems":
                net = _struct(system_id="<int>1</int>", hostname="<string>127.0.0.1</string>",
                              primary_fqdn="<string>uy-1.example</string>", ip="<string>127.0.0.1</string>")
                return self._send(200, _xmlrpc(_array(net)), "text/xml")
        self._json({"error": "not found"}, 404)


class _Proxy(http.server.BaseHTTPRequestHandler):
    """A CONNECT proxy that answers every tunnel itself, over TLS, with the fake APIs."""
    tls = None

    def do_CONNECT(self):
        host = self.path.split(":")[0]
        if host not in PROXIED_HOSTS:
            self.send_error(403)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        try:
            conn = _Proxy.tls.wrap_socket(self.connection, server_side=True)
            _API(conn, self.client_address, self.server)
        except (ssl.SSLError, OSError):
            pass
        self.close_connection = True

    def log_message(self, *_):
        pass


class _Triton(_API):
    """The Triton discovery endpoint (HTTPS only) and, on the same port, the containers' /metrics."""

    def do_GET(self):
        if self.path.startswith("/v1/discover"):
            # "127.0" + "." + dns_suffix "0.1" names the loopback target.
            return self._json({"containers": [{"vm_uuid": "127.0", "vm_alias": "tr-1", "vm_brand": "lx",
                                               "server_uuid": "cn1", "groups": ["web"]}]})
        super().do_GET()


class _Quiet(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is no finding here


def _serve(handler, tls=None):
    server = _Quiet(("127.0.0.1", 0), handler)
    if tls:
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def _certificate(tmp_path, name, *sans):
    cert, key = tmp_path / f"{name}.pem", tmp_path / f"{name}-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
                    "-addext", "subjectAltName=" + ",".join(sans), "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return cert, ctx


@pytest.fixture
def prom(tmp_path):
    proc, url = start_prometheus(tmp_path)
    yield url
    proc.terminate()
    proc.wait(timeout=20)


@pytest.fixture
def fakes(tmp_path):
    global STATE
    STATE = State()
    api = _serve(_API)
    STATE.port = api.server_port
    proxy_cert, _Proxy.tls = _certificate(tmp_path, "clouds", *[f"DNS:{h}" for h in PROXIED_HOSTS])
    proxy = _serve(_Proxy)
    triton_cert, triton_tls = _certificate(tmp_path, "triton", "IP:127.0.0.1")
    triton = _serve(_Triton, tls=triton_tls)
    yield {"port": api.server_port, "proxy": f"http://127.0.0.1:{proxy.server_port}", "proxy_ca": str(proxy_cert),
           "triton_port": triton.server_port, "triton_ca": str(triton_cert)}
    for s in (api, proxy, triton):
        s.shutdown()


def _jobs(f):
    port = f["port"]
    timing = {"scrape_interval": "1s", "scrape_timeout": "1s"}

    def found(meta):
        return [{"source_labels": [meta], "target_label": "found"}]

    via_proxy = {"proxy_url": f["proxy"], "tls_config": {"ca_file": f["proxy_ca"]}, "refresh_interval": "1s",
                 "port": port}
    return [
        {"job_name": "openstack", **timing, "relabel_configs": found("__meta_openstack_tag_role"),
         "openstack_sd_configs": [{"role": "instance", "region": "RegionOne", "port": port,
                                   "identity_endpoint": f"http://127.0.0.1:{port}/identity/v3/",
                                   "username": "admin", "password": "os-password", "domain_name": "Default",
                                   "refresh_interval": "1s"}]},
        {"job_name": "digitalocean", **timing, "relabel_configs": found("__meta_digitalocean_droplet_name"),
         "digitalocean_sd_configs": [{**via_proxy, "authorization": {"credentials": "do-token"}}]},
        {"job_name": "hetzner", **timing, "relabel_configs": found("__meta_hetzner_hcloud_label_team"),
         "hetzner_sd_configs": [{**via_proxy, "role": "hcloud", "authorization": {"credentials": "hcloud-token"}}]},
        {"job_name": "vultr", **timing, "relabel_configs": found("__meta_vultr_instance_label"),
         "vultr_sd_configs": [{**via_proxy, "authorization": {"credentials": "vultr-key"}}]},
        {"job_name": "ionos", **timing, "relabel_configs": found("__meta_ionos_server_name"),
         "ionos_sd_configs": [{**via_proxy, "datacenter_id": "dc1", "authorization": {"credentials": "ionos-token"}}]},
        {"job_name": "linode", **timing, "relabel_configs": found("__meta_linode_instance_label"),
         "linode_sd_configs": [{"port": port, "refresh_interval": "1s",
                                "authorization": {"credentials": "linode-token"}}]},
        {"job_name": "scaleway", **timing, "relabel_configs": found("__meta_scaleway_instance_name"),
         "scaleway_sd_configs": [{"role": "instance", "project_id": "cb334986-b054-4725-9d3a-40850fdc6015",
                                  "access_key": "SCWXXXXXXXXXXXXXXXXX",
                                  "secret_key": "11111111-2222-3333-4444-555555555555",
                                  "api_url": f"http://127.0.0.1:{port}", "port": port, "refresh_interval": "1s"}]},
        # Addresses come without a port: relabelling puts the target's on.
        {"job_name": "ovhcloud", **timing,
         "relabel_configs": found("__meta_ovhcloud_vps_name") + [
             {"source_labels": ["__meta_ovhcloud_vps_ipv4"], "target_label": "__address__",
              "replacement": f"$${{1}}:{port}"}],
         "ovhcloud_sd_configs": [{"endpoint": f"http://127.0.0.1:{port}", "application_key": "ovh-app",
                                  "application_secret": "ovh-secret", "consumer_key": "ovh-consumer",
                                  "service": "vps", "refresh_interval": "1s"}]},
        {"job_name": "triton", **timing, "scheme": "https", "tls_config": {"ca_file": f["triton_ca"]},
         "relabel_configs": found("__meta_triton_machine_alias"),
         "triton_sd_configs": [{"account": "acct", "dns_suffix": "0.1", "endpoint": "127.0.0.1",
                                "port": f["triton_port"], "refresh_interval": "1s",
                                "tls_config": {"ca_file": f["triton_ca"]}}]},
        {"job_name": "uyuni", **timing, "relabel_configs": found("__meta_uyuni_primary_fqdn"),
         "uyuni_sd_configs": [{"server": f"http://127.0.0.1:{port}", "username": "admin",
                               "password": "uyuni-password", "refresh_interval": "1s"}]},
    ]


def _indented(jobs):
    return "\n".join("      " + line for line in yaml.safe_dump(jobs, sort_keys=False).splitlines())


FOUND = {"openstack": "web", "digitalocean": "web-1", "hetzner": "sre", "vultr": "vu-1", "ionos": "io-1",
         "linode": "li-1", "scaleway": "scw-1", "ovhcloud": "vps-1.example", "triton": "tr-1",
         "uyuni": "uy-1.example"}

SECRETS = ["os-password", "do-token", "hcloud-token", "vultr-key", "ionos-token", "linode-token",
           "11111111-2222-3333-4444-555555555555", "ovh-secret", "ovh-consumer", "uyuni-password"]


def test_each_mechanism_finds_and_scrapes_its_targets(start_collector, prom, fakes):
    c = start_collector(config(prom, _indented(_jobs(fakes))), env={"LINODE_URL": f"http://127.0.0.1:{fakes['port']}"})
    c.wait_ready()
    for job, found in FOUND.items():
        try:
            series = wait_query(prom, f'clouds2_probe{{job="{job}"}}', lambda r: len(r) >= 1, timeout=60)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{c.logs()[-4000:]}") from None
        assert series[0]["metric"]["found"] == found, (job, series)
    assert not STATE.bad_auth, STATE.bad_auth

    # A change at the source changes the target.
    STATE.droplet_name = "web-2"
    wait_query(prom, 'clouds2_probe{job="digitalocean", found="web-2"}', lambda r: len(r) == 1, timeout=30)

    # A failing source keeps its targets: the scrapes go on.
    STATE.vultr_fails = True
    deadline = time.time() + 20
    while "vultr" not in c.logs() or "Unable to refresh target groups" not in c.logs():
        assert time.time() < deadline, c.logs()
        time.sleep(0.2)
    time.sleep(3)
    fresh = query(prom, 'time() - timestamp(clouds2_probe{job="vultr"})')
    assert fresh and float(fresh[0]["value"][1]) < 3, fresh

    for secret in SECRETS:
        assert secret not in c.logs(), secret


# Load errors of bad keys: the collector refuses them, and Debian's promtool agrees where it knows the mechanism.
BAD = [
    ({"hetzner_sd_configs": [{"port": 80}]}, "role missing (one of: robot, hcloud)"),
    ({"ionos_sd_configs": [{"port": 80}]}, "datacenter id can't be empty"),
    ({"scaleway_sd_configs": [{"role": "instance"}]}, "project_id is mandatory"),
    ({"ovhcloud_sd_configs": [{"application_key": "k", "application_secret": "s", "consumer_key": "c",
                               "service": "vm"}]}, "unknown service: vm"),
    ({"triton_sd_configs": [{"dns_suffix": "d", "endpoint": "e"}]}, "triton SD configuration requires an account"),
    ({"uyuni_sd_configs": [{"username": "u", "password": "p"}]}, "Uyuni SD configuration requires server host"),
    ({"openstack_sd_configs": [{"role": "instance"}]}, "openstack SD configuration requires a region"),
    ({"digitalocean_sd_configs": [{"portt": 80}]}, "field portt not found"),
]


@pytest.mark.parametrize("entry,message", BAD, ids=[next(iter(e)) for e, _ in BAD])
def test_bad_keys_are_refused(start_collector, tmp_path, entry, message):
    job = {"job_name": "bad", **entry}
    c = start_collector(config("http://127.0.0.1:1", _indented([job])))
    assert c.proc.wait(timeout=20) != 0
    assert message in c.logs(), c.logs()
    if shutil.which("promtool"):
        doc = tmp_path / "prometheus.yml"
        doc.write_text(yaml.safe_dump({"scrape_configs": [job]}))
        checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
        assert checked.returncode != 0
        assert message in checked.stdout + checked.stderr


def test_good_entries_pass_promtool(tmp_path, fakes):
    if not shutil.which("promtool"):
        pytest.skip("needs promtool")
    doc = tmp_path / "prometheus.yml"
    # Debian's build leaves linode_sd_configs out.
    jobs = [j for j in _jobs(fakes) if "linode_sd_configs" not in j]
    doc.write_text(yaml.safe_dump({"scrape_configs": jobs}, sort_keys=False))
    checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
