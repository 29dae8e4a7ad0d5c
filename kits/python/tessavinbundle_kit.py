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
import io
import json
import math
import mimetypes
import os
import re
import secrets
import select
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
    that reconnects (or reloads and names its last event) resumes where it left off.

    Each backlog keeps at most ``backlog_events`` events and ``backlog_bytes`` bytes; all of
    them together at most ``total_events`` events and ``total_bytes`` bytes, an event held by
    several sessions counted once. Beyond either, the oldest events go, in whichever session
    they are; a page that resumes after them gets what is left. The newest event is always
    kept, whatever its size. Beyond ``sessions`` sessions, the one used longest ago that no
    page reads goes."""

    MESSAGE = "message"
    SYSTEM_DATA = "systemData"

    def __init__(self, backlog_events=1000, backlog_bytes=256 << 20, sessions=256,
                 total_events=20000, total_bytes=512 << 20):
        self._limits = (backlog_events, backlog_bytes, sessions)
        self._total = (total_events, total_bytes)
        self._lock = threading.Condition()
        self._sessions = {}
        self._unaddressed = _Backlog()  # posted for every page while there was no session
        # Every event some backlog holds: number -> [backlogs holding it, bytes], oldest first
        # (numbers only grow, and a dict keeps the order of insertion).
        self._held = {}
        self._held_bytes = 0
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
        self._publish(session_id, self.SYSTEM_DATA, _one_line(data))

    def system_data(self, session_id):
        """The latest system data of the session (UTF-8 JSON text), or None."""
        with self._lock:
            session = self._sessions.get(session_id)
            return session.system if session else None

    def held(self):
        """(events, bytes) that the backlogs hold together."""
        with self._lock:
            return len(self._held), self._held_bytes

    def wait(self, session_id, after, timeout, ended=None):
        """Events (number, kind, UTF-8 line) of the session with numbers above ``after``:
        waits up to timeout seconds for some. [] on time-out, None once the hub is shut down
        or ``ended()`` says so (see wake())."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not self._shut_down and not (ended and ended()):
                session = self._session(session_id)
                news = [event for event in session.events if event[0] > after]
                if news:
                    return news
                left = deadline - time.monotonic()
                if left <= 0:
                    return []
                self._lock.wait(left)
            return None

    def wake(self):
        """Makes every wait() look at its ``ended`` again."""
        with self._lock:
            self._lock.notify_all()

    def subscribe(self, session_id, delta):
        with self._lock:
            self._session(session_id).readers += delta

    def shutdown(self):
        with self._lock:
            self._shut_down = True
            self._lock.notify_all()

    def _publish(self, session_id, kind, data):
        with self._lock:
            self._last_id += 1
            event = (self._last_id, kind, data)
            if session_id != "":
                targets = [self._session(session_id)]
            else:
                targets = [s for key, s in self._sessions.items() if key != ""] or [self._unaddressed]
            for backlog in targets:
                self._append(backlog, event)
            self._trim_total()
            self._lock.notify_all()

    def _append(self, backlog, event):
        if event[1] == self.SYSTEM_DATA:
            backlog.system = event[2]
        backlog.events.append(event)
        backlog.bytes += len(event[2])
        held = self._held.get(event[0])
        if held is None:
            self._held[event[0]] = [1, len(event[2])]
            self._held_bytes += len(event[2])
        else:
            held[0] += 1
        events, size, _ = self._limits
        # The newest event is always kept, whatever its size.
        while len(backlog.events) > 1 and (len(backlog.events) > events or backlog.bytes > size):
            self._drop_oldest(backlog)

    def _drop_oldest(self, backlog):
        self._release(backlog.events.popleft(), backlog)

    def _release(self, event, backlog):
        backlog.bytes -= len(event[2])
        held = self._held.get(event[0])
        if held is not None:
            held[0] -= 1
            if held[0] == 0:
                self._held_bytes -= held[1]
                del self._held[event[0]]

    def _forget(self, backlog):
        while backlog.events:
            self._drop_oldest(backlog)

    def _trim_total(self):
        events, size = self._total
        while len(self._held) > 1 and (len(self._held) > events or self._held_bytes > size):
            # Backlogs are in number order: the oldest event held is at the front of every
            # backlog that holds it.
            oldest = next(iter(self._held))
            for backlog in [self._unaddressed, *self._sessions.values()]:
                if backlog.events and backlog.events[0][0] == oldest:
                    self._drop_oldest(backlog)
            if oldest in self._held:
                return  # not where it should be; never loop on it

    def _session(self, session_id):
        self._use += 1
        session = self._sessions.get(session_id)
        if session is None:
            self._drop_idle()
            session = _Backlog()
            self._sessions[session_id] = session
            if session_id != "" and self._unaddressed.events:
                # The first page gets what was posted for every page before it came.
                for event in self._unaddressed.events:
                    self._append(session, event)
                self._forget(self._unaddressed)
        session.used = self._use
        return session

    def _drop_idle(self):
        limit = self._limits[2]
        while len(self._sessions) >= limit:
            idle = [(s.used, key) for key, s in self._sessions.items() if s.readers == 0]
            if not idle:
                return
            self._forget(self._sessions.pop(min(idle)[1]))


