// The Node kit's own pieces, in Node (node --test): its one-time codes against the published
// vectors, the token codec, the backlogs' bounds and sharing, and a host message kept byte for
// byte. What it does as a whole child is in child_protocol_test.cpp and e2e/node_kit_test.cpp.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const kit = await import(
  path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "kits", "node", "index.js")
);
const { Child, SessionHub, currentToken, decodeToken, encodeToken, totpCode, verifyToken } = kit;

test("codes are RFC 6238's SHA-1 vectors, cut to six digits", () => {
  const secret = "12345678901234567890";
  const vectors = [
    [59, 94287082],
    [1111111109, 7081804],
    [1111111111, 14050471],
    [1234567890, 89005924],
    [2000000000, 69279037],
    [20000000000, 65353130],
  ];
  for (const [at, eight] of vectors) assert.equal(totpCode(secret, at), eight % 1000000, `at ${at}`);
  assert.throws(() => totpCode("", 0), RangeError);
});

test("tokens are the code's digits, hex-encoded; anything else decodes to null", () => {
  assert.equal(encodeToken(42817), "3432383137");
  assert.equal(encodeToken(0), "30");
  const cases = [
    ["3432383137", "42817"],
    ["303034", "4"],
    ["3030", "0"],
    ["3A", null],
    ["34323", null],
    ["", null],
    ["4142", null],
    ["zz", null],
    ["3".repeat(42), null], // longer than any 64-bit number's digits
    [" 30", null],
    [42, null],
  ];
  for (const [token, digits] of cases) assert.equal(decodeToken(token), digits, JSON.stringify(token));
  assert.equal(decodeToken("3432383137".toUpperCase()), "42817");
});

test("a token is taken in its step, one before and one after, and no further", () => {
  const secret = "com.example.app";
  const at = 1_700_000_015;
  for (const [offset, taken] of [
    [0, true],
    [-30, true],
    [30, true],
    [-60, false],
    [60, false],
  ])
    assert.equal(verifyToken(secret, encodeToken(totpCode(secret, at + offset)), at), taken, `offset ${offset}`);
  assert.equal(verifyToken(secret, "3030" + encodeToken(totpCode(secret, at)), at), true, "leading zeros");
  assert.equal(verifyToken(secret, undefined, at), false);
  // Good to the end of the next step.
  assert.equal(currentToken(secret, 30 * 1000).validFor, 60);
  assert.equal(currentToken(secret, 30 * 1000 + 29.5).validFor, 30);
});

const names = (hub, session, after = 0) =>
  hub.eventsAfter(session, after).map((event) => JSON.parse(event.line).name);

test("messages for every page wait for the first one, then go to every session", () => {
  const hub = new SessionHub();
  hub.publishMessage("", { name: "early", data: 1 });
  assert.deepEqual(names(hub, "a"), ["early"]);
  assert.deepEqual(names(hub, "b"), []);
  hub.publishMessage("", { name: "all", data: 2 });
  assert.deepEqual(names(hub, "a"), ["early", "all"]);
  assert.deepEqual(names(hub, "b"), ["all"]);
  // One event held by two sessions counts once.
  assert.equal(hub.held().events, 2);
});

test("the backlogs drop their oldest beyond each bound, and always keep the newest", () => {
  const perSession = new SessionHub({ backlogEvents: 3 });
  for (const name of ["1", "2", "3", "4"]) perSession.publishMessage("s", { name, data: null });
  assert.deepEqual(names(perSession, "s"), ["2", "3", "4"]);

  const total = new SessionHub({ totalEvents: 3 });
  for (const [session, name] of [["a", "a1"], ["b", "b1"], ["a", "a2"], ["b", "b2"]])
    total.publishMessage(session, { name, data: null });
  assert.deepEqual(names(total, "a"), ["a2"]);
  assert.deepEqual(names(total, "b"), ["b1", "b2"]);

  const bytes = new SessionHub({ totalBytes: 100 });
  bytes.publishMessage("s", { name: "small", data: null });
  bytes.publishMessage("s", { name: "large", data: "x".repeat(500) });
  assert.deepEqual(names(bytes, "s"), ["large"]);
  assert.equal(bytes.held().events, 1);
});

test("beyond its session bound the hub forgets the session used longest ago that no page reads", () => {
  const hub = new SessionHub({ sessions: 2 });
  hub.publishMessage("read", { name: "r", data: null });
  const stop = hub.subscribe("read", () => {});
  hub.publishMessage("idle", { name: "i", data: null });
  hub.publishMessage("new", { name: "n", data: null });
  assert.deepEqual(names(hub, "read"), ["r"]);
  assert.deepEqual(names(hub, "idle"), []);
  stop();
});

test("ids resume only within this run", () => {
  const hub = new SessionHub();
  assert.equal(hub.resumeAfter(hub.eventId(7)), 7);
  for (const id of ["0123456789ab-7", `${hub.run}-x`, `${hub.run}-`, "", null]) assert.equal(hub.resumeAfter(id), 0);
});

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function post(port, body, token) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      { host: "127.0.0.1", port, method: "POST", path: "/tessavinbundle/s", headers: { "Bundle-Auth": token } },
      (response) => {
        response.resume();
        response.on("end", () => resolve(response.statusCode));
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

test("a message in the host's own form reaches the page byte for byte; others are rewritten", async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "node-kit-"));
  const seen = [];
  const child = new Child({
    bundleId: "com.example.unit",
    folder,
    launchSecret: false,
    onMessage: (session, name, data) => seen.push([session, name, data]),
  });
  await child.start(await freePort());
  try {
    const port = child._servers[0].listener.address().port;
    const token = child.token().token;
    const exact = '{"name":"n","data":{"big":123456789012345678901,"f":1.10,"t":"\\u00e9"}}';
    assert.equal(await post(port, exact, token), 200);
    assert.equal(await post(port, '{ "data": [1, 2], "name": "m" }', token), 200);
    assert.equal(await post(port, exact, "3030"), 401);
    const lines = child.hub.eventsAfter("s", 0).map((event) => event.line.toString());
    assert.deepEqual(lines, [exact, '{"name":"m","data":[1,2]}']);
    assert.deepEqual(
      seen.map(([session, name]) => [session, name]),
      [
        ["s", "n"],
        ["s", "m"],
      ],
    );
    assert.equal(seen[0][2].t, "é");
  } finally {
    await child.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
