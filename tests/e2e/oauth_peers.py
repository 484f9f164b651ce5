"""Peers of the OAuth end-to-end tests: an authorization server with its token
and device endpoints over HTTPS (http.server and ssl from the standard
library, with a certificate of the test's own), a smarthost (aiosmtpd, STARTTLS)
that takes only a bearer token the authorization server issued, by XOAUTH2 or
OAUTHBEARER, and a scripted browser (a fake xdg-open) that follows the
authorization address and its redirect."""
import base64
import hashlib
import http.server
import json
import ssl
import threading
import urllib.parse

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

from peers import Recorder

CLIENT_ID = "qp-test-client"


class AuthorizationServer:
    """RFC 6749 authorization and token endpoints, RFC 8628 device endpoint.
    Everything it saw is kept for the test; tokens are numbered as issued."""

    def __init__(self, address, port, cert, key):
        self.lock = threading.Lock()
        self.token_requests = []     # the form of every token request, in order
        self.authorize_requests = []
        self.refresh_tokens = set()  # the grants it honours
        self.access_tokens = set()   # the bearer tokens it issued
        self.codes = {}              # code -> (redirect_uri, code_challenge)
        self.devices = {}            # device_code -> "pending" / "approved"
        self.expires_in = 3600
        self.rotate = False
        self.counter = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body, headers=()):
                data = json.dumps(body).encode() if isinstance(body, dict) else body
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json" if isinstance(body, dict) else "text/html")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                query = dict(urllib.parse.parse_qsl(url.query))
                if url.path != "/authorize":
                    return self.answer(404, b"not here")
                with server.lock:
                    server.authorize_requests.append(query)
                    code = server.issue("code")
                    server.codes[code] = (query.get("redirect_uri"), query.get("code_challenge"))
                location = query["redirect_uri"] + "?" + urllib.parse.urlencode(
                    {"code": code, "state": query.get("state", "")})
                self.answer(302, b"", [("Location", location)])

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode()))
                path = urllib.parse.urlsplit(self.path).path
                with server.lock:
                    status, body = server.device(form) if path == "/device" else server.token(form)
                self.answer(status, body)

        self.httpd = http.server.ThreadingHTTPServer((address, port), Handler)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def issue(self, kind):
        self.counter += 1
        return f"{kind}-{self.counter}"

    def tokens(self, with_refresh):
        access = self.issue("access")
        self.access_tokens.add(access)
        body = {"access_token": access, "token_type": "Bearer", "expires_in": self.expires_in}
        if with_refresh:
            refresh = self.issue("refresh")
            self.refresh_tokens.add(refresh)
            body["refresh_token"] = refresh
        return 200, body

    def token(self, form):
        self.token_requests.append(form)
        if form.get("client_id") != CLIENT_ID:
            return 401, {"error": "invalid_client"}
        grant = form.get("grant_type")
        if grant == "authorization_code":
            redirect, challenge = self.codes.pop(form.get("code"), (None, None))
            verifier = form.get("code_verifier", "").encode()
            computed = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest()).rstrip(b"=").decode()
            if redirect is None or redirect != form.get("redirect_uri") or computed != challenge:
                return 400, {"error": "invalid_grant"}
            return self.tokens(with_refresh=True)
        if grant == "refresh_token":
            if form.get("refresh_token") not in self.refresh_tokens:
                return 400, {"error": "invalid_grant", "error_description": "Token has been expired or revoked."}
            if self.rotate:
                self.refresh_tokens.discard(form["refresh_token"])
            return self.tokens(with_refresh=self.rotate)
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            state = self.devices.get(form.get("device_code"))
            if state is None:
                return 400, {"error": "invalid_grant"}
            if state == "pending":
                return 400, {"error": "authorization_pending"}
            del self.devices[form["device_code"]]
            return self.tokens(with_refresh=True)
        return 400, {"error": "unsupported_grant_type"}

    def device(self, form):
        if form.get("client_id") != CLIENT_ID:
            return 401, {"error": "invalid_client"}
        device_code = self.issue("device")
        self.devices[device_code] = "pending"
        user_code = f"QP-{self.counter:04d}"
        self.user_codes = getattr(self, "user_codes", {})
        self.user_codes[user_code] = device_code
        return 200, {"device_code": device_code, "user_code": user_code,
                     "verification_uri": "https://" + self.httpd.server_address[0] + "/activate",
                     "expires_in": 120, "interval": 1}

    def approve(self, user_code):
        """The user enters the code on another device and consents."""
        with self.lock:
            self.devices[self.user_codes[user_code]] = "approved"

    def grant_types(self):
        with self.lock:
            return [form.get("grant_type") for form in self.token_requests]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BearerHandler(Recorder):
    """Takes mail only after a login with a bearer token the authorization
    server issued; keeps which mechanism, user and token each login used."""

    def __init__(self, authorization, host, port):
        super().__init__()
        self.authorization = authorization
        self.host, self.port = host, port
        self.logins = []  # (mechanism, user, token, accepted)

    async def refuse(self, server):
        # RFC 7628 section 3.2.2: a 334 with the JSON status, then the final reply.
        status = json.dumps({"status": "invalid_token", "schemes": "bearer", "scope": "smtp"}).encode()
        await server.challenge_auth(status, encode_to_b64=True)
        return AuthResult(success=False, handled=False)

    async def login(self, server, mechanism, user, token, fields_ok):
        with self.authorization.lock:
            accepted = fields_ok and token in self.authorization.access_tokens
        with self.lock:
            self.logins.append((mechanism, user, token, accepted))
        if not accepted:
            return await self.refuse(server)
        return AuthResult(success=True, auth_data=user)

    async def auth_XOAUTH2(self, server, args):
        raw = base64.b64decode(args[1]) if len(args) > 1 else b""
        fields = raw.split(b"\x01")
        ok = len(fields) == 4 and fields[0].startswith(b"user=") and fields[1].startswith(b"auth=Bearer ") \
            and fields[2:] == [b"", b""]
        user = fields[0][5:].decode() if ok else ""
        token = fields[1][12:].decode() if ok else ""
        return await self.login(server, "XOAUTH2", user, token, ok)

    async def auth_OAUTHBEARER(self, server, args):
        raw = base64.b64decode(args[1]) if len(args) > 1 else b""
        parts = raw.split(b"\x01")
        header = parts[0].decode()
        pairs = dict(p.decode().split("=", 1) for p in parts[1:] if p)
        ok = header.startswith("n,a=") and header.endswith(",") and parts[-2:] == [b"", b""] \
            and pairs.get("host") == self.host and pairs.get("port") == str(self.port) \
            and pairs.get("auth", "").startswith("Bearer ")
        user = header[4:-1].replace("=2C", ",").replace("=3D", "=") if ok else ""
        return await self.login(server, "OAUTHBEARER", user, pairs.get("auth", "")[7:], ok)


