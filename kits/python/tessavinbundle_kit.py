"""The child's side of the TessavinBundle bridge, in one module of Python's standard library.

A child application is a local web server that the host starts with ``--port=N`` (and
``--secureport=M`` for HTTPS) and shows in its window. This module is such a server: it
serves the page's files, takes the host's messages (``POST /tessavinbundle/<session id>``,
checked by their ``Bundle-Auth`` token) and relays them to the page as Server-Sent Events,
and offers the page the auth token it needs for its own calls to the host.

A whole child::

    #!/usr/bin/env python3
    import sys
    import tessavinbundle_kit

    sys.exit(tessavinbundle_kit.Child().run())

It reads ``bundleIdentifier`` from ``application.json`` beside the script and serves
``www/`` from there. See docs/python-kit.md for everything it offers.
"""

import argparse
import hashlib
import hmac
import json
import math
import mimetypes
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from collections import deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

__all__ = [
    "TIME_STEP", "DIGITS", "totp_code", "encode_token", "decode_token", "verify_token",
    "current_token", "SessionHub", "Child", "UsageError", "ConfigError",
]

# --- One-time codes and the auth token ------------------------------------------------

TIME_STEP = 30  # seconds per code
DIGITS = 6
_MODULUS = 10 ** DIGITS
# Twenty decimal digits hold every 64-bit value; a longer token is no code of ours.
_MAX_TOKEN_LENGTH = 40


def totp_code(secret, at=None):
    """The one-time code (RFC 6238, HMAC-SHA1, 30-second steps, six digits) for a moment.

    The secret is the bundle identifier; its UTF-8 bytes are the key as they stand (no
    Base32). ``at`` is seconds since 1970 (default: now).
    """
    key = secret.encode("utf-8") if isinstance(secret, str) else bytes(secret)
    if not key:
        raise ValueError("the secret is empty")
    now = time.time() if at is None else at
    # The counter is the step number's low 32 bits, as the host computes it.
    step = int(math.floor(now / TIME_STEP)) & 0xFFFFFFFF
    digest = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    offset = digest[-1] & 0x0F
    binary = struct.unpack(">I", digest[offset:offset + 4])[0] & 0x7FFFFFFF
    return binary % _MODULUS


def encode_token(code):
    """42817 -> "3432383137": the code's decimal digits, each character hex-encoded."""
    return str(int(code)).encode("ascii").hex()


def decode_token(token):
    """The code a token stands for (leading zeros allowed), or None for anything else."""
    if not isinstance(token, str) or not token or len(token) % 2 or len(token) > _MAX_TOKEN_LENGTH:
        return None
    try:
        digits = bytes.fromhex(token)
    except ValueError:
        return None
    if not digits or not all(0x30 <= b <= 0x39 for b in digits) or len(digits) != len(token) // 2:
        return None
    return int(digits.decode("ascii"))


def verify_token(secret, token, at=None):
    """True when the token is the code of the step of ``at``, of one before or one after."""
    code = decode_token(token)
    if code is None:
        return False
    now = time.time() if at is None else at
    return any(hmac.compare_digest(str(code), str(totp_code(secret, now + delta)))
               for delta in (0, -TIME_STEP, TIME_STEP))


def current_token(secret, at=None):
    """(token, seconds the host still takes it): a token is good to the end of the next step."""
    now = time.time() if at is None else at
    accepted_until = (math.floor(now / TIME_STEP) + 2) * TIME_STEP
    return encode_token(totp_code(secret, now)), int(accepted_until - now)


# --- Messages kept for the pages --------------------------------------------------------

_SESSION_ID = re.compile(r"[A-Za-z0-9._~-]{0,128}")


def valid_session_id(session_id):
    return _SESSION_ID.fullmatch(session_id) is not None


