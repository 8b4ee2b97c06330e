"""EC2 discovery whose credentials come from web identity, a container credentials endpoint, a profile's
credential_process and a profile's role chain: each job reaches a fake EC2 that checks the SigV4 signature with the
keys that source handed out."""
import json
import shutil
import urllib.parse

import pytest
import requests

from test_remote_write import config
from test_sd_clouds import Fake, Target, indented, prom, serve, sigv4_problem, up  # noqa: F401 (prom: a fixture)

pytestmark = pytest.mark.skipif(not shutil.which("prometheus"), reason="needs Debian's prometheus")

WEB_TOKEN, CONTAINER_AUTH = "e2e-web-identity-jwt", "e2e-container-auth"
# access key -> (secret, session token) of every key a source hands out.
KEYS = {
    "ASIAWEB": ("web-secret", "web-session"),
    "ASIACONTAINER": ("container-secret", "container-session"),
    "PROCKEY": ("process-secret", "process-session"),
    "BASEKEY": ("base-secret", ""),
    "ASIAROLE": ("role-secret", "role-session"),
}
SECRETS = [s for pair in KEYS.values() for s in pair if s] + [WEB_TOKEN, CONTAINER_AUTH]


def sts_answer(action, key):
    secret, token = KEYS[key]
    return (f'<{action}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><{action}Result><Credentials>'
            f"<AccessKeyId>{key}</AccessKeyId><SecretAccessKey>{secret}</SecretAccessKey>"
            f"<SessionToken>{token}</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
            f"</{action}Result></{action}Response>")


class AWS(Fake):
    """STS, the container credentials endpoint and EC2 on one port. Class state is the test's control."""
    problems = []
    signed_by = set()  # the access keys whose DescribeInstances calls passed the signature check

    def xml(self, status, body):
        self.reply(status, body, "text/xml")

    def fail(self, problem):
        AWS.problems.append(problem)
        self.xml(403, f"<Response><Errors><Error><Code>AuthFailure</Code><Message>{problem}</Message></Error>"
                   "</Errors></Response>")

    def do_GET(self):
        if self.path != "/container-creds":
            return self.reply(404, "{}")
        if self.headers.get("Authorization") != CONTAINER_AUTH:
            AWS.problems.append("container endpoint without its authorization token")
            return self.reply(401, '{"code":"Unauthorized"}')
        secret, token = KEYS["ASIACONTAINER"]
        self.reply(200, json.dumps({"AccessKeyId": "ASIACONTAINER", "SecretAccessKey": secret, "Token": token,
                                    "Expiration": "2099-01-01T00:00:00Z"}))

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode()).items()}
        action = form.get("Action", "")
        if action == "AssumeRoleWithWebIdentity":
            if "Authorization" in self.headers:
                AWS.problems.append("web identity call signed")
            if form.get("WebIdentityToken") != WEB_TOKEN or form.get("RoleArn") != "arn:aws:iam::1:role/web":
                return self.fail(f"bad web identity call {sorted(form)}")
            return self.xml(200, sts_answer(action, "ASIAWEB"))
        auth = self.headers.get("Authorization", "")
        key = auth.partition("Credential=")[2].partition("/")[0]
        problem = sigv4_problem("POST", self.path, self.headers, body, {k: s for k, (s, _) in KEYS.items()})
        if problem:
            return self.fail(f"{problem} by {key} for {action}")
        if (self.headers.get("X-Amz-Security-Token") or "") != KEYS[key][1]:
            return self.fail(f"wrong session token with {key}")
        if action == "AssumeRole":
            if key != "BASEKEY" or form.get("RoleArn") != "arn:aws:iam::1:role/chained":
                return self.fail(f"AssumeRole of {form.get('RoleArn')} by {key}")
            return self.xml(200, sts_answer(action, "ASIAROLE"))
        if key == "BASEKEY":
            return self.fail("EC2 called with the source profile's keys, not the role's")
        if action == "DescribeAvailabilityZones":
            return self.xml(200, "<DescribeAvailabilityZonesResponse><availabilityZoneInfo><item><zoneName>"
                              "us-east-1a</zoneName><zoneId>use1-az4</zoneId></item></availabilityZoneInfo>"
                              "</DescribeAvailabilityZonesResponse>")
        if action != "DescribeInstances":
            return self.fail(f"unexpected action {action}")
        AWS.signed_by.add(key)
        self.xml(200, '<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><reservationSet>'
                   "<item><ownerId>1</ownerId><instancesSet><item><instanceId>i-1</instanceId>"
                   "<instanceState><name>running</name></instanceState><placement><availabilityZone>us-east-1a"
                   "</availabilityZone></placement><privateIpAddress>127.0.0.1</privateIpAddress></item>"
                   "</instancesSet></item></reservationSet></DescribeInstancesResponse>")


