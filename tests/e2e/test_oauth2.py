"""OAuth 2 client credentials on the scrape road: a token endpoint, a target that wants its tokens, Prometheus as the
remote-write backend."""
import base64
import http.server
import json
import ssl
import subprocess
import threading
import time
import urllib.parse

import pytest

from test_remote_write import config, peers, pytestmark, query, wait_query  # noqa: F401

CLIENT_ID = "scraper"
SECRET = "s3cret-client"
LIFETIME = 12  # seconds; a token is used until ten seconds before it expires
JOB = """
      - job_name: {name}
        scrape_interval: 1s
        scrape_timeout: 1s
        static_configs:
          - targets: [127.0.0.1:{target_port}]
        oauth2:
          client_id: """ + CLIENT_ID + """
          {secret}
          scopes: [metrics:read]
          token_url: {token_url}
{tls}"""


def _send(handler, status, content_type, body):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class _Issuer:
    """Issues tokens to one client and remembers which are still good."""

    def __init__(self):
        self.lock = threading.Lock()
        self.good = {}  # token -> expiry (monotonic)
        self.fetches = 0
        self.refusals = 0
        self.bad_requests = []

    def issue(self):
        with self.lock:
            self.fetches += 1
            token = f"tok-{self.fetches}"
            self.good[token] = time.monotonic() + LIFETIME
            return token

    def answer(self, handler, ok, status, error):
        """A new token when the request is good, else the OAuth 2 error."""
        if not ok:
            with self.lock:
                self.refusals += 1
            return _send(handler, status, "application/json", json.dumps({"error": error}).encode())
        answer = {"access_token": self.issue(), "token_type": "bearer", "expires_in": LIFETIME}
        _send(handler, 200, "application/json", json.dumps(answer).encode())

    def valid(self, token):
        with self.lock:
            return self.good.get(token, 0) > time.monotonic()


def _token_handler(issuer):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            form = urllib.parse.parse_qs(self.rfile.read(int(self.headers.get("Content-Length", 0))).decode())
            basic = "Basic " + base64.b64encode(f"{CLIENT_ID}:{SECRET}".encode()).decode()
            ok = self.headers.get("Authorization") == basic
            if form.get("grant_type") != ["client_credentials"] or form.get("scope") != ["metrics:read"]:
                issuer.bad_requests.append(form)
                ok = False
            issuer.answer(self, ok, 401, "invalid_client")

        def log_message(self, *_):
            pass

    return Handler


def _target_handler(issuer, scrapes):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            auth = self.headers.get("Authorization", "")
            if not auth.startswith("Bearer ") or not issuer.valid(auth.removeprefix("Bearer ")):
                return self.send_error(401)
            scrapes.append(auth)
            _send(self, 200, "text/plain; version=0.0.4", b"oauth_probe_value 7\n")

        def log_message(self, *_):
            pass

    return Handler


@pytest.fixture
def servers():
    issuer, scrapes = _Issuer(), []
    started = []
    for handler in (_token_handler(issuer), _target_handler(issuer, scrapes)):
        s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=s.serve_forever, daemon=True).start()
        started.append(s)
    yield issuer, scrapes, started[0].server_port, started[1].server_port
    for s in started:
        s.shutdown()
        s.server_close()