class SessionHub:
    """The events waiting for each page, one bounded backlog per session id, so that a page
    that reconnects (or reloads and names its last event) resumes where it left off."""

    MESSAGE = "message"
    SYSTEM_DATA = "systemData"

    def __init__(self, backlog_events=1000, backlog_bytes=256 << 20, sessions=256):
        self._limits = (backlog_events, backlog_bytes, sessions)
        self._lock = threading.Condition()
        self._sessions = {}
        self._unaddressed = deque()  # posted for every page while there was no session
        self._last_id = 0
        self._use = 0
        self._shut_down = False
        # Ids of an earlier run of the child mean nothing to this one.
        self.run = secrets.token_hex(6)

    def event_id(self, number):
        return "%s-%d" % (self.run, number)

    def resume_after(self, event_id):
        """The number after which a page that last saw event_id resumes; 0: everything."""
        prefix = self.run + "-"
        if not event_id or not event_id.startswith(prefix) or not event_id[len(prefix):].isdigit():
            return 0
        return int(event_id[len(prefix):])

    def publish_message(self, session_id, message):
        """Queues a message {"name", "data"} (a dict or its JSON text) for the session; the
        empty id means every page (or the first page to come, when there is none yet)."""
        self._publish(session_id, self.MESSAGE, _one_line(message))

    def publish_system_data(self, session_id, data):
        with self._lock:
            line = _one_line(data)
            self._session(session_id)["system"] = line
            self._publish(session_id, self.SYSTEM_DATA, line)

    def system_data(self, session_id):
        with self._lock:
            session = self._sessions.get(session_id)
            return session["system"] if session else None

    def wait(self, session_id, after, timeout):
        """Events of the session with numbers above ``after``: waits up to timeout seconds
        for some. [] on time-out, None once the hub is shut down."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not self._shut_down:
                session = self._session(session_id)
                news = [event for event in session["backlog"] if event[0] > after]
                if news:
                    return news
                left = deadline - time.monotonic()
                if left <= 0:
                    return []
                self._lock.wait(left)
            return None

    def subscribe(self, session_id, delta):
        with self._lock:
            self._session(session_id)["readers"] += delta

    def shutdown(self):
        with self._lock:
            self._shut_down = True
            self._lock.notify_all()

    def _publish(self, session_id, kind, line):
        with self._lock:
            self._last_id += 1
            event = (self._last_id, kind, line)
            if session_id == "":
                targets = [s for key, s in self._sessions.items() if key != ""]
                if not targets:
                    self._unaddressed.append(event)
                    self._trim(self._unaddressed, None)
            else:
                targets = [self._session(session_id)]
            for session in targets:
                session["backlog"].append(event)
                session["bytes"] += len(line)
                self._trim(session["backlog"], session)
            self._lock.notify_all()

    def _trim(self, backlog, session):
        events, size, _ = self._limits
        # The newest event is always kept, whatever its size.
        while len(backlog) > 1 and (len(backlog) > events or (session and session["bytes"] > size)):
            dropped = backlog.popleft()
            if session:
                session["bytes"] -= len(dropped[2])

    def _session(self, session_id):
        session = self._sessions.get(session_id)
        self._use += 1
        if session is None:
            session = {"backlog": deque(), "bytes": 0, "system": None, "readers": 0, "used": 0}
            if not any(key != "" for key in self._sessions):
                # The first page gets what was posted for every page before it came.
                session["backlog"].extend(self._unaddressed)
                session["bytes"] = sum(len(e[2]) for e in self._unaddressed)
                self._unaddressed.clear()
            self._sessions[session_id] = session
            self._drop_idle()
        session["used"] = self._use
        return session

    def _drop_idle(self):
        limit = self._limits[2]
        while len(self._sessions) > limit:
            idle = [(s["used"], key) for key, s in self._sessions.items() if s["readers"] == 0]
            if not idle:
                return
            del self._sessions[min(idle)[1]]


def _one_line(value):
    if isinstance(value, (bytes, str)):
        value = json.loads(value)
    # Control characters are escaped in JSON, so the text fits one "data:" line.
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


# --- The server -------------------------------------------------------------------------

class UsageError(Exception):
    pass


class ConfigError(Exception):
    pass


def parse_command_line(arguments):
    """{"port": N, "secureport": M or None} from --port=N [--secureport=M]."""
    parser = argparse.ArgumentParser(add_help=True, allow_abbrev=False)
    parser.error = lambda message: (_ for _ in ()).throw(UsageError(message))
    port = lambda text: _port(text)
    parser.add_argument("--port", type=port, required=True)
    parser.add_argument("--secureport", type=port)
    options = vars(parser.parse_args(arguments))
    if options["secureport"] == options["port"]:
        raise UsageError('"--port" and "--secureport" name the same port')
    return options


def _port(text):
    if not text.isdigit() or not 1 <= int(text) <= 65535:
        raise argparse.ArgumentTypeError("expected a number from 1 to 65535")
    return int(text)


def read_bundle_identifier(folder):
    path = os.path.join(folder, "application.json")
    try:
        with open(path, "rb") as stream:
            config = json.load(stream)
    except (OSError, ValueError) as error:
        raise ConfigError("cannot read %s: %s" % (path, error))
    identifier = config.get("bundleIdentifier") if isinstance(config, dict) else None
    if not isinstance(identifier, str) or not identifier:
        raise ConfigError('%s has no "bundleIdentifier"' % path)
    return identifier


def make_tls_identity(folder, openssl=None):
    """(certificate, key) paths under folder: a self-signed certificate for 127.0.0.1 and
    localhost made by the openssl command, kept while it is good for more than a day."""
    certificate = os.path.join(folder, "certificate.pem")
    key = os.path.join(folder, "private_key.pem")
    openssl = openssl or shutil.which("openssl")
    if not openssl:
        raise ConfigError("HTTPS needs the openssl command, which was not found")

    def usable():
        try:
            if os.stat(key).st_mode & 0o077:
                return False  # readable by others: not a secret any more
            ssl.create_default_context(ssl.Purpose.CLIENT_AUTH).load_cert_chain(certificate, key)
        except (OSError, ssl.SSLError):
            return False
        return subprocess.run([openssl, "x509", "-checkend", "86400", "-noout", "-in", certificate],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    if usable():
        return certificate, key
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for path in (certificate, key):
        if os.path.exists(path):
            os.remove(path)
    old_mask = os.umask(0o077)
    try:
        made = subprocess.run(
            [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "365", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
             "-keyout", key, "-out", certificate],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    finally:
        os.umask(old_mask)
    if made.returncode != 0:
        raise ConfigError("openssl could not make a certificate: " +
                          made.stderr.decode("utf-8", "replace").strip())
    os.chmod(key, 0o600)
    return certificate, key


class Child:
    """A child application: serves ``www``, relays the host's messages, offers tokens.

    bundle_id: the host project's BundleID (default: ``bundleIdentifier`` of
    ``application.json`` in folder). folder: default the running script's folder.
    on_message(session_id, name, data): called for every message the host posts.
    """

    MAX_BODY = 512 << 20
    MAX_SYSTEM_DATA = 64 << 10
    KEEP_ALIVE_SECONDS = 15
    IDLE_SECONDS = 5

    def __init__(self, bundle_id=None, folder=None, www=None, on_message=None, hub=None):
        self.folder = os.path.realpath(folder or os.path.dirname(os.path.realpath(sys.argv[0])))
        self._bundle_id = bundle_id
        self.www = os.path.realpath(www or os.path.join(self.folder, "www"))
        self.on_message = on_message
        self.hub = hub or SessionHub()
        self.verbose = os.environ.get("TESSAVINBUNDLE_KIT_VERBOSE", "") not in ("", "0")
        self._routes = {}
        self._servers = []

    @property
    def bundle_id(self):
        if self._bundle_id is None:
            self._bundle_id = read_bundle_identifier(self.folder)
        return self._bundle_id

    def route(self, method, path, handler):
        """Adds an endpoint of the application's own for its page (same origin checks as the
        token): handler(request) -> (status, content type, body bytes or text)."""
        self._routes[(method.upper(), path)] = handler

    def publish(self, session_id, name, data):
        """Sends a message of the child's own to the page(s), as if the host had posted it."""
        self.hub.publish_message(session_id, {"name": name, "data": data})

    def token(self):
        return current_token(self.bundle_id)

    # -- running --

    def start(self, port, secure_port=None):
        """Binds 127.0.0.1:port (and HTTPS on secure_port) and serves in background threads."""
        _ = self.bundle_id  # fails before any port is taken
        plans = [(port, None)]
        if secure_port:
            certificate, key = make_tls_identity(os.path.join(self.folder, "data", "tls"))
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificate, key)
            plans.append((secure_port, context))
        for number, context in plans:
            try:
                server = _Server(("127.0.0.1", number), _handler_for(self, "https" if context else "http", number))
                server.verbose = self.verbose
            except OSError as error:
                self.stop()
                raise ConfigError("cannot listen on 127.0.0.1:%d (%s)" % (number, error.strerror))
            if context:
                server.socket = context.wrap_socket(server.socket, server_side=True,
                                                    do_handshake_on_connect=False)
            self._servers.append(server)
        for server in self._servers:
            threading.Thread(target=server.serve_forever, daemon=True).start()

    def stop(self):
        self.hub.shutdown()  # ends the open event streams
        for server in self._servers:
            server.shutdown()
            server.server_close()
        self._servers = []

    def run(self, arguments=None):
        """Parses the command line, serves until SIGTERM, SIGINT or SIGHUP; the exit code:
        0 after such a signal, 1 when the configuration, TLS or a port fails, 2 for a bad
        command line."""
        stops = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
        # Taken by sigwait() below only: blocked before any thread starts, so all inherit it.
        signal.pthread_sigmask(signal.SIG_BLOCK, stops)
        try:
            options = parse_command_line(sys.argv[1:] if arguments is None else arguments)
        except UsageError as error:
            print("%s: %s\nusage: %s --port=N [--secureport=M]" % (_name(), error, _name()), file=sys.stderr)
            return 2
        try:
            self.start(options["port"], options["secureport"])
        except ConfigError as error:
            print("%s: %s" % (_name(), error), file=sys.stderr)
            return 1
        self._log("listening on 127.0.0.1:%d%s" % (options["port"], " and %d (https)" % options["secureport"]
                                                     if options["secureport"] else ""))
        signal.sigwait(stops)
        self.stop()
        return 0

    def _log(self, text):
        if self.verbose:
            print("%s: %s" % (_name(), text), file=sys.stderr)


