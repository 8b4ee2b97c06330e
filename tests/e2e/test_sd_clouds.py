"""EC2, Lightsail, GCE and Azure discovery: scrape jobs against fakes that check what each cloud checks (SigV4
signatures, the service-account JWT's RSA signature, bearer tokens), whose instances are loopback targets."""
import hashlib
import hmac
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import threading
import time
import urllib.parse

import pytest
import requests
import yaml

from conftest import free_port, start_prometheus
from test_remote_write import config, query, wait_query

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")

NODE_DIR = pathlib.Path(__file__).parent / "node"
ACCESS_KEY, SECRET_KEY = "AKIDE2E", "e2e/secret+key"


@pytest.fixture
def prom(tmp_path):
    proc, url = start_prometheus(tmp_path)
    yield url
    proc.terminate()
    proc.wait(timeout=20)


def serve(handler_class):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def quote(s):
    return urllib.parse.quote(s, safe="-_.~")


def sigv4_problem(method, target, headers, body, secrets):
    """Recomputes an AWS Signature Version 4 from the request as received; None when it holds."""
    auth = headers.get("Authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "no signature"
    fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    key_id, date, region, service, term = fields["Credential"].split("/")
    if key_id not in secrets or term != "aws4_request":
        return f"unknown key {key_id}"
    signed = fields["SignedHeaders"].split(";")
    if "host" not in signed or "x-amz-date" not in signed:
        return "host or date not signed"
    path, _, raw_query = target.partition("?")
    canon_path = "/".join(quote(urllib.parse.unquote(seg)) for seg in path.split("/")) or "/"
    pairs = sorted((quote(urllib.parse.unquote(k)), quote(urllib.parse.unquote(v)))
                   for k, _, v in (p.partition("=") for p in raw_query.split("&") if p))
    canon_query = "&".join(f"{k}={v}" for k, v in pairs)
    canon_headers = "".join(f"{h}:{' '.join((headers.get(h) or '').split())}\n" for h in signed)
    canonical = "\n".join([method, canon_path, canon_query, canon_headers, ";".join(signed),
                           hashlib.sha256(body).hexdigest()])
    amz_date = headers.get("X-Amz-Date", "")
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, f"{date}/{region}/{service}/aws4_request",
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + secrets[key_id]).encode()
    for part in (date, region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    want = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    return None if hmac.compare_digest(want, fields.get("Signature", "")) else "signature mismatch"


class Target(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"cloud_probe_value 1\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class Fake(http.server.BaseHTTPRequestHandler):
    """The clouds' APIs on one port, told apart by path and headers. Class state is the test's control."""
    instances = [{"id": "i-1", "name": "web"}]
    fail = False
    calls = {}
    problems = []
    filters = []
    rsa = None  # (n, e) of the GCE service account's key
    tokens = set()

    def reply(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def count(self, what):
        Fake.calls[what] = Fake.calls.get(what, 0) + 1

    def log_message(self, *_):
        pass

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def bearer_ok(self):
        if self.headers.get("Authorization", "").removeprefix("Bearer ") in Fake.tokens:
            return True
        Fake.problems.append(f"no valid bearer token on {self.path}")
        self.reply(401, '{"error":"unauthorized"}')
        return False

    def do_POST(self):
        body = self.body()
        if self.path == "/":
            return self.aws(body)
        if self.path == "/token":
            return self.gce_token(body)
        if self.path.startswith("/login/tenant-1/oauth2/token"):
            form = urllib.parse.parse_qs(body.decode())
            if form.get("client_secret") != ["azure-secret"] or form.get("grant_type") != ["client_credentials"]:
                Fake.problems.append("bad azure token request")
                return self.reply(401, '{"error":"invalid_client"}')
            self.count("azure_token")
            Fake.tokens.add("azure-token")
            return self.reply(200, json.dumps({"token_type": "Bearer", "access_token": "azure-token",
                                               "expires_in": "3599", "expires_on": "4070908800"}))
        self.reply(404, "{}")

    def aws(self, body):
        problem = sigv4_problem("POST", self.path, self.headers, body, {ACCESS_KEY: SECRET_KEY})
        if problem:
            Fake.problems.append(problem)
            return self.reply(401, "<Response><Errors><Error><Code>AuthFailure</Code><Message>" + problem +
                              "</Message></Error></Errors><RequestID>r</RequestID></Response>", "text/xml")
        if self.headers.get("X-Amz-Target") == "Lightsail_20161128.GetInstances":
            self.count("lightsail")
            return self.reply(200, json.dumps({"instances": [{
                "name": "ls-1", "location": {"availabilityZone": "us-east-1a"}, "blueprintId": "ubuntu_22_04",
                "bundleId": "nano_3_0", "state": {"name": "running"}, "supportCode": "123/i-0ls",
                "privateIpAddress": "127.0.0.1", "tags": [{"key": "env", "value": "prod"}]}]}),
                "application/x-amz-json-1.1")
        form = urllib.parse.parse_qs(body.decode())
        action = form.get("Action", [""])[0]
        if action == "DescribeAvailabilityZones":
            return self.reply(200, '<DescribeAvailabilityZonesResponse><availabilityZoneInfo><item><zoneName>'
                              'us-east-1a</zoneName><zoneId>use1-az4</zoneId></item></availabilityZoneInfo>'
                              '</DescribeAvailabilityZonesResponse>', "text/xml")
        if action != "DescribeInstances":
            return self.reply(400, "<Response><Errors><Error><Code>InvalidAction</Code></Error></Errors></Response>")
        self.count("ec2")
        if Fake.fail:
            return self.reply(503, "<Response><Errors><Error><Code>Unavailable</Code><Message>down</Message>"
                              "</Error></Errors></Response>", "text/xml")
        Fake.filters = sorted((k, v[0]) for k, v in form.items() if k.startswith("Filter."))
        # One instance a page, so that every refresh pages through NextToken.
        index = int(form.get("NextToken", ["0"])[0])
        items = ""
        if index < len(Fake.instances):
            i = Fake.instances[index]
            items = (f"<item><ownerId>123456789012</ownerId><instancesSet><item><instanceId>{i['id']}</instanceId>"
                     "<imageId>ami-1</imageId><instanceState><name>running</name></instanceState>"
                     "<instanceType>t3.micro</instanceType><placement><availabilityZone>us-east-1a"
                     "</availabilityZone></placement><privateIpAddress>127.0.0.1</privateIpAddress>"
                     f"<tagSet><item><key>Name</key><value>{i['name']}</value></item></tagSet></item>"
                     "</instancesSet></item>")
        token = f"<nextToken>{index + 1}</nextToken>" if index + 1 < len(Fake.instances) else ""
        self.reply(200, '<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">'
                   f"<reservationSet>{items}</reservationSet>{token}</DescribeInstancesResponse>", "text/xml")

    def gce_token(self, body):
        form = urllib.parse.parse_qs(body.decode())
        jwt = form.get("assertion", [""])[0]
        problem = jwt_problem(jwt, Fake.rsa, f"http://{self.headers['Host']}/token")
        if form.get("grant_type") != ["urn:ietf:params:oauth:grant-type:jwt-bearer"] or problem:
            Fake.problems.append(f"gce token: {problem}")
            return self.reply(400, '{"error":"invalid_grant"}')
        self.count("gce_token")
        Fake.tokens.add("gce-token")
        self.reply(200, '{"access_token":"gce-token","token_type":"Bearer","expires_in":3599}')

    def do_GET(self):
        path, _, raw_query = self.path.partition("?")
        q = urllib.parse.parse_qs(raw_query)
        if path == "/compute/v1/projects/proj/zones/zone-a/instances":
            if not self.bearer_ok():
                return
            self.count("gce")
            if q.get("filter") != ['labels.env = "prod"']:
                Fake.problems.append(f"gce filter {q.get('filter')}")
            return self.reply(200, json.dumps({"items": [{
                "id": "1234567890", "name": "vm-1", "zone": "zone-a", "status": "RUNNING", "machineType": "e2",
                "networkInterfaces": [{"name": "nic0", "networkIP": "127.0.0.1", "network": "default"}],
                "labels": {"env": "prod"}}]}))
        if path.startswith("/subscriptions/"):
            if not self.bearer_ok():
                return
            self.count("azure")
            if q.get("api-version") != ["2018-10-01"]:
                Fake.problems.append(f"azure api-version on {path}")
            if path.endswith("/virtualMachines"):
                return self.reply(200, json.dumps({"value": [{
                    "id": "/subscriptions/S/resourceGroups/RG1/providers/Microsoft.Compute/virtualMachines/vm1",
                    "name": "vm1", "type": "Microsoft.Compute/virtualMachines", "location": "westeurope",
                    "tags": {"env": "prod"},
                    "properties": {"hardwareProfile": {"vmSize": "B1s"}, "storageProfile": {"osDisk": {"osType": "Linux"}},
                                   "osProfile": {"computerName": "vm1"},
                                   "networkProfile": {"networkInterfaces": [{
                                       "id": "/subscriptions/S/resourceGroups/RG1/providers/Microsoft.Network/"
                                             "networkInterfaces/nic1"}]}}}]}))
            if path.endswith("/virtualMachineScaleSets"):
                return self.reply(200, '{"value":[]}')
            if path.endswith("/networkInterfaces/nic1"):
                return self.reply(200, json.dumps({"properties": {"primary": True, "ipConfigurations": [
                    {"properties": {"privateIPAddress": "127.0.0.1"}}]}}))
        self.reply(404, '{"error":{"code":"NotFound","message":"no"}}')


def b64url_decode(s):
    import base64
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def jwt_problem(jwt, rsa, audience):
    """Checks an RS256 JWT as Google's token endpoint does: the PKCS #1 v1.5 signature, then the claims."""
    try:
        head, claims, sig = jwt.split(".")
    except ValueError:
        return "not a JWT"
    n, e = rsa
    k = (n.bit_length() + 7) // 8
    em = pow(int.from_bytes(b64url_decode(sig), "big"), e, n).to_bytes(k, "big")
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + \
        hashlib.sha256(f"{head}.{claims}".encode()).digest()
    if em != b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info)) + b"\x00" + digest_info:
        return "bad signature"
    header, body = json.loads(b64url_decode(head)), json.loads(b64url_decode(claims))
    if header.get("alg") != "RS256" or body.get("aud") != audience or \
            body.get("scope") != "https://www.googleapis.com/auth/compute.readonly" or \
            body.get("iss") != "sd@proj.iam.gserviceaccount.com" or body["exp"] - body["iat"] != 3600:
        return f"bad claims {header} {body}"
    return None


@pytest.fixture
def clouds(tmp_path):
    Fake.instances = [{"id": "i-1", "name": "web"}]
    Fake.fail, Fake.calls, Fake.problems, Fake.filters, Fake.tokens = False, {}, [], [], set()
    key = tmp_path / "sa.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", str(key)], check=True, capture_output=True)
    modulus = subprocess.run(["openssl", "rsa", "-in", str(key), "-noout", "-modulus"], check=True,
                             capture_output=True, text=True).stdout.strip().split("=", 1)[1]
    Fake.rsa = (int(modulus, 16), 65537)
    fake, target = serve(Fake), serve(Target)
    base = f"http://127.0.0.1:{fake.server_port}"
    (tmp_path / "sa.json").write_text(json.dumps({
        "type": "service_account", "client_email": "sd@proj.iam.gserviceaccount.com", "private_key_id": "k1",
        "private_key": key.read_text(), "token_uri": f"{base}/token"}))
    (tmp_path / "azure.json").write_text(json.dumps({
        "name": "e2e", "resourceManagerEndpoint": f"{base}/", "activeDirectoryEndpoint": f"{base}/login/"}))
    env = {"GOOGLE_APPLICATION_CREDENTIALS": str(tmp_path / "sa.json"), "GCE_COMPUTE_ENDPOINT": base,
           "AZURE_ENVIRONMENT_FILEPATH": str(tmp_path / "azure.json"),
           "AWS_EC2_METADATA_DISABLED": "true"}
    yield {"base": base, "port": target.server_port, "env": env}
    fake.shutdown()
    target.shutdown()