def test_client_credentials_tokens_reach_the_target(start_collector, peers, servers, tmp_path):
    issuer, scrapes, token_port, target_port = servers
    secret_file = tmp_path / "client-secret"
    secret_file.write_text(SECRET + "\n")
    jobs = [("oauth", f"client_secret_file: {secret_file}"), ("refused", "client_secret: not-the-secret")]
    c = start_collector(config(peers["prom"], "".join(
        JOB.format(name=n, secret=s, target_port=target_port, token_url=f"http://127.0.0.1:{token_port}/token",
                   tls="") for n, s in jobs)))
    c.wait_ready()
    probe = wait_query(peers["prom"], 'oauth_probe_value{job="oauth"}', lambda r: len(r) == 1)
    assert probe[0]["value"][1] == "7"
    wait_query(peers["prom"], 'up{job="oauth"}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
    # A refused secret fails the scrape before the target is asked.
    wait_query(peers["prom"], 'up{job="refused"}', lambda r: len(r) == 1 and r[0]["value"][1] == "0")
    assert query(peers["prom"], 'oauth_probe_value{job="refused"}') == []

    # Tokens expire: the collector fetches new ones as they do, and reuses each meanwhile.
    deadline = time.time() + 40
    # A token is fetched just before the scrape that carries it reaches the target.
    while time.time() < deadline and (issuer.fetches < 3 or len(set(scrapes)) < 3):
        time.sleep(0.5)
    assert issuer.fetches >= 3
    assert len(scrapes) > issuer.fetches
    assert len(set(scrapes)) >= 3
    wait_query(peers["prom"], 'up{job="oauth"}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
    assert issuer.bad_requests == []
    assert issuer.refusals > 0
    assert SECRET not in c.logs() and "not-the-secret" not in c.logs()
    assert "tok-" not in c.logs()


def _self_signed(tmp_path, name, san):
    cert, key = tmp_path / f"{name}.crt", tmp_path / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN={name}",
                    "-addext", f"subjectAltName={san}", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, key


def _block(pem_path, indent):
    pad = " " * indent
    return "|\n" + "".join(pad + line + "\n" for line in pem_path.read_text().splitlines())


def test_the_token_request_has_a_transport_of_its_own(start_collector, peers, servers, tmp_path):
    """The token endpoint speaks TLS 1.3 only and wants a client certificate: the job's oauth2 TLS settings, given
    inline, reach it, while the target itself is plain HTTP; a TLS ceiling below what the endpoint speaks fails."""
    issuer, scrapes, _, target_port = servers
    server_cert, server_key = _self_signed(tmp_path, "token-endpoint", "IP:127.0.0.1")
    client_cert, client_key = _self_signed(tmp_path, "scraper", "DNS:scraper")
    endpoint = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _token_handler(issuer))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(server_cert, server_key)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(client_cert)
    endpoint.socket = ctx.wrap_socket(endpoint.socket, server_side=True)
    threading.Thread(target=endpoint.serve_forever, daemon=True).start()
    try:
        tls = (f"          tls_config:\n            ca: {_block(server_cert, 14)}            cert: {_block(client_cert, 14)}"
               f"            key: {_block(client_key, 14)}")
        jobs = [("inline_tls", ""), ("tls12_ceiling", "            max_version: TLS12\n")]
        c = start_collector(config(peers["prom"], "".join(
            JOB.format(name=n, secret=f"client_secret: {SECRET}", target_port=target_port,
                       token_url=f"https://127.0.0.1:{endpoint.server_port}/token", tls=tls + extra)
            for n, extra in jobs)))
        c.wait_ready()
        wait_query(peers["prom"], 'oauth_probe_value{job="inline_tls"}', lambda r: len(r) == 1)
        wait_query(peers["prom"], 'up{job="inline_tls"}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
        wait_query(peers["prom"], 'up{job="tls12_ceiling"}', lambda r: len(r) == 1 and r[0]["value"][1] == "0")
        assert query(peers["prom"], 'oauth_probe_value{job="tls12_ceiling"}') == []
        assert "PRIVATE KEY" not in c.logs() and SECRET not in c.logs()
    finally:
        endpoint.shutdown()
        endpoint.server_close()


JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
# The grant's keys stand where a client-credentials job has its secret.
JWT_GRANT = ("grant_type: " + JWT_BEARER + "\n          client_certificate_key_file: {key_file}\n"
             "          signature_algorithm: {alg}\n          iss: scraper@example\n"
             "          claims: {{sub: svc-scraper, tenant: 7}}")


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _assertion_handler(issuer, public_key, token_url):
    """A token endpoint of the JWT-bearer grant that trusts one public key: the assertion's signature is checked under
    the algorithm its header names, and its claims must name this endpoint and be current."""
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding

    digests = {"RS256": hashes.SHA256, "RS384": hashes.SHA384, "RS512": hashes.SHA512}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            form = urllib.parse.parse_qs(self.rfile.read(int(self.headers.get("Content-Length", 0))).decode())
            ok = form.get("grant_type") == [JWT_BEARER] and form.get("scope") == ["metrics:read"]
            ok = ok and "Authorization" not in self.headers and "client_secret" not in form
            try:
                head, body, sig = form["assertion"][0].split(".")
                header, claims = json.loads(_b64url_decode(head)), json.loads(_b64url_decode(body))
                public_key.verify(_b64url_decode(sig), f"{head}.{body}".encode(), padding.PKCS1v15(),
                                  digests[header["alg"]]())
                now = time.time()
                ok = ok and claims["iss"] == "scraper@example" and claims["aud"] == token_url
                ok = ok and claims["sub"] == "svc-scraper" and claims["tenant"] == 7
                ok = ok and claims["iat"] <= now + 5 and claims["exp"] > now
            except (KeyError, ValueError, InvalidSignature):
                ok = False
            issuer.answer(self, ok, 400, "invalid_grant")

        def log_message(self, *_):
            pass

    return Handler


def _rsa_key(path):
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(path)],
                   check=True, capture_output=True)
    from cryptography.hazmat.primitives.serialization import load_pem_private_key
    return load_pem_private_key(path.read_bytes(), password=None).public_key()