class _Backlog:
    __slots__ = ("events", "bytes", "system", "readers", "used")

    def __init__(self):
        self.events = deque()  # (number, kind, UTF-8 line), in number order
        self.bytes = 0
        self.system = None
        self.readers = 0
        self.used = 0


def _one_line(value):
    if isinstance(value, (bytes, str)):
        value = json.loads(value)
    # Control characters are escaped in JSON, so the text fits one "data:" line. Held as
    # UTF-8, which is what is sent and what the bounds count.
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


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


def read_application_config(folder):
    """(bundle identifier, launch secret wanted) from folder/application.json. The second
    is True only for the JSON value true of "launchSecret"."""
    path = os.path.join(folder, "application.json")
    try:
        with open(path, "rb") as stream:
            config = json.load(stream)
    except (OSError, ValueError) as error:
        raise ConfigError("cannot read %s: %s" % (path, error))
    identifier = config.get("bundleIdentifier") if isinstance(config, dict) else None
    if not isinstance(identifier, str) or not identifier:
        raise ConfigError('%s has no "bundleIdentifier"' % path)
    return identifier, config.get("launchSecret") is True


def read_bundle_identifier(folder):
    return read_application_config(folder)[0]


LAUNCH_SECRET_VARIABLE = "TESSAVINBUNDLE_LAUNCH_SECRET_FD"
_LAUNCH_SECRET = re.compile(r"[0-9A-Fa-f]{64}")
_DESCRIPTOR = re.compile(r"[0-9]{1,9}")


def take_launch_secret():
    """The secret the host handed over for this launch, or None when it handed none over.

    The host writes 64 hexadecimal characters into a pipe whose read end the child inherits,
    named by LAUNCH_SECRET_VARIABLE. Read to its end once; the descriptor is closed and the
    variable removed, so that no process this one starts inherits either. ConfigError when
    the variable names no readable descriptor or the pipe gives anything else."""
    named = os.environ.pop(LAUNCH_SECRET_VARIABLE, None)  # pop unsets it for the process too
    if named is None:
        return None
    if not _DESCRIPTOR.fullmatch(named):
        raise ConfigError("%s=%r names no file descriptor to read the launch secret from"
                          % (LAUNCH_SECRET_VARIABLE, named))
    fd = int(named)
    secret = b""
    try:
        while len(secret) <= 64:  # anything longer is no secret of ours: stop reading
            piece = os.read(fd, 128)
            if not piece:
                break
            secret += piece
    except OSError as error:
        raise ConfigError("cannot read the launch secret from descriptor %d (%s=%s): %s"
                          % (fd, LAUNCH_SECRET_VARIABLE, named, error.strerror))
    finally:
        try:
            os.close(fd)
        except OSError:
            pass
    if not _LAUNCH_SECRET.fullmatch(secret.decode("ascii", "replace")):
        raise ConfigError("the launch secret from descriptor %d is not 64 hexadecimal characters "
                          "(%d bytes came)" % (fd, len(secret)))
    return secret.decode("ascii")