def jobs(c):
    aws = {"region": "us-east-1", "endpoint": c["base"], "access_key": ACCESS_KEY, "secret_key": SECRET_KEY,
           "port": c["port"], "refresh_interval": "1s"}
    timing = {"scrape_interval": "1s", "scrape_timeout": "1s"}

    def keep(*pairs):
        return [{"source_labels": [src], "target_label": dst} for src, dst in pairs]
    return [
        {"job_name": "ec2", **timing,
         "ec2_sd_configs": [{**aws, "filters": [{"name": "tag:Env", "values": ["prod", "a b"]}]}],
         "relabel_configs": keep(("__meta_ec2_instance_id", "instance_id"), ("__meta_ec2_tag_Name", "name"),
                                 ("__meta_ec2_availability_zone_id", "az_id"))},
        {"job_name": "lightsail", **timing, "lightsail_sd_configs": [aws],
         "relabel_configs": keep(("__meta_lightsail_instance_name", "name"), ("__meta_lightsail_tag_env", "env"))},
        {"job_name": "gce", **timing,
         "gce_sd_configs": [{"project": "proj", "zone": "zone-a", "filter": 'labels.env = "prod"',
                             "port": c["port"], "refresh_interval": "1s"}],
         "relabel_configs": keep(("__meta_gce_instance_name", "name"), ("__meta_gce_label_env", "env"))},
        {"job_name": "azure", **timing,
         "azure_sd_configs": [{"environment": "AzureStackCloud", "subscription_id": "S", "tenant_id": "tenant-1",
                               "client_id": "app", "client_secret": "azure-secret", "port": c["port"],
                               "refresh_interval": "1s"}],
         "relabel_configs": keep(("__meta_azure_machine_name", "name"),
                                 ("__meta_azure_machine_resource_group", "rg"),
                                 ("__meta_azure_machine_tag_env", "env"))},
    ]


