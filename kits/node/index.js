// The child's side of the TessavinBundle bridge, on Node's standard library alone.
//
// A child application is a local web server that the host starts with `--port=N` (and
// `--secureport=M` for HTTPS) and shows in its window. This module is such a server: it serves
// the page's files, takes the host's messages (`POST /tessavinbundle/<session id>`, checked by
// their `Bundle-Auth` token) and relays them to the page as Server-Sent Events, and offers the
// page the auth token it needs for its own calls to the host.
//
// A whole child (an executable file with this shebang; import() so that it runs on Node 18):
//
//   #!/usr/bin/env node
//   import("tessavinbundle-kit").then(async ({ Child }) => process.exit(await new Child().run()));
//
// It reads `bundleIdentifier` from `application.json` beside the script and serves `www/` from
// there. docs/node-kit.md describes everything it offers.

import { spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import tls from "node:tls";
import { parseArgs } from "node:util";

// --- One-time codes and the auth token ------------------------------------------------------

export const TIME_STEP = 30; // seconds per code
export const DIGITS = 6;
const MODULUS = 10 ** DIGITS;
// Twenty decimal digits hold every 64-bit value; a longer token is no code of ours.
const MAX_TOKEN_LENGTH = 40;

function keyBytes(secret) {
  const key = typeof secret === "string" ? Buffer.from(secret, "utf8") : Buffer.from(secret);
  if (key.length === 0) throw new RangeError("the secret is empty");
  return key;
}

// The one-time code (RFC 6238, HMAC-SHA1, 30-second steps, six digits) for a moment. The secret
// is the bundle identifier (or the launch secret); its UTF-8 bytes are the key as they stand (no
// Base32). `at` is seconds since 1970 (default: now).
export function totpCode(secret, at = undefined) {
  const key = keyBytes(secret);
  const now = at === undefined ? Date.now() / 1000 : at;
  // The counter is the step number's low 32 bits, as the host computes it.
  const step = Math.floor(now / TIME_STEP) >>> 0;
  const counter = Buffer.alloc(8);
  counter.writeUInt32BE(step, 4);
  const digest = crypto.createHmac("sha1", key).update(counter).digest();
  const offset = digest[digest.length - 1] & 0x0f;
  return (digest.readUInt32BE(offset) & 0x7fffffff) % MODULUS;
}

// 42817 -> "3432383137": the code's decimal digits, each character hex-encoded.
export function encodeToken(code) {
  return Buffer.from(String(Math.trunc(Number(code))), "ascii").toString("hex");
}

// The decimal digits a token stands for, leading zeros removed ("0" for zero), or null for
// anything that is not hex-encoded decimal digits. (Digits, not a number: twenty of them are
// beyond a JavaScript number's exact range.)
export function decodeToken(token) {
  if (typeof token !== "string" || token.length === 0 || token.length % 2 !== 0 || token.length > MAX_TOKEN_LENGTH)
    return null;
  if (!/^[0-9A-Fa-f]+$/.test(token)) return null;
  const digits = Buffer.from(token, "hex");
  if (digits.length !== token.length / 2 || !digits.every((b) => b >= 0x30 && b <= 0x39)) return null;
  return digits.toString("ascii").replace(/^0+(?=.)/, "");
}

// True when the token is the code of the step of `at`, of one before or one after.
export function verifyToken(secret, token, at = undefined) {
  const digits = decodeToken(token);
  if (digits === null) return false;
  const now = at === undefined ? Date.now() / 1000 : at;
  let match = false;
  for (const delta of [0, -TIME_STEP, TIME_STEP]) {
    const expected = Buffer.from(String(totpCode(secret, now + delta)));
    const given = Buffer.from(digits);
    // Every step is compared, and each in constant time, so the answer's time says nothing.
    if (given.length === expected.length && crypto.timingSafeEqual(given, expected)) match = true;
  }
  return match;
}

// {token, validFor}: a token is good to the end of the next step.
export function currentToken(secret, at = undefined) {
  const now = at === undefined ? Date.now() / 1000 : at;
  const acceptedUntil = (Math.floor(now / TIME_STEP) + 2) * TIME_STEP;
  return { token: encodeToken(totpCode(secret, now)), validFor: Math.trunc(acceptedUntil - now) };
}

// --- Messages kept for the pages -------------------------------------------------------------

const SESSION_ID = /^[A-Za-z0-9._~-]{0,128}$/;

export function validSessionId(sessionId) {
  return typeof sessionId === "string" && SESSION_ID.test(sessionId);
}

class Backlog {
  constructor() {
    this.events = []; // {number, kind, line (UTF-8 Buffer)}, in number order
    this.bytes = 0;
    this.system = null;
    this.readers = 0;
    this.used = 0;
    this.listeners = new Set();
  }
}

// The events waiting for each page, one bounded backlog per session id, so that a page that
// reconnects (or reloads and names its last event) resumes where it left off.
//
// Each backlog keeps at most `backlogEvents` events and `backlogBytes` bytes; all of them
// together at most `totalEvents` events and `totalBytes` bytes, an event held by several
// sessions counted once. Beyond either, the oldest events go, in whichever session they are; a
// page that resumes after them gets what is left. The newest event is always kept, whatever its
// size. Beyond `sessions` sessions, the one used longest ago that no page reads goes.
export class SessionHub {
  static MESSAGE = "message";
  static SYSTEM_DATA = "systemData";

  constructor({
    backlogEvents = 1000,
    backlogBytes = 256 * 2 ** 20,
    sessions = 256,
    totalEvents = 20000,
    totalBytes = 512 * 2 ** 20,
  } = {}) {
    this.limits = { backlogEvents, backlogBytes, sessions, totalEvents, totalBytes };
    this._sessions = new Map();
    this._unaddressed = new Backlog(); // posted for every page while there was no session
    // Every event some backlog holds: number -> {count, bytes}, oldest first (numbers only
    // grow, and a Map keeps the order of insertion).
    this._held = new Map();
    this._heldBytes = 0;
    this._lastNumber = 0;
    this._use = 0;
    this._shutDown = false;
    // Ids of an earlier run of the child mean nothing to this one.
    this.run = crypto.randomBytes(6).toString("hex");
  }

  eventId(number) {
    return `${this.run}-${number}`;
  }

  // The number after which a page that last saw eventId resumes; 0: everything.
  resumeAfter(eventId) {
    const prefix = this.run + "-";
    if (typeof eventId !== "string" || !eventId.startsWith(prefix)) return 0;
    const rest = eventId.slice(prefix.length);
    return /^[0-9]{1,15}$/.test(rest) ? Number(rest) : 0;
  }

  // Queues a message {name, data} for the session; the empty id means every page (or the first
  // page to come, when there is none yet).
  publishMessage(sessionId, message) {
    this._publish(sessionId, SessionHub.MESSAGE, oneLine(message));
  }

  publishSystemData(sessionId, data) {
    this._publish(sessionId, SessionHub.SYSTEM_DATA, oneLine(data));
  }

  // The same with the event's line already written (compact JSON, UTF-8).
  publishLine(sessionId, kind, line) {
    this._publish(sessionId, kind, line);
  }

  // The latest system data of the session (UTF-8 JSON), or null.
  systemData(sessionId) {
    const session = this._sessions.get(sessionId);
    return session ? session.system : null;
  }

  // {events, bytes} that the backlogs hold together.
  held() {
    return { events: this._held.size, bytes: this._heldBytes };
  }

  // Events {number, kind, line} of the session with numbers above `after`.
  eventsAfter(sessionId, after) {
    return this._session(sessionId).events.filter((event) => event.number > after);
  }

  // A reader of the session: `listener()` is called whenever events arrive for it, until the
  // returned function is called. While a session has readers it is never dropped.
  subscribe(sessionId, listener) {
    const session = this._session(sessionId);
    session.readers += 1;
    session.listeners.add(listener);
    let done = false;
    return () => {
      if (done) return;
      done = true;
      session.readers -= 1;
      session.listeners.delete(listener);
    };
  }

  get shutDown() {
    return this._shutDown;
  }

  shutdown() {
    this._shutDown = true;
  }

  _publish(sessionId, kind, line) {
    this._lastNumber += 1;
    const event = { number: this._lastNumber, kind, line };
    let targets;
    if (sessionId !== "") {
      targets = [this._session(sessionId)];
    } else {
      targets = [...this._sessions].filter(([key]) => key !== "").map(([, session]) => session);
      if (targets.length === 0) targets = [this._unaddressed];
    }
    for (const backlog of targets) this._append(backlog, event);
    this._trimTotal();
    for (const backlog of targets) for (const listener of [...backlog.listeners]) listener();
  }

  _append(backlog, event) {
    if (event.kind === SessionHub.SYSTEM_DATA) backlog.system = event.line;
    backlog.events.push(event);
    backlog.bytes += event.line.length;
    const held = this._held.get(event.number);
    if (held === undefined) {
      this._held.set(event.number, { count: 1, bytes: event.line.length });
      this._heldBytes += event.line.length;
    } else {
      held.count += 1;
    }
    const { backlogEvents, backlogBytes } = this.limits;
    // The newest event is always kept, whatever its size.
    while (backlog.events.length > 1 && (backlog.events.length > backlogEvents || backlog.bytes > backlogBytes))
      this._dropOldest(backlog);
  }

  _dropOldest(backlog) {
    const event = backlog.events.shift();
    backlog.bytes -= event.line.length;
    const held = this._held.get(event.number);
    if (held !== undefined) {
      held.count -= 1;
      if (held.count === 0) {
        this._heldBytes -= held.bytes;
        this._held.delete(event.number);
      }
    }
  }

  _forget(backlog) {
    while (backlog.events.length > 0) this._dropOldest(backlog);
  }

  _trimTotal() {
    const { totalEvents, totalBytes } = this.limits;
    while (this._held.size > 1 && (this._held.size > totalEvents || this._heldBytes > totalBytes)) {
      // Backlogs are in number order: the oldest event held is at the front of every backlog
      // that holds it.
      const oldest = this._held.keys().next().value;
      for (const backlog of [this._unaddressed, ...this._sessions.values()])
        if (backlog.events.length > 0 && backlog.events[0].number === oldest) this._dropOldest(backlog);
      if (this._held.has(oldest)) return; // not where it should be; never loop on it
    }
  }

  _session(sessionId) {
    this._use += 1;
    let session = this._sessions.get(sessionId);
    if (session === undefined) {
      this._dropIdle();
      session = new Backlog();
      this._sessions.set(sessionId, session);
      if (sessionId !== "" && this._unaddressed.events.length > 0) {
        // The first page gets what was posted for every page before it came.
        for (const event of this._unaddressed.events) this._append(session, event);
        this._forget(this._unaddressed);
      }
    }
    session.used = this._use;
    return session;
  }

  _dropIdle() {
    while (this._sessions.size >= this.limits.sessions) {
      let idle = null;
      for (const [key, session] of this._sessions)
        if (session.readers === 0 && (idle === null || session.used < idle[0])) idle = [session.used, key];
      if (idle === null) return;
      this._forget(this._sessions.get(idle[1]));
      this._sessions.delete(idle[1]);
    }
  }
}

// Control characters are escaped in JSON, so the text fits one "data:" line. Held as UTF-8,
// which is what is sent and what the bounds count.
function oneLine(value) {
  if (typeof value === "string" || Buffer.isBuffer(value)) value = JSON.parse(String(value));
  return Buffer.from(JSON.stringify(value), "utf8");
}

// --- Configuration ---------------------------------------------------------------------------

export class UsageError extends Error {
  constructor(message) {
    super(message);
    this.name = "UsageError";
  }
}

export class ConfigError extends Error {
  constructor(message) {
    super(message);
    this.name = "ConfigError";
  }
}

function port(name, text) {
  if (text === undefined) return undefined;
  if (!/^[0-9]{1,5}$/.test(text) || Number(text) < 1 || Number(text) > 65535)
    throw new UsageError(`"--${name}": expected a number from 1 to 65535`);
  return Number(text);
}

// {port: N, securePort: M or null} from --port=N [--secureport=M].
export function parseCommandLine(args) {
  let values;
  try {
    ({ values } = parseArgs({
      args,
      options: { port: { type: "string" }, secureport: { type: "string" } },
      strict: true,
      allowPositionals: false,
    }));
  } catch (error) {
    throw new UsageError(error.message);
  }
  const plain = port("port", values.port);
  if (plain === undefined) throw new UsageError('"--port" is required');
  const secure = port("secureport", values.secureport) ?? null;
  if (secure === plain) throw new UsageError('"--port" and "--secureport" name the same port');
  return { port: plain, securePort: secure };
}

// {bundleId, launchSecret} from folder/application.json. launchSecret is true only for the
// JSON value true of "launchSecret".
export function readApplicationConfig(folder) {
  const file = path.join(folder, "application.json");
  let config;
  try {
    config = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (error) {
    throw new ConfigError(`cannot read ${file}: ${error.message}`);
  }
  const identifier = config !== null && typeof config === "object" ? config.bundleIdentifier : undefined;
  if (typeof identifier !== "string" || identifier === "") throw new ConfigError(`${file} has no "bundleIdentifier"`);
  return { bundleId: identifier, launchSecret: config.launchSecret === true };
}

export const LAUNCH_SECRET_VARIABLE = "TESSAVINBUNDLE_LAUNCH_SECRET_FD";

// The secret the host handed over for this launch, or null when it handed none over.
//
// The host writes 64 hexadecimal characters into a pipe whose read end the child inherits,
// named by LAUNCH_SECRET_VARIABLE. Read to its end once; the descriptor is closed and the
// variable removed, so that no process this one starts inherits either. ConfigError when the
// variable names no readable descriptor or the pipe gives anything else.
// The listening sockets the host handed over, as a Map from name ("plain", "secure") to
// descriptor. A child whose application.json says "listenSockets": true gets its sockets from the
// host, which opened them before the child started, as the common socket-activation convention
// has them: descriptors from 3 on, LISTEN_FDS their count, LISTEN_PID this process's id and
// LISTEN_FDNAMES their names joined by ':'. The variables are removed so that no process this
// one starts takes the sockets for its own. An empty Map when none were handed over (the child
// was started by hand): the child then binds its ports itself.
export function takeInheritedSockets() {
  const count = process.env.LISTEN_FDS;
  const pid = process.env.LISTEN_PID;
  const names = (process.env.LISTEN_FDNAMES ?? "").split(":");
  delete process.env.LISTEN_FDS;
  delete process.env.LISTEN_PID;
  delete process.env.LISTEN_FDNAMES;
  const sockets = new Map();
  if (!/^[0-9]{1,2}$/.test(count ?? "") || !/^[0-9]{1,10}$/.test(pid ?? "") || Number(pid) !== process.pid)
    return sockets;
  for (let index = 0; index < Number(count); ++index) {
    const fd = 3 + index;
    let kind;
    try {
      kind = fs.fstatSync(fd);
    } catch {
      continue;
    }
    if (!kind.isSocket()) continue;
    sockets.set(names[index] || `fd${fd}`, fd);
  }
  return sockets;
}

export function takeLaunchSecret() {
  const named = process.env[LAUNCH_SECRET_VARIABLE];
  if (named === undefined) return null;
  delete process.env[LAUNCH_SECRET_VARIABLE]; // processes started later get process.env
  if (!/^[0-9]{1,9}$/.test(named))
    throw new ConfigError(
      `${LAUNCH_SECRET_VARIABLE}=${JSON.stringify(named)} names no file descriptor to read the launch secret from`,
    );
  const fd = Number(named);
  const chunks = [];
  let length = 0;
  let waits = 0;
  try {
    const piece = Buffer.alloc(128);
    while (length <= 64) {
      // anything longer is no secret of ours: stop reading
      let got;
      try {
        got = fs.readSync(fd, piece, 0, piece.length, null);
      } catch (error) {
        // A descriptor that does not block: the host has the secret written before the start,
        // so a short wait, a few times over, is all it can take.
        if (error.code !== "EAGAIN" || ++waits > 2000) throw error;
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1);
        continue;
      }
      if (got === 0) break;
      chunks.push(Buffer.from(piece.subarray(0, got)));
      length += got;
    }
  } catch (error) {
    throw new ConfigError(
      `cannot read the launch secret from descriptor ${fd} (${LAUNCH_SECRET_VARIABLE}=${named}): ${error.message}`,
    );
  } finally {
    try {
      fs.closeSync(fd);
    } catch {
      // already closed, or never open
    }
  }
  const secret = Buffer.concat(chunks).toString("latin1");
  if (!/^[0-9A-Fa-f]{64}$/.test(secret))
    throw new ConfigError(
      `the launch secret from descriptor ${fd} is not 64 hexadecimal characters (${length} bytes came)`,
    );
  return secret;
}

function findCommand(name) {
  for (const folder of (process.env.PATH || "/usr/bin:/bin").split(path.delimiter)) {
    if (!folder) continue;
    const candidate = path.join(folder, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// {certificate, key} paths under folder: a self-signed certificate for 127.0.0.1 and localhost
// made by the openssl command (Node's crypto makes keys but no certificates), kept while it is
// good for more than a day and matches its key.
export function makeTlsIdentity(folder, openssl = undefined) {
  const certificate = path.join(folder, "certificate.pem");
  const key = path.join(folder, "private_key.pem");
  const usable = () => {
    try {
      if (fs.statSync(key).mode & 0o077) return false; // readable by others: not a secret any more
      const x509 = new crypto.X509Certificate(fs.readFileSync(certificate));
      if (!x509.checkPrivateKey(crypto.createPrivateKey(fs.readFileSync(key)))) return false;
      return Date.parse(x509.validTo) - Date.now() > 86400 * 1000;
    } catch {
      return false;
    }
  };
  if (usable()) return { certificate, key };
  const command = openssl || findCommand("openssl");
  if (!command) throw new ConfigError("HTTPS needs the openssl command, which was not found");
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  for (const file of [certificate, key]) fs.rmSync(file, { force: true });
  const oldMask = process.umask(0o077);
  let made;
  try {
    made = spawnSync(
      command,
      [
        "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "365",
        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
        "-keyout", key, "-out", certificate,
      ],
      { stdio: ["ignore", "ignore", "pipe"], timeout: 30000 },
    );
  } finally {
    process.umask(oldMask);
  }
  if (made.error || made.status !== 0)
    throw new ConfigError(
      "openssl could not make a certificate: " + (made.error ? made.error.message : String(made.stderr).trim()),
    );
  fs.chmodSync(key, 0o600);
  return { certificate, key };
}

// --- The server ------------------------------------------------------------------------------

const BUSY = Buffer.from(
  "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n" +
    "Content-Length: 21\r\nRetry-After: 1\r\nConnection: close\r\n\r\ntoo many connections\n",
);

const CONTENT_TYPES = {
  ".html": "text/html", ".htm": "text/html", ".js": "text/javascript", ".mjs": "text/javascript",
  ".css": "text/css", ".json": "application/json", ".map": "application/json", ".txt": "text/plain",
  ".svg": "image/svg+xml", ".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg",
  ".gif": "image/gif", ".webp": "image/webp", ".ico": "image/vnd.microsoft.icon", ".wasm": "application/wasm",
  ".woff": "font/woff", ".woff2": "font/woff2", ".ttf": "font/ttf", ".otf": "font/otf", ".xml": "text/xml",
  ".pdf": "application/pdf", ".mp3": "audio/mpeg", ".mp4": "video/mp4", ".webm": "video/webm",
  ".ts": "text/plain", ".d.ts": "text/plain", ".csv": "text/csv", ".md": "text/markdown",
};

const strictUtf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

function programName() {
  return path.basename(process.argv[1] || "") || "child";
}

// One accepted connection: whether it waits for a request (and since when), and the one
// deadline that holds for it now. Past the deadline it is destroyed.
class Connection {
  constructor(socket) {
    this.socket = socket; // the accepted TCP socket
    this.stream = socket; // what HTTP is spoken on: the socket, or its TLS layer
    this.waitingSince = performance.now(); // null while a request is served
    this.headBegun = false;
    this.timer = null;
  }

  deadline(ms) {
    this.clear();
    this.timer = setTimeout(() => this.destroy(), ms);
  }

  clear() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  destroy() {
    this.clear();
    this.stream.destroy();
    this.socket.destroy();
  }
}

// One listening port: HTTP, or HTTPS with the TLS layer put on each connection here, so that
// every connection is counted and timed from its accept. At most MAX_CONNECTIONS connections; a
// new one beyond that closes the one waiting longest for a request, so that the host's probe
// always gets in; when every one is being served, the new one is answered 503 and closed at
// once. At most MAX_STREAMS event streams are open; one more ends the oldest.
class Server {
  constructor(child, scheme, portNumber, secureContext) {
    this.child = child;
    this.scheme = scheme;
    this.port = String(portNumber);
    this.secureContext = secureContext;
    this.connections = new Set();
    this.streams = []; // open event streams, oldest first: {connection, end()}
    this.http = http.createServer(
      { maxHeaderSize: 64 * 1024, requestTimeout: 0, headersTimeout: 0, keepAliveTimeout: Child.IDLE_SECONDS * 1000 },
      (request, response) => this.serve(request, response),
    );
    this.http.timeout = 0;
    this.http.keepAliveTimeout = Child.IDLE_SECONDS * 1000; // also where the option is not known
    this.http.on("checkContinue", (request, response) => this.serve(request, response, true));
    this.http.on("clientError", (error, socket) => this.clientError(error, socket));
    this.listener = net.createServer({ pauseOnConnect: false }, (socket) => this.accept(socket));
  }

  // Binds 127.0.0.1:portNumber, or serves the listening socket the host handed over (fd).
  listen(portNumber, fd = undefined) {
    return new Promise((resolve, reject) => {
      const failed = (error) => reject(error);
      this.listener.once("error", failed);
      const where =
        fd === undefined ? { host: "127.0.0.1", port: portNumber, backlog: 64, exclusive: true } : { fd, exclusive: true };
      this.listener.listen(where, () => {
        this.listener.off("error", failed);
        this.listener.on("error", () => {}); // accept errors (no descriptors left) pass
        resolve();
      });
    });
  }

  close() {
    this.listener.close();
    for (const stream of [...this.streams]) stream.end();
    for (const connection of [...this.connections]) connection.destroy();
    this.connections.clear();
  }

  accept(socket) {
    socket.on("error", () => {});
    if (this.connections.size >= Child.MAX_CONNECTIONS) {
      let oldest = null;
      for (const connection of this.connections)
        if (connection.waitingSince !== null && (oldest === null || connection.waitingSince < oldest.waitingSince))
          oldest = connection;
      if (oldest === null) return this.refuse(socket);
      this.connections.delete(oldest);
      oldest.destroy();
    }
    const connection = new Connection(socket);
    this.connections.add(connection);
    socket.on("close", () => {
      connection.clear();
      this.connections.delete(connection);
    });
    if (!this.secureContext) return this.begin(connection);
    connection.deadline(Child.HANDSHAKE_SECONDS * 1000); // the TLS handshake, in all
    const secure = new tls.TLSSocket(socket, { isServer: true, secureContext: this.secureContext });
    connection.stream = secure;
    secure.on("error", () => connection.destroy());
    secure.once("secure", () => this.begin(connection));
  }

  refuse(socket) {
    if (this.secureContext) return socket.destroy(); // a TLS client is only closed
    socket.end(BUSY);
    setTimeout(() => socket.destroy(), 1000).unref(); // never waits for the client
  }

  // The connection is ready for HTTP: a request must begin soon, and its head then has its
  // own time however slowly it comes.
  begin(connection) {
    const stream = connection.stream;
    stream.tvbConnection = connection;
    this.waitForRequest(connection);
    this.http.emit("connection", stream);
    // Added after the HTTP server took the stream, so that it sees the bytes too.
    stream.on("data", () => {
      if (connection.waitingSince !== null && !connection.headBegun) {
        connection.headBegun = true;
        connection.deadline(Child.HEAD_SECONDS * 1000);
      }
    });
  }

  waitForRequest(connection) {
    connection.waitingSince = performance.now();
    connection.headBegun = false;
    connection.deadline(Child.IDLE_SECONDS * 1000);
  }

  clientError(error, socket) {
    // A head that cannot be read, or one too large: answered when it can be, then closed.
    const status = error.code === "HPE_HEADER_OVERFLOW" ? 431 : 400;
    if (socket.writable && !socket.destroyed && error.code !== "ECONNRESET")
      socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    setTimeout(() => socket.destroy(), 1000).unref();
  }

  serve(request, response, expectsContinue = false) {
    const connection = request.socket.tvbConnection;
    if (connection) {
      connection.waitingSince = null;
      connection.clear();
      const length = request.headers["content-length"];
      if (length !== undefined && /^[0-9]+$/.test(length) && Number(length) > 0) {
        // The body, if any, must come within its time.
        connection.deadline((Child.WAIT_SECONDS + Number(length) / Child.GRANTED_BYTES_PER_SECOND) * 1000);
        request.once("end", () => connection.clear());
      }
      response.once("finish", () => {
        if (!response.tvbClose && !connection.stream.destroyed) this.waitForRequest(connection);
      });
    }
    response.sendDate = false;
    response.setHeader("Server", "TessavinBundleKit");
    response.once("finish", () =>
      this.child.log(`${this.scheme} ${request.method} ${request.url.split("?")[0]} -> ${response.statusCode}`),
    );
    const exchange = new Exchange(this, request, response, expectsContinue);
    exchange.run().catch((error) => {
      if (this.child.verbose) console.error(`${programName()}: ${error.stack || error}`);
      if (!response.headersSent) exchange.answer(500, "Internal Server Error", { close: true });
      else response.destroy();
    });
  }

  openStream(stream) {
    while (this.streams.length >= Child.MAX_STREAMS) this.streams.shift().end();
    this.streams.push(stream);
  }

  closeStream(stream) {
    const at = this.streams.indexOf(stream);
    if (at >= 0) this.streams.splice(at, 1);
  }
}

// One request and its answer.
class Exchange {
  constructor(server, request, response, expectsContinue) {
    this.server = server;
    this.child = server.child;
    this.request = request;
    this.response = response;
    this.expectsContinue = expectsContinue;
    const url = request.url || "/";
    const query = url.indexOf("?");
    this.rawPath = query >= 0 ? url.slice(0, query) : url;
    this.query = new URLSearchParams(query >= 0 ? url.slice(query + 1) : "");
    try {
      this.path = decodeURIComponent(this.rawPath);
    } catch {
      this.path = null; // a broken percent-encoding names nothing
    }
  }

  async run() {
    const method = this.request.method;
    const own = this.path !== null ? this.child.routes.get(`${method} ${this.path}`) : undefined;
    if (own) return this.own(own);
    if (this.path === null) return this.answer(404, "Not Found");
    if (method === "HEAD") {
      if (this.path === "/") return this.answer(200, "", { type: "text/plain" }); // readiness and heartbeat
      return this.static();
    }
    if (method === "GET") {
      for (const [prefix, serve] of [
        ["/bundle/events/", () => this.events()],
        ["/bundle/system/", () => this.system()],
      ]) {
        if (this.path.startsWith(prefix)) {
          if (!this.pageAllowed()) return this.answer(403, "Forbidden");
          this.sessionId = this.path.slice(prefix.length);
          if (!this.sessionId || !validSessionId(this.sessionId)) return this.answer(400, "invalid session id");
          return serve();
        }
      }
      if (this.path === "/bundle/token") {
        if (!this.pageAllowed()) return this.answer(403, "Forbidden");
        return this.answer(200, JSON.stringify(this.child.token()), {
          type: "application/json",
          headers: { "Cache-Control": "no-store" },
        });
      }
      return this.static();
    }
    if (method === "POST") return this.post();
    return this.answer(405, "Method Not Allowed", { close: true, headers: { Allow: "GET, HEAD, POST" } });
  }

  answer(status, body, { type = "text/plain; charset=utf-8", headers = {}, close = false } = {}) {
    const response = this.response;
    if (response.headersSent || response.destroyed) return;
    if (typeof body === "string") body = Buffer.from(body + (type.startsWith("text/plain") && body ? "\n" : ""));
    response.statusCode = status;
    response.setHeader("Content-Type", type);
    response.setHeader("Content-Length", body.length);
    for (const [name, value] of Object.entries(headers)) response.setHeader(name, value);
    if (close) {
      response.setHeader("Connection", "close");
      response.tvbClose = true;
    }
    this.timeWrite(body.length);
    response.end(this.request.method === "HEAD" ? undefined : body);
  }

  // A write to the client must be taken within WAIT_SECONDS plus a second per
  // GRANTED_BYTES_PER_SECOND of it, so that a client that takes no data frees what it holds.
  timeWrite(bytes) {
    const connection = this.request.socket.tvbConnection;
    if (!connection) return;
    const timer = setTimeout(
      () => connection.destroy(),
      (Child.WAIT_SECONDS + bytes / Child.GRANTED_BYTES_PER_SECOND) * 1000,
    );
    const done = () => clearTimeout(timer);
    this.response.once("finish", done);
    this.response.once("close", done);
  }

  // Only the child's own page: Host names this server, Origin (if any) is its origin and
  // Sec-Fetch-Site (if any) says same-origin. No CORS headers are ever sent.
  pageAllowed() {
    const all = (name) => {
      const values = [];
      const raw = this.request.rawHeaders;
      for (let i = 0; i + 1 < raw.length; i += 2) if (raw[i].toLowerCase() === name) values.push(raw[i + 1]);
      return values;
    };
    const hosts = all("host");
    const origins = all("origin");
    const sites = all("sec-fetch-site");
    if (hosts.length !== 1 || origins.length > 1 || sites.length > 1) return false;
    const host = hosts[0].toLowerCase();
    const port = this.server.port;
    if (host !== `127.0.0.1:${port}` && host !== `localhost:${port}`) return false;
    if (origins.length === 1 && origins[0].toLowerCase() !== `${this.server.scheme}://${host}`) return false;
    return sites.length === 0 || sites[0] === "same-origin";
  }

  async post() {
    if (!this.path.startsWith("/tessavinbundle/")) return this.answer(404, "Not Found", { close: true });
    // Checked before the body is read, so that a refused request costs no memory.
    const auth = this.request.headers["bundle-auth"];
    if (!verifyToken(this.child.key, typeof auth === "string" ? auth : ""))
      return this.answer(401, "Bundle-Auth is missing or not a current code", { close: true });
    const sessionId = this.path.slice("/tessavinbundle/".length);
    if (!validSessionId(sessionId)) return this.answer(400, "invalid session id", { close: true });
    const system = String(this.request.headers["bundle-data"] || "").toLowerCase() === "true";
    const body = await this.body(system ? Child.MAX_SYSTEM_DATA : Child.MAX_BODY);
    if (body === null) return;
    let text;
    try {
      text = strictUtf8.decode(body);
    } catch (error) {
      if (error instanceof RangeError && /string/i.test(error.message))
        return this.answer(413, "the body is larger than this child can take as text", { close: true });
      return this.answer(400, "the body is not UTF-8");
    }
    const hub = this.child.hub;
    if (system) {
      let value;
      try {
        value = JSON.parse(text);
      } catch {
        value = undefined;
      }
      if (value === null || typeof value !== "object" || Array.isArray(value))
        return this.answer(400, "system data must be a JSON object");
      hub.publishLine(sessionId, SessionHub.SYSTEM_DATA, Buffer.from(JSON.stringify(value)));
      return this.answer(200, "OK");
    }
    const message = readMessage(text, body);
    text = null;
    if (message === null) return this.answer(400, 'expected a JSON object {"name": text, "data": value}');
    hub.publishLine(sessionId, SessionHub.MESSAGE, message.line);
    if (this.child.onMessage) {
      try {
        await this.child.onMessage(sessionId, message.name, message.data);
      } catch (error) {
        // The application's fault must not lose the answer.
        console.error(`${programName()}: onMessage failed: ${error && error.stack ? error.stack : error}`);
      }
    }
    return this.answer(200, "OK");
  }

  // The body, whole, as announced by Content-Length and at most limit bytes; null once it has
  // answered instead.
  body(limit) {
    const headers = this.request.headers;
    const length = headers["content-length"];
    if (headers["transfer-encoding"] !== undefined || length === undefined || !/^[0-9]+$/.test(length)) {
      this.answer(headers["transfer-encoding"] !== undefined ? 400 : 411, "a body with Content-Length is expected", {
        close: true,
      });
      return Promise.resolve(null);
    }
    const size = Number(length);
    if (size > limit) {
      this.answer(413, `the body is larger than ${limit} bytes`, { close: true });
      return Promise.resolve(null);
    }
    return readBody(this.request, size, this.expectsContinue ? this.response : null).then((body) => {
      if (body === null) {
        this.answer(400, "incomplete body", { close: true });
        return null;
      }
      return body;
    });
  }

  async own(handler) {
    if (!this.pageAllowed()) return this.answer(403, "Forbidden");
    if (this.expectsContinue) this.response.writeContinue();
    const request = this.request;
    // For the handler: the body as bytes, at most limit of them (null when it is not there whole).
    request.readBody = (limit = 1 << 20) => {
      const length = request.headers["content-length"];
      if (length === undefined || !/^[0-9]+$/.test(length) || Number(length) > limit) return Promise.resolve(null);
      return readBody(request, Number(length), null);
    };
    const result = await handler(request, this.response);
    if (this.response.headersSent || this.response.destroyed) return; // the handler answered itself
    const [status, type, body] = Array.isArray(result) ? result : [result.status, result.type, result.body];
    // The body as the handler gave it: bytes, or text as UTF-8.
    this.answer(status, Buffer.isBuffer(body) ? body : Buffer.from(typeof body === "string" ? body : body ?? ""), {
      type: type || "application/octet-stream",
      headers: { "Cache-Control": "no-store" },
    });
  }

  system() {
    const data = this.child.hub.systemData(this.sessionId);
    if (data === null) return this.answer(404, "no system data for this session yet");
    return this.answer(200, data, { type: "application/json", headers: { "Cache-Control": "no-store" } });
  }

  events() {
    const hub = this.child.hub;
    const lastSeen = this.request.headers["last-event-id"];
    let after = hub.resumeAfter(lastSeen || this.query.get("after") || "");
    const response = this.response;
    const connection = this.request.socket.tvbConnection;
    response.tvbClose = true;
    response.statusCode = 200;
    response.setHeader("Content-Type", "text/event-stream");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Connection", "close");
    // The stream runs until the connection closes: no chunked framing around the events.
    response.removeHeader("Transfer-Encoding");
    response.removeHeader("Content-Length");
    let stalled = null; // the timer of a write the page has not taken yet
    let ended = false;
    let keepAlive = null;
    let unsubscribe = () => {};
    const stream = {
      end: () => {
        if (ended) return;
        ended = true;
        clearInterval(keepAlive);
        clearTimeout(stalled);
        unsubscribe();
        this.server.closeStream(stream);
        if (connection) connection.destroy();
        else response.destroy();
      },
    };
    // Each write within its time; while the page has not taken one, nothing more is written.
    let pending = 0;
    const write = (chunk) => {
      if (ended) return;
      pending += chunk.length;
      if (!response.write(chunk) && stalled === null) {
        stalled = setTimeout(stream.end, (Child.WAIT_SECONDS + pending / Child.GRANTED_BYTES_PER_SECOND) * 1000);
      } else if (stalled === null) {
        pending = 0;
      }
    };
    const pump = () => {
      if (ended || stalled !== null) return;
      for (const event of hub.eventsAfter(this.sessionId, after)) {
        // The line as it is held, not a copy of it with the field names around.
        write(Buffer.from(`id: ${hub.eventId(event.number)}\nevent: ${event.kind}\ndata: `, "ascii"));
        write(event.line);
        write(Buffer.from("\n\n"));
        after = event.number;
        if (stalled !== null) return;
      }
    };
    response.on("drain", () => {
      clearTimeout(stalled);
      stalled = null;
      pending = 0;
      pump();
    });
    response.on("close", stream.end);
    this.server.openStream(stream);
    unsubscribe = hub.subscribe(this.sessionId, pump);
    write(Buffer.from("retry: 1000\n\n")); // shows the stream open; asks for quick reconnects
    keepAlive = setInterval(() => {
      if (stalled === null) write(Buffer.from(": keep-alive\n\n"));
    }, Child.KEEP_ALIVE_SECONDS * 1000);
    pump();
  }

  async static() {
    if (this.request.method !== "GET" && this.request.method !== "HEAD")
      return this.answer(405, "Method Not Allowed", { close: true });
    const www = this.child.www;
    let relative = this.path.replace(/^\/+/, "") || "index.html";
    if (relative.endsWith("/")) relative += "index.html";
    let full;
    let body;
    try {
      if (relative.includes("\0")) throw new Error("no such file");
      full = await fs.promises.realpath(path.join(www, relative));
      if (full !== www && !full.startsWith(www + path.sep)) throw new Error("outside the page folder");
      if (!(await fs.promises.stat(full)).isFile()) throw new Error("not a file");
      body = await fs.promises.readFile(full);
    } catch {
      return this.answer(404, "Not Found");
    }
    const name = path.basename(full).toLowerCase();
    let type = CONTENT_TYPES[name.endsWith(".d.ts") ? ".d.ts" : path.extname(name)] || "application/octet-stream";
    if (type.startsWith("text/")) type += "; charset=utf-8";
    // No-cache: an updated child must not be shown with the previous version's files.
    return this.answer(200, body, { type, headers: { "Cache-Control": "no-cache" } });
  }
}

// Reads exactly `size` bytes of the request's body (null when the client ends it sooner). The
// connection's deadline bounds how long that may take in all; each wait for the next piece is
// bounded by WAIT_SECONDS. continueTo: answer "100 Continue" first.
function readBody(request, size, continueTo) {
  return new Promise((resolve) => {
    if (continueTo) continueTo.writeContinue();
    const body = Buffer.allocUnsafe(size);
    let got = 0;
    let settled = false;
    const silent = setTimeout(() => {
      settle(null);
      request.socket.destroy();
    }, Child.WAIT_SECONDS * 1000);
    const settle = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(silent);
      request.off("data", onData);
      resolve(value);
    };
    const onData = (chunk) => {
      silent.refresh();
      const take = Math.min(chunk.length, size - got);
      chunk.copy(body, got, 0, take);
      got += take;
    };
    request.on("data", onData);
    request.once("end", () => settle(got === size ? body : null));
    request.once("close", () => settle(got === size ? body : null));
    request.once("error", () => settle(null));
  });
}

const MESSAGE_HEAD = '{"name":';
const DATA_KEY = ',"data":';

// The message of a body: {name, data, line}, line being the one-line form the page gets
// ({"name": ..., "data": ...} in that order, compact), or null when the body is not a JSON object
// with a text "name" and a "data". A body already in that form (how the host writes its
// messages) is sent on as it came, byte for byte: its numbers keep every digit.
function readMessage(text, bytes) {
  const kept = keptAsItCame(text);
  if (kept !== null) return { name: kept.name, data: kept.data, line: bytes };
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  if (typeof value.name !== "string" || !Object.prototype.hasOwnProperty.call(value, "data")) return null;
  let line;
  try {
    line = Buffer.from(JSON.stringify({ name: value.name, data: value.data }));
  } catch {
    return null; // nested beyond what can be written again
  }
  return { name: value.name, data: value.data, line };
}

// {name, data} when text is exactly {"name":<text>,"data":<value>} on one line, else null.
function keptAsItCame(text) {
  if (!text.startsWith(MESSAGE_HEAD + '"') || !text.endsWith("}") || /[\r\n]/.test(text)) return null;
  let end = MESSAGE_HEAD.length + 1;
  for (; end < text.length; end++) {
    const c = text.charCodeAt(end);
    if (c === 0x5c) end++; // a backslash: the next character is escaped
    else if (c === 0x22) break;
  }
  if (end >= text.length || !text.startsWith(DATA_KEY, end + 1)) return null;
  try {
    const name = JSON.parse(text.slice(MESSAGE_HEAD.length, end + 1));
    const data = JSON.parse(text.slice(end + 1 + DATA_KEY.length, text.length - 1));
    return typeof name === "string" ? { name, data } : null;
  } catch {
    return null;
  }
}

// --- The child -------------------------------------------------------------------------------

// A child application: serves `www`, relays the host's messages, offers tokens.
//
// bundleId: the host project's BundleID (default: `bundleIdentifier` of `application.json` in
// folder). folder: default the running script's folder. onMessage(sessionId, name, data): called
// for every message the host posts. launchSecret: whether the host hands over a secret at each
// launch (default: `"launchSecret": true` in `application.json`); it is taken here, once.
export class Child {
  static MAX_BODY = 512 * 2 ** 20;
  static MAX_SYSTEM_DATA = 64 * 2 ** 10;
  static KEEP_ALIVE_SECONDS = 15; // an idle event stream sends a comment this often
  // Time limits on every connection, so that a slow or silent client cannot hold on to it:
  static HANDSHAKE_SECONDS = 5; // from the connection to the end of the TLS handshake
  static IDLE_SECONDS = 2; // a connection (or a kept-alive one) without a request begun
  static HEAD_SECONDS = 5; // from a request's first byte to the end of its head
  static WAIT_SECONDS = 5; // a body in all within this plus
  static GRANTED_BYTES_PER_SECOND = 64 * 2 ** 10; // one second per 64 KiB; each write likewise
  // Per server.
  static MAX_CONNECTIONS = 128;
  static MAX_STREAMS = 16; // open event streams; one more ends the oldest (its page resumes)

  constructor({ bundleId, folder, www, onMessage, hub, launchSecret } = {}) {
    const script = process.argv[1] ? realpathOr(process.argv[1]) : process.cwd();
    this.folder = realpathOr(folder || path.dirname(script));
    this.www = realpathOr(www || path.join(this.folder, "www"));
    this.onMessage = onMessage || null;
    this.hub = hub || new SessionHub();
    this.verbose = !["", "0"].includes(process.env.TESSAVINBUNDLE_KIT_VERBOSE || "");
    this.routes = new Map();
    this._servers = [];
    this._bundleId = this._key = null;
    this._configError = null;
    try {
      this._configure(bundleId, launchSecret);
    } catch (error) {
      if (!(error instanceof ConfigError)) throw error;
      this._configError = error; // thrown by start() (run() makes it exit code 1)
    }
  }

  _configure(bundleId, launchSecret) {
    if (bundleId === undefined || launchSecret === undefined) {
      let config;
      try {
        config = readApplicationConfig(this.folder);
      } catch (error) {
        if (bundleId === undefined) throw error;
        config = { bundleId, launchSecret: false };
      }
      if (bundleId === undefined) bundleId = config.bundleId;
      if (launchSecret === undefined) launchSecret = config.launchSecret;
    }
    this._bundleId = this._key = bundleId;
    if (launchSecret) {
      const secret = takeLaunchSecret();
      if (secret === null)
        console.error(
          `${programName()}: no launch secret was handed over (${LAUNCH_SECRET_VARIABLE} is not set): ` +
            "the one-time codes are keyed by the bundle identifier",
        );
      else this._key = secret;
    }
  }

  _configured() {
    if (this._configError) throw this._configError;
  }

  get bundleId() {
    this._configured();
    return this._bundleId;
  }

  // The one-time codes' key: the launch secret when the host handed one over, else the bundle
  // identifier.
  get key() {
    this._configured();
    return this._key;
  }

  // An endpoint of the application's own for its page (same origin checks as the token):
  // handler(request, response) returns (or resolves to) [status, content type, body].
  route(method, routePath, handler) {
    this.routes.set(`${method.toUpperCase()} ${routePath}`, handler);
    return this;
  }

  // Sends a message of the child's own to the page(s), as if the host had posted it.
  publish(sessionId, name, data) {
    // A message always has its "data": nothing given is null.
    this.hub.publishMessage(sessionId, { name, data: data === undefined ? null : data });
  }

  // {token, validFor}: a token for the page's requests to the host, and how long it is taken.
  token() {
    return currentToken(this.key);
  }

  // Binds 127.0.0.1:port (and HTTPS on securePort) and serves. Rejects with ConfigError.
  async start(port, securePort = null) {
    this._configured(); // fails before any port is taken
    const plans = [[port, null]];
    if (securePort) {
      const identity = makeTlsIdentity(path.join(this.folder, "data", "tls"));
      const context = tls.createSecureContext({
        cert: fs.readFileSync(identity.certificate),
        key: fs.readFileSync(identity.key),
      });
      plans.push([securePort, context]);
    }
    // Sockets the host handed over were the child's from the draw on: no other program could
    // take the port before the child started.
    const inherited = takeInheritedSockets();
    for (const [number, context] of plans) {
      const server = new Server(this, context ? "https" : "http", number, context);
      try {
        await server.listen(number, inherited.get(context ? "secure" : "plain"));
      } catch (error) {
        await this.stop();
        throw new ConfigError(`cannot listen on 127.0.0.1:${number} (${error.code || error.message})`);
      }
      this._servers.push(server);
    }
  }

  // Closes the ports and every connection, the event streams included.
  async stop() {
    this.hub.shutdown();
    for (const server of this._servers) server.close();
    this._servers = [];
  }

  // Parses the command line, serves until SIGTERM, SIGINT or SIGHUP; resolves to the exit code:
  // 0 after such a signal, 1 when the configuration, TLS or a port fails, 2 for a bad command
  // line.
  async run(args = process.argv.slice(2)) {
    let options;
    try {
      options = parseCommandLine(args);
    } catch (error) {
      if (!(error instanceof UsageError)) throw error;
      console.error(`${programName()}: ${error.message}\nusage: ${programName()} --port=N [--secureport=M]`);
      return 2;
    }
    const signals = ["SIGTERM", "SIGINT", "SIGHUP"];
    let stopped;
    const stoppedBySignal = new Promise((resolve) => (stopped = resolve));
    const onSignal = () => stopped();
    for (const name of signals) process.on(name, onSignal);
    try {
      await this.start(options.port, options.securePort);
    } catch (error) {
      for (const name of signals) process.off(name, onSignal);
      if (!(error instanceof ConfigError)) throw error;
      console.error(`${programName()}: ${error.message}`);
      return 1;
    }
    this.log(
      `listening on 127.0.0.1:${options.port}` + (options.securePort ? ` and ${options.securePort} (https)` : ""),
    );
    await stoppedBySignal;
    for (const name of signals) process.off(name, onSignal);
    await this.stop();
    return 0;
  }

  log(text) {
    if (this.verbose) console.error(`${programName()}: ${text}`);
  }
}

function realpathOr(file) {
  try {
    return fs.realpathSync(file);
  } catch {
    return path.resolve(file);
  }
}