def test_each_credential_source_signs_the_ec2_calls(start_collector, prom, tmp_path):
    AWS.problems, AWS.signed_by = [], set()
    aws, target = serve(AWS), serve(Target)
    base = f"http://127.0.0.1:{aws.server_port}"
    try:
        (tmp_path / "web-token").write_text(WEB_TOKEN + "\n")
        (tmp_path / "container-auth").write_text(CONTAINER_AUTH)
        process = tmp_path / "creds.sh"
        secret, token = KEYS["PROCKEY"]
        answer = json.dumps({"Version": 1, "AccessKeyId": "PROCKEY", "SecretAccessKey": secret, "SessionToken": token,
                             "Expiration": "2099-01-01T00:00:00Z"})
        process.write_text(f"#!/bin/sh\necho 'diagnostics that must not reach the log' >&2\necho '{answer}'\n")
        process.chmod(0o700)
        (tmp_path / "credentials").write_text(
            f"[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = {KEYS['BASEKEY'][0]}\n")
        (tmp_path / "config").write_text(
            f"[profile process]\ncredential_process = '{process}' --profile process\n"
            "[profile chained]\nrole_arn = arn:aws:iam::1:role/chained\nsource_profile = base\n"
            "[profile plain]\nregion = us-east-1\n")
        env = {"HOME": str(tmp_path), "AWS_CONFIG_FILE": str(tmp_path / "config"),
               "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "credentials"),
               "AWS_ACCESS_KEY_ID": "", "AWS_SECRET_ACCESS_KEY": "", "AWS_SESSION_TOKEN": "", "AWS_PROFILE": "",
               "AWS_EC2_METADATA_DISABLED": "true",
               # The jobs without a profile take web identity from the environment; the profile that gives
               # nothing falls through to the container endpoint.
               "AWS_WEB_IDENTITY_TOKEN_FILE": str(tmp_path / "web-token"),
               "AWS_ROLE_ARN": "arn:aws:iam::1:role/web",
               "AWS_CONTAINER_CREDENTIALS_FULL_URI": f"{base}/container-creds",
               "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": str(tmp_path / "container-auth")}
        sd = {"region": "us-east-1", "endpoint": base, "port": target.server_port, "refresh_interval": "1s"}
        jobs = [{"job_name": name, "scrape_interval": "1s", "scrape_timeout": "1s",
                 "ec2_sd_configs": [{**sd, **({"profile": profile} if profile else {})}],
                 "relabel_configs": [{"source_labels": ["__meta_ec2_instance_id"], "target_label": "instance_id"}]}
                for name, profile in (("web-identity", None), ("container", "plain"), ("process", "process"),
                                      ("role-chain", "chained"))]
        c = start_collector(config(prom, indented(jobs)), env=env)
        c.wait_ready()
        for job in ("web-identity", "container", "process", "role-chain"):
            up(prom, f'job="{job}",instance_id="i-1"')
        assert AWS.signed_by == {"ASIAWEB", "ASIACONTAINER", "PROCKEY", "ASIAROLE"}
        assert AWS.problems == [], AWS.problems
        own = requests.get(c.url + "/metrics", timeout=5).text
        failures = [line for line in own.splitlines()
                    if line.startswith("prometheus_sd_refresh_failures_total") and 'mechanism="ec2"' in line]
        assert all(float(line.split()[-1]) == 0 for line in failures), failures
        logs = c.logs()
        for s in SECRETS + ["diagnostics that must not reach the log"]:
            assert s not in logs
    finally:
        aws.shutdown()
        target.shutdown()