def take_inherited_sockets():
    """The listening sockets the host handed over, by name ("plain", "secure").

    A child whose application.json says "listenSockets": true gets its sockets from the host,
    which opened them before the child started, as the common socket-activation convention has
    them: descriptors from 3 on, LISTEN_FDS their count, LISTEN_PID this process's id and
    LISTEN_FDNAMES their names joined by ':'. The variables are removed so that no process this
    one starts takes the sockets for its own. An empty dictionary when none were handed over
    (the child was started by hand): the child then binds its ports itself."""
    count = os.environ.pop("LISTEN_FDS", None)
    pid = os.environ.pop("LISTEN_PID", None)
    names = os.environ.pop("LISTEN_FDNAMES", "")
    if not count or not pid or not count.isdigit() or not pid.isdigit() or int(pid) != os.getpid():
        return {}
    names = names.split(":")
    sockets = {}
    for index in range(min(int(count), 64)):
        fd = 3 + index
        try:
            sock = socket.socket(fileno=fd)
        except OSError:
            continue
        if sock.type != socket.SOCK_STREAM or not sock.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
            sock.detach()
            continue
        sock.set_inheritable(False)
        sockets[names[index] if index < len(names) and names[index] else "fd%d" % fd] = sock
    return sockets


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
    launch_secret: whether the host hands over a secret at each launch (default:
    ``"launchSecret": true`` in ``application.json``); it is taken here, once.
    """

    MAX_BODY = 512 << 20
    MAX_SYSTEM_DATA = 64 << 10
    KEEP_ALIVE_SECONDS = 15  # an idle event stream sends a comment this often
    # Time limits on every connection, so that a slow or silent client cannot hold a thread:
    HANDSHAKE_SECONDS = 5  # from the connection to the end of the TLS handshake
    IDLE_SECONDS = 2  # a connection (or a kept-alive one) without a request begun
    HEAD_SECONDS = 5  # from a request's first byte to the end of its head
    WAIT_SECONDS = 5  # each wait for the client while serving; and in all, this plus
    GRANTED_BYTES_PER_SECOND = 64 << 10  # one second per 64 KiB of the body or of a write
    # Per server. Every connection has a thread of its own while it is open.
    MAX_CONNECTIONS = 128
    MAX_STREAMS = 16  # open event streams; one more ends the oldest (its page resumes)

    def __init__(self, bundle_id=None, folder=None, www=None, on_message=None, hub=None, launch_secret=None):
        self.folder = os.path.realpath(folder or os.path.dirname(os.path.realpath(sys.argv[0])))
        self.www = os.path.realpath(www or os.path.join(self.folder, "www"))
        self.on_message = on_message
        self.hub = hub or SessionHub()
        self.verbose = os.environ.get("TESSAVINBUNDLE_KIT_VERBOSE", "") not in ("", "0")
        self._routes = {}
        self._servers = []
        self._bundle_id = self._key = None
        self._config_error = None
        try:
            self._configure(bundle_id, launch_secret)
        except ConfigError as error:
            self._config_error = error  # raised by start() (run() makes it exit code 1)

    def _configure(self, bundle_id, launch_secret):
        if bundle_id is None or launch_secret is None:
            try:
                identifier, wanted = read_application_config(self.folder)
            except ConfigError:
                if bundle_id is None:
                    raise
                identifier, wanted = bundle_id, False
            bundle_id = bundle_id if bundle_id is not None else identifier
            launch_secret = wanted if launch_secret is None else launch_secret
        self._bundle_id = self._key = bundle_id
        if launch_secret:
            secret = take_launch_secret()
            if secret is None:
                print("%s: no launch secret was handed over (%s is not set): the one-time codes are "
                      "keyed by the bundle identifier" % (_name(), LAUNCH_SECRET_VARIABLE), file=sys.stderr)
            else:
                self._key = secret

    def _configured(self):
        if self._config_error:
            raise self._config_error

    @property
    def bundle_id(self):
        self._configured()
        return self._bundle_id

    @property
    def key(self):
        """The one-time codes' key: the launch secret when the host handed one over, else the
        bundle identifier."""
        self._configured()
        return self._key

    def route(self, method, path, handler):
        """Adds an endpoint of the application's own for its page (same origin checks as the
        token): handler(request) -> (status, content type, body bytes or text)."""
        self._routes[(method.upper(), path)] = handler

    def publish(self, session_id, name, data):
        """Sends a message of the child's own to the page(s), as if the host had posted it."""
        self.hub.publish_message(session_id, {"name": name, "data": data})

    def token(self):
        return current_token(self.key)

    # -- running --

    def start(self, port, secure_port=None):
        """Binds 127.0.0.1:port (and HTTPS on secure_port) and serves in background threads."""
        self._configured()  # fails before any port is taken
        plans = [(port, None)]
        if secure_port:
            certificate, key = make_tls_identity(os.path.join(self.folder, "data", "tls"))
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certificate, key)
            plans.append((secure_port, context))
        # Sockets the host handed over were the child's from the draw on: no other program could
        # take the port before the child started.
        inherited = take_inherited_sockets()
        for number, context in plans:
            try:
                server = _Server(("127.0.0.1", number), _handler_for(self, "https" if context else "http", number),
                                 Child.MAX_CONNECTIONS, Child.MAX_STREAMS,
                                 inherited.get("secure" if context else "plain"))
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


_BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         b"Content-Length: 21\r\nRetry-After: 1\r\nConnection: close\r\n\r\ntoo many connections\n")


class _Connection:
    __slots__ = ("socket", "accepted", "waiting_since")

    def __init__(self, sock):
        self.socket = sock
        self.accepted = time.monotonic()
        self.waiting_since = self.accepted  # waiting for a request; None while one is served


class _Server(ThreadingHTTPServer):
    """Serves each connection on a thread of its own, at most max_connections at once. A new
    connection beyond that closes the one waiting longest for a request, so that the host's
    probe always gets in; when every one is being served, the new one is answered 503 and
    closed on the accepting thread, without a thread of its own. At most max_streams event
    streams are open; one more ends the oldest."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64
    verbose = False

    def __init__(self, address, handler, max_connections, max_streams, listening=None):
        self.max_connections, self.max_streams = max_connections, max_streams
        self._guard = threading.Lock()
        self._connections = {}  # accepted socket -> _Connection
        self._streams = deque()  # handlers serving an event stream, oldest first
        if listening is None:
            super().__init__(address, handler)
            return
        # A socket the host handed over already listens: it is served as it is.
        super().__init__(address, handler, bind_and_activate=False)
        self.socket.close()
        self.socket = listening
        self.server_address = listening.getsockname()

    def process_request(self, request, client_address):
        with self._guard:
            admitted = len(self._connections) < self.max_connections
            if not admitted:
                waiting = [c for c in self._connections.values() if c.waiting_since is not None]
                if waiting:
                    oldest = min(waiting, key=lambda c: c.waiting_since)
                    del self._connections[oldest.socket]
                    _close_now(oldest.socket)
                    admitted = True
            if admitted:
                self._connections[request] = _Connection(request)
        if not admitted:
            return self._refuse(request)
        try:
            super().process_request(request, client_address)
        except RuntimeError:  # no thread to be had
            self._forget(request)
            self.shutdown_request(request)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._forget(request)

    def _refuse(self, request):
        try:
            if not isinstance(request, ssl.SSLSocket):  # a TLS client is only closed
                request.setblocking(False)  # never waits for the client
                request.send(_BUSY)
        except OSError:
            pass
        self.shutdown_request(request)

    def _forget(self, request):
        with self._guard:
            self._connections.pop(request, None)

    def connection(self, request):
        with self._guard:
            return self._connections.get(request)

    def set_waiting(self, connection, waiting):
        with self._guard:
            connection.waiting_since = time.monotonic() if waiting else None

    def open_stream(self, handler):
        """True when it ended older streams (whose waits must then be woken)."""
        with self._guard:
            ended = False
            while len(self._streams) >= self.max_streams:
                oldest = self._streams.popleft()
                oldest.stream_ended = ended = True
                _close_now(oldest.request)  # also ends a write the page does not take
            self._streams.append(handler)
            return ended

    def close_stream(self, handler):
        with self._guard:
            if handler in self._streams:
                self._streams.remove(handler)

    def handle_error(self, request, client_address):
        # A client that goes away or fails its TLS handshake is no news worth a traceback.
        if self.verbose:
            super().handle_error(request, client_address)


def _close_now(sock):
    """Ends a connection another thread serves: its receive or send fails at once, and that
    thread closes the socket. The plain socket's shutdown, so as not to touch TLS state."""
    try:
        socket.socket.shutdown(sock, socket.SHUT_RDWR)
    except OSError:
        pass


def _handler_for(child, scheme, port):
    class Handler(_Handler):
        pass
    Handler.child, Handler.scheme, Handler.port = child, scheme, str(port)
    return Handler


class _ClientInput(io.RawIOBase):
    """The connection's input: every receive within the handler's current time limits."""

    def __init__(self, handler):
        super().__init__()
        self._handler = handler

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._handler.receive(buffer)