def indented(js):
    return "\n".join("      " + line for line in yaml.safe_dump(js, sort_keys=False).splitlines())


def up(prom, selector):
    return wait_query(prom, f"up{{{selector}}}", lambda r: len(r) == 1 and r[0]["value"][1] == "1")


def test_cloud_jobs_discover_and_scrape_their_instances(start_collector, prom, clouds):
    c = start_collector(config(prom, indented(jobs(clouds))), env=clouds["env"])
    c.wait_ready()
    up(prom, 'job="ec2",instance_id="i-1",name="web",az_id="use1-az4"')
    up(prom, 'job="lightsail",name="ls-1",env="prod"')
    up(prom, 'job="gce",name="vm-1",env="prod"')
    up(prom, 'job="azure",name="vm1",rg="rg1",env="prod"')
    assert Fake.filters == [("Filter.1.Name", "tag:Env"), ("Filter.1.Value.1", "prod"), ("Filter.1.Value.2", "a b")]

    # A new instance at the source becomes a target; its page is reached through NextToken.
    Fake.instances = [{"id": "i-1", "name": "web"}, {"id": "i-2", "name": "api"}]
    up(prom, 'job="ec2",instance_id="i-2",name="api"')

    # A failing source keeps its targets: they are still scraped while every refresh fails.
    Fake.fail = True
    failed_from = Fake.calls.get("ec2", 0)
    deadline = time.time() + 20
    while Fake.calls.get("ec2", 0) < failed_from + 3 and time.time() < deadline:
        time.sleep(0.2)
    assert Fake.calls.get("ec2", 0) >= failed_from + 3
    time.sleep(2)
    fresh = query(prom, 'time() - timestamp(up{job="ec2",instance_id="i-2"}) < 2')
    assert len(fresh) == 1, fresh
    assert "Unable to refresh target groups" in c.logs()
    own = requests.get(c.url + "/metrics", timeout=5).text
    failures = [line for line in own.splitlines()
                if line.startswith("prometheus_sd_refresh_failures_total") and 'mechanism="ec2"' in line]
    assert failures and float(failures[0].split()[-1]) >= 3, failures
    assert "could not describe instances: Unavailable: down" in c.logs()

    assert Fake.problems == [], Fake.problems
    assert Fake.calls.get("gce_token") == 1  # the token is reused
    for secret in (SECRET_KEY, "azure-secret", "PRIVATE KEY", "gce-token", "azure-token"):
        assert secret not in c.logs()