def _name():
    return os.path.basename(sys.argv[0]) or "child"


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    verbose = False

    def handle_error(self, request, client_address):
        # A client that goes away or fails its TLS handshake is no news worth a traceback.
        if self.verbose:
            super().handle_error(request, client_address)


def _handler_for(child, scheme, port):
    class Handler(_Handler):
        pass
    Handler.child, Handler.scheme, Handler.port = child, scheme, str(port)
    return Handler


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = Child.IDLE_SECONDS  # a client that stalls cannot hold a thread for long

    def version_string(self):
        return "TessavinBundleKit"

    def setup(self):
        sock = self.request
        if isinstance(sock, ssl.SSLSocket):
            sock.settimeout(self.timeout)
            try:
                sock.do_handshake()  # in this worker, so a stalled handshake blocks no one else
            except (OSError, ssl.SSLError):
                self.close_connection = True
                raise
        super().setup()

    def log_message(self, format, *args):
        pass

    def log_request(self, code="-", size="-"):
        # The path only: query strings and headers may carry ids and tokens.
        self.child._log("%s %s %s -> %s" % (self.scheme, self.command, self.path.split("?")[0], code))

    # -- answers --

    def _answer(self, status, text, content_type="text/plain; charset=utf-8", headers=(), close=False):
        body = text if isinstance(text, bytes) else (text + ("\n" if content_type.startswith("text/plain") else "")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _page_allowed(self):
        """Only the child's own page: Host names this server, Origin (if any) is its origin
        and Sec-Fetch-Site (if any) says same-origin. No CORS headers are ever sent."""
        hosts = self.headers.get_all("Host") or []
        origins = self.headers.get_all("Origin") or []
        sites = self.headers.get_all("Sec-Fetch-Site") or []
        if len(hosts) != 1 or len(origins) > 1 or len(sites) > 1:
            return False
        host = hosts[0].lower()
        if host not in ("127.0.0.1:" + self.port, "localhost:" + self.port):
            return False
        if origins and origins[0].lower() != "%s://%s" % (self.scheme, host):
            return False
        return not sites or sites[0] == "same-origin"

    def _split(self):
        parts = urllib.parse.urlsplit(self.path)
        return urllib.parse.unquote(parts.path), urllib.parse.parse_qs(parts.query)

    # -- methods --

    def do_HEAD(self):
        path, _ = self._split()
        if path == "/":
            return self._answer(200, b"", "text/plain")  # readiness and heartbeat
        self._static(path)

    def do_GET(self):
        path, query = self._split()
        own = self.child._routes.get(("GET", path))
        if own:
            return self._own(own)
        for prefix, serve in (("/bundle/events/", self._events), ("/bundle/system/", self._system)):
            if path.startswith(prefix):
                if not self._page_allowed():
                    return self._answer(403, "Forbidden")
                session_id = path[len(prefix):]
                if not session_id or not valid_session_id(session_id):
                    return self._answer(400, "invalid session id")
                return serve(session_id, query)
        if path == "/bundle/token":
            if not self._page_allowed():
                return self._answer(403, "Forbidden")
            token, valid_for = self.child.token()
            return self._answer(200, json.dumps({"token": token, "validFor": valid_for}), "application/json",
                                [("Cache-Control", "no-store")])
        self._static(path)

    def do_POST(self):
        path, _ = self._split()
        own = self.child._routes.get(("POST", path))
        if own:
            return self._own(own)
        if not path.startswith("/tessavinbundle/"):
            return self._answer(404, "Not Found", close=True)
        # Checked before the body is read, so that a refused request costs no memory.
        if not verify_token(self.child.bundle_id, self.headers.get("Bundle-Auth", "")):
            return self._answer(401, "Bundle-Auth is missing or not a current code", close=True)
        session_id = path[len("/tessavinbundle/"):]
        if not valid_session_id(session_id):
            return self._answer(400, "invalid session id", close=True)
        system = self.headers.get("Bundle-Data", "").lower() == "true"
        limit = Child.MAX_SYSTEM_DATA if system else Child.MAX_BODY
        body = self._body(limit)
        if body is None:
            return
        try:
            value = json.loads(body)
        except (ValueError, RecursionError):
            value = None
        body = None
        if system:
            if not isinstance(value, dict):
                return self._answer(400, "system data must be a JSON object")
            self.child.hub.publish_system_data(session_id, value)
        else:
            if not isinstance(value, dict) or not isinstance(value.get("name"), str) or "data" not in value:
                return self._answer(400, 'expected a JSON object {"name": text, "data": value}')
            self.child.hub.publish_message(session_id, {"name": value["name"], "data": value["data"]})
            if self.child.on_message:
                try:
                    self.child.on_message(session_id, value["name"], value["data"])
                except Exception as error:  # the application's fault must not lose the answer
                    print("%s: on_message failed: %r" % (_name(), error), file=sys.stderr)
        self._answer(200, "OK")

    def _body(self, limit):
        length = self.headers.get("Content-Length", "")
        if self.headers.get("Transfer-Encoding") or not length.isdigit():
            self._answer(411 if not self.headers.get("Transfer-Encoding") else 400,
                         "a body with Content-Length is expected", close=True)
            return None
        if int(length) > limit:
            self._answer(413, "the body is larger than %d bytes" % limit, close=True)
            return None
        body = self._read_acknowledged(int(length))
        if len(body) != int(length):
            self._answer(400, "incomplete body", close=True)
            return None
        return body

    def _read_acknowledged(self, length):
        # The host writes a large body in pieces with Nagle's algorithm on: its last piece
        # waits for our acknowledgement, which the system delays by up to 40 ms. Asking for
        # immediate acknowledgement before every receive (Linux) takes that wait away.
        quick_ack = getattr(socket, "TCP_QUICKACK", None)
        if quick_ack is None:
            return self.rfile.read(length)
        parts, left = [], length
        while left > 0:
            try:
                self.connection.setsockopt(socket.IPPROTO_TCP, quick_ack, 1)
            except OSError:
                pass
            piece = self.rfile.read1(min(left, 1 << 20))
            if not piece:
                break
            parts.append(piece)
            left -= len(piece)
        return b"".join(parts)

    def _own(self, handler):
        if not self._page_allowed():
            return self._answer(403, "Forbidden")
        status, content_type, body = handler(self)
        self._answer(status, body if isinstance(body, bytes) else str(body).encode("utf-8"), content_type,
                     [("Cache-Control", "no-store")])

    def _system(self, session_id, query):
        data = self.child.hub.system_data(session_id)
        if data is None:
            return self._answer(404, "no system data for this session yet")
        self._answer(200, data.encode("utf-8"), "application/json", [("Cache-Control", "no-store")])

    def _events(self, session_id, query):
        hub = self.child.hub
        after = hub.resume_after(self.headers.get("Last-Event-ID") or (query.get("after") or [""])[0])
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        hub.subscribe(session_id, 1)
        try:
            self.wfile.write(b"retry: 1000\n\n")  # shows the stream open; asks for quick reconnects
            self.wfile.flush()
            while True:
                events = hub.wait(session_id, after, Child.KEEP_ALIVE_SECONDS)
                if events is None:
                    return
                if not events:
                    self.wfile.write(b": keep-alive\n\n")
                for number, kind, line in events:
                    self.wfile.write(("id: %s\nevent: %s\ndata: %s\n\n" % (hub.event_id(number), kind, line))
                                     .encode("utf-8"))
                    after = number
                self.wfile.flush()
        except OSError:
            return  # the page went away; it reconnects and resumes
        finally:
            hub.subscribe(session_id, -1)

    def _static(self, path):
        relative = path.lstrip("/") or "index.html"
        if relative.endswith("/"):
            relative += "index.html"
        full = os.path.realpath(os.path.join(self.child.www, relative))
        if os.path.commonpath([full, self.child.www]) != self.child.www or not os.path.isfile(full):
            return self._answer(404, "Not Found")
        content_type = mimetypes.guess_type(full)[0] or "application/octet-stream"
        if full.endswith((".js", ".mjs")):
            content_type = "text/javascript"  # modules are refused under any other type
        if content_type.startswith("text/"):
            content_type += "; charset=utf-8"
        with open(full, "rb") as stream:
            body = stream.read()
        # No-cache: an updated child must not be shown with the previous version's files.
        self._answer(200, body, content_type, [("Cache-Control", "no-cache")])


if __name__ == "__main__":
    sys.exit(Child().run())