class _ClientOutput(io.BufferedIOBase):
    """The connection's output, unbuffered: each write within WAIT_SECONDS plus a second per
    GRANTED_BYTES_PER_SECOND of it, so that a client that takes no data frees its thread."""

    def __init__(self, sock):
        super().__init__()
        self._socket = sock

    def writable(self):
        return True

    def write(self, data):
        with memoryview(data) as view:
            self._socket.settimeout(Child.WAIT_SECONDS + view.nbytes / Child.GRANTED_BYTES_PER_SECOND)
            self._socket.sendall(view)
            return view.nbytes


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = None  # the limits are kept by receive() and _ClientOutput
    stream_ended = False

    def version_string(self):
        return "TessavinBundleKit"

    def setup(self):
        self.record = self.server.connection(self.request) or _Connection(self.request)
        if isinstance(self.request, ssl.SSLSocket):
            self._handshake(self.record.accepted + Child.HANDSHAKE_SECONDS)
        super().setup()
        self.rfile = io.BufferedReader(_ClientInput(self), 1 << 16)
        self.wfile = _ClientOutput(self.request)
        self._deadline = math.inf
        self._head_begun = self._serving = True

    def _handshake(self, deadline):
        # In this worker, so a stalled handshake blocks no one else; within its time in all,
        # however slowly the client's bytes come.
        sock = self.request
        sock.setblocking(False)
        while True:
            try:
                sock.do_handshake()
                break
            except ssl.SSLWantReadError:
                readers, writers = [sock], []
            except ssl.SSLWantWriteError:
                readers, writers = [], [sock]
            except (OSError, ssl.SSLError):
                self.close_connection = True
                raise
            left = deadline - time.monotonic()
            if left <= 0 or not any(select.select(readers, writers, [], left)[:2]):
                raise TimeoutError("the TLS handshake took too long")
        sock.setblocking(True)

    def receive(self, buffer):
        now = time.monotonic()
        limit = self._deadline if not self._head_begun else min(self._deadline, now + Child.WAIT_SECONDS)
        if limit <= now:
            raise TimeoutError("the client took too long")
        self.request.settimeout(limit - now)
        got = self.request.recv_into(buffer)
        if got and not self._head_begun:
            self._head_begun = True  # a request's first byte: its head has its own time
            self._deadline = time.monotonic() + Child.HEAD_SECONDS
        return got

    def handle_one_request(self):
        # A new connection, or a kept-alive one after its answer: a request must begin soon.
        self.server.set_waiting(self.record, True)
        self._head_begun = self._serving = False
        self._deadline = time.monotonic() + Child.IDLE_SECONDS
        super().handle_one_request()

    def parse_request(self):
        ok = super().parse_request()
        self._head_in(ok)
        return ok

    def handle_expect_100(self):
        # Called once the head is in: the client sees "100 Continue" only once it is served.
        self._head_in(True)
        return super().handle_expect_100()

    def _head_in(self, ok):
        """The request is served now (not waiting for one); its body, if any, must come
        within its time."""
        if not self._serving:
            self._serving = self._head_begun = True
            self.server.set_waiting(self.record, False)
            length = self.headers.get("Content-Length", "") if ok else ""
            self._deadline = (time.monotonic() + Child.WAIT_SECONDS + int(length) / Child.GRANTED_BYTES_PER_SECOND
                              if length.isdigit() else math.inf)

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
        if not verify_token(self.child.key, self.headers.get("Bundle-Auth", "")):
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
        self._answer(200, data, "application/json", [("Cache-Control", "no-store")])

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
        if self.server.open_stream(self):
            hub.wake()
        try:
            self.wfile.write(b"retry: 1000\n\n")  # shows the stream open; asks for quick reconnects
            while True:
                events = hub.wait(session_id, after, Child.KEEP_ALIVE_SECONDS, lambda: self.stream_ended)
                if events is None:
                    return
                if not events:
                    self.wfile.write(b": keep-alive\n\n")
                for number, kind, line in events:
                    # The line as it is held, not a copy of it with the field names around.
                    self.wfile.write(("id: %s\nevent: %s\ndata: " % (hub.event_id(number), kind)).encode("ascii"))
                    self.wfile.write(line)
                    self.wfile.write(b"\n\n")
                    after = number
        except OSError:
            return  # the page went away (or took no data); it reconnects and resumes
        finally:
            self.server.close_stream(self)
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