@pytest.mark.skipif(not (NODE_DIR / "node_modules" / "@aws-sdk" / "client-ec2").exists() or not shutil.which("node"),
                    reason="needs the npm peers (tests/e2e/node)")
def test_the_fake_ec2_checks_signatures_as_aws_does(clouds):
    """The AWS SDK's own client passes the fake's signature check, and fails it with another secret."""
    Fake.instances = [{"id": "i-1", "name": "web"}, {"id": "i-2", "name": "api"}]

    def describe(secret):
        env = dict(os.environ, E2E_ACCESS_KEY=ACCESS_KEY, E2E_SECRET_KEY=secret)
        out = subprocess.run(["node", str(NODE_DIR / "ec2_client.js"), clouds["base"], "us-east-1"], env=env,
                             capture_output=True, text=True, timeout=60, check=True)
        return json.loads(out.stdout.strip().splitlines()[-1])

    assert describe(SECRET_KEY) == {"ids": ["i-1", "i-2"]}
    assert Fake.filters == [("Filter.1.Name", "tag:Env"), ("Filter.1.Value.1", "prod"), ("Filter.1.Value.2", "a b")]
    assert Fake.problems == []
    refused = describe("wrong")
    assert refused["error"] == "AuthFailure", refused
    assert Fake.problems == ["signature mismatch"]