class BearerSmarthost:
    """aiosmtpd with STARTTLS that wants a bearer login before any mail;
    mechanisms: the AUTH mechanisms it announces."""

    def __init__(self, address, port, context, authorization, mechanisms):
        self.handler = BearerHandler(authorization, address, port)
        exclude = [m for m in ("LOGIN", "PLAIN", "XOAUTH2", "OAUTHBEARER") if m not in mechanisms]
        self.controller = Controller(self.handler, hostname=address, port=port, ready_timeout=10,
                                     tls_context=context, auth_required=True, auth_exclude_mechanism=exclude)
        self.controller.start()

    def envelopes(self):
        with self.handler.lock:
            return [(mail_from, rcpts) for mail_from, rcpts, _ in self.handler.envelopes]

    def logins(self):
        with self.handler.lock:
            return list(self.handler.logins)

    def stop(self):
        self.controller.stop()


FAKE_BROWSER = r'''#!/usr/bin/python3
"""xdg-open for the tests: follows the authorization address (verified by the
test's CA) to its redirect and visits the loopback address it names."""
import http.client, os, ssl, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
connection = http.client.HTTPSConnection(url.hostname, url.port or 443, context=context, timeout=20)
connection.request("GET", url.path + "?" + url.query)
answer = connection.getresponse()
location = answer.getheader("Location") or ""
target = urllib.parse.urlsplit(location)
with open(os.environ["QP_BROWSER_LOG"], "a") as log:
    log.write(f"authorize {answer.status} {location}\n")
    if target.scheme == "http" and target.hostname == "127.0.0.1":
        loopback = http.client.HTTPConnection("127.0.0.1", target.port, timeout=20)
        loopback.request("GET", target.path + "?" + target.query)
        page = loopback.getresponse()
        log.write(f"redirect {page.status} {page.read().decode(errors='replace')}\n")
'''