def test_jwt_bearer_assertions_are_signed_with_the_key(start_collector, peers, servers, tmp_path):
    pytest.importorskip("cryptography")
    issuer, scrapes, _, target_port = servers
    trusted = _rsa_key(tmp_path / "trusted.pem")
    _rsa_key(tmp_path / "foreign.pem")
    endpoint = http.server.ThreadingHTTPServer(("127.0.0.1", 0), None)
    token_url = f"http://127.0.0.1:{endpoint.server_port}/token"
    endpoint.RequestHandlerClass = _assertion_handler(issuer, trusted, token_url)
    threading.Thread(target=endpoint.serve_forever, daemon=True).start()
    try:
        jobs = [("jwt_rs256", "trusted.pem", "RS256"), ("jwt_rs512", "trusted.pem", "RS512"),
                ("jwt_foreign", "foreign.pem", "RS256")]
        c = start_collector(config(peers["prom"], "".join(
            JOB.format(name=n, secret=JWT_GRANT.format(key_file=tmp_path / k, alg=a), target_port=target_port,
                       token_url=token_url, tls="")
            for n, k, a in jobs)))
        c.wait_ready()
        for job in ("jwt_rs256", "jwt_rs512"):
            probe = wait_query(peers["prom"], f'oauth_probe_value{{job="{job}"}}', lambda r: len(r) == 1)
            assert probe[0]["value"][1] == "7"
            wait_query(peers["prom"], f'up{{job="{job}"}}', lambda r: len(r) == 1 and r[0]["value"][1] == "1")
        # An assertion signed with a key the endpoint does not trust gets no token, so the target is never asked.
        wait_query(peers["prom"], 'up{job="jwt_foreign"}', lambda r: len(r) == 1 and r[0]["value"][1] == "0")
        assert query(peers["prom"], 'oauth_probe_value{job="jwt_foreign"}') == []
        assert issuer.refusals > 0
        # Tokens are reused until shortly before they expire, then fetched anew with a fresh assertion.
        deadline = time.time() + 30
        while time.time() < deadline and issuer.fetches < 4:
            time.sleep(0.5)
        assert issuer.fetches >= 4 and len(scrapes) > issuer.fetches
        assert "PRIVATE KEY" not in c.logs() and "tok-" not in c.logs()
    finally:
        endpoint.shutdown()
        endpoint.server_close()