BAD = [
    ("ec2 filter without values", {"ec2_sd_configs": [{"region": "r", "filters": [{"name": "a", "values": []}]}]},
     "EC2 SD configuration filter values cannot be empty"),
    ("gce without a project", {"gce_sd_configs": [{"zone": "z"}]}, "GCE SD configuration requires a project"),
    ("gce without a zone", {"gce_sd_configs": [{"project": "p"}]}, "GCE SD configuration requires a zone"),
    ("azure without a subscription", {"azure_sd_configs": [{"tenant_id": "t"}]},
     "azure SD configuration requires a subscription_id"),
    ("azure OAuth without a secret", {"azure_sd_configs": [{"subscription_id": "s", "tenant_id": "t",
                                                            "client_id": "c"}]},
     "azure SD configuration requires a client_secret"),
    ("azure unknown method", {"azure_sd_configs": [{"subscription_id": "s", "authentication_method": "Cert"}]},
     'unknown authentication_type "Cert"'),
    ("lightsail unknown key", {"lightsail_sd_configs": [{"region": "r", "filters": []}]}, "filters"),
]
GOOD = {"ec2_sd_configs": [{"region": "us-east-1", "access_key": "a", "secret_key": "s"}],
        "lightsail_sd_configs": [{"region": "us-east-1"}],
        "gce_sd_configs": [{"project": "p", "zone": "z"}],
        "azure_sd_configs": [{"subscription_id": "s", "authentication_method": "ManagedIdentity"}]}


@pytest.mark.parametrize("name,sd,message", BAD, ids=[b[0] for b in BAD])
def test_bad_keys_fail_the_load_as_promtool_says(binary, tmp_path, name, sd, message):
    job = {"job_name": "bad", **sd}
    cfg = tmp_path / "c.yaml"
    cfg.write_text(config("http://127.0.0.1:9", indented([job])).replace("{port}", str(free_port())))
    r = subprocess.run([str(binary), "-f", str(cfg)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1, r
    # The log line is JSON: quotes in the message come escaped.
    assert json.dumps(message)[1:-1] in r.stdout + r.stderr, r.stdout + r.stderr
    if shutil.which("promtool"):
        doc = tmp_path / "prom.yaml"
        doc.write_text(yaml.safe_dump({"scrape_configs": [job]}))
        checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
        assert checked.returncode != 0, checked.stdout
        assert message in checked.stdout + checked.stderr


def test_good_entries_load_as_promtool_says(start_collector, prom, tmp_path):
    job = {"job_name": "good", **GOOD}
    c = start_collector(config(prom, indented([job])), env={"AWS_EC2_METADATA_DISABLED": "true"})
    c.wait_ready()
    if shutil.which("promtool"):
        doc = tmp_path / "prom.yaml"
        doc.write_text(yaml.safe_dump({"scrape_configs": [job]}))
        checked = subprocess.run(["promtool", "check", "config", str(doc)], capture_output=True, text=True)
        assert checked.returncode == 0, checked.stdout + checked.stderr
