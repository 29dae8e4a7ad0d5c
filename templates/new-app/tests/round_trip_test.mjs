// Starts the application in a throw-away home without a display, waits until its page has
// asked the window "greet" through the bridge and reported the answer, then ends the application
// and checks that its child ended with it. Node's own test runner, nothing to install.
//
// The page's side is child/www/round-trip.js, loaded by child/www/index.html: keep both while you
// keep this test, and change the rest of the page as you like.
//
// usage: node round_trip_test.mjs PATH-TO-APPLICATION

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

const BUNDLE_ID = "__BUNDLE_ID__";
const CHILD = "__APP_SLUG__-child";
// What the window answers the hook's "greet" (MessageReceived in src/main_window.cpp).
const EXPECTED = { greeting: "Hello, round trip, from the window" };
// The host's line once the first page has loaded (the logging category switched on below).
const PAGE_LOADED = "first document complete: ";
const REPORT = `${CHILD}: page reports `;
// A first start copies the child and starts the web engine; a slow machine takes a while.
const LOAD_LIMIT = 120;
// Once the page is there, its round trip takes well under a second.
const HOOK_LIMIT = 20;
const HOOK_FILES = "child/www/round-trip.js and its <script> line in child/www/index.html";

// Process ids whose command line names file (the child runs as "node file ...").
function running(file) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    let argumentsOf;
    try {
      argumentsOf = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
    } catch {
      continue;
    }
    if (argumentsOf.includes(file))
      found.push(Number(pid));
  }
  return found;
}

// The application's output, read as it comes, and the first of each event in it.
class Output {
  constructor(application) {
    this.lines = [];
    this.seen = new Map();
    this.waiters = new Set();
    for (const stream of [application.stdout, application.stderr])
      createInterface({ input: stream }).on("line", (line) => this.read(line));
    // "close" comes once both outputs are read to their end.
    application.on("close", (code, signal) => this.note("ended", code ?? signal));
  }

  read(line) {
    this.lines.push(line);
    if (line.includes(PAGE_LOADED)) {
      this.note("loaded", line.slice(line.indexOf(PAGE_LOADED) + PAGE_LOADED.length));
    } else if (line.includes(REPORT)) {
      let report;
      try {
        report = JSON.parse(line.slice(line.indexOf(REPORT) + REPORT.length));
      } catch {
        return;
      }
      if (report !== null && typeof report === "object" && "roundTrip" in report)
        this.note("round trip", report.roundTrip);
    }
  }

  note(kind, value) {
    if (!this.seen.has(kind))
      this.seen.set(kind, value);
    for (const waiter of this.waiters)
      waiter();
  }

  // [kind, value] once kind was seen, ["ended", exit code] when the application ended without
  // it, null when neither came in time.
  wait(kind, seconds) {
    return new Promise((resolve) => {
      const settle = (result) => {
        this.waiters.delete(check);
        clearTimeout(timer);
        resolve(result);
      };
      const check = () => {
        for (const which of [kind, "ended"])
          if (this.seen.has(which))
            return settle([which, this.seen.get(which)]);
      };
      const timer = setTimeout(() => settle(null), seconds * 1000);
      this.waiters.add(check);
      check();
    });
  }

  text() {
    return this.lines.join("\n");
  }
}

// null when the page reported the window's answer, else what went wrong.
async function roundTrip(output) {
  let event = await output.wait("loaded", LOAD_LIMIT);
  if (event === null)
    return `the page did not load within ${LOAD_LIMIT} s`;
  if (event[0] === "ended")
    return `the application ended (exit code ${event[1]}) before its page loaded`;
  const page = event[1];
  event = await output.wait("round trip", HOOK_LIMIT);
  if (event === null)
    return `the page ${page} loaded, but its round trip did not report within ${HOOK_LIMIT} s: keep ` +
           `${HOOK_FILES} (the child's POST /app/report prints the report), or take this test out of ` +
           "CMakeLists.txt";
  if (event[0] === "ended")
    return `the application ended (exit code ${event[1]}) before the page reported its round trip`;
  try {
    assert.deepEqual(event[1], EXPECTED);
  } catch {
    return `the round trip reported ${JSON.stringify(event[1])} instead of ${JSON.stringify(EXPECTED)} ` +
           '(the window answers "greet" in src/main_window.cpp)';
  }
  return null;
}

test("the page's call reaches the window and its answer the page", async () => {
  const application = path.resolve(process.argv[2]);
  const home = mkdtempSync(path.join(tmpdir(), "round-trip-"));
  try {
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: `${home}/data`,
      XDG_CONFIG_HOME: `${home}/config`,
      XDG_CACHE_HOME: `${home}/cache`,
      XDG_RUNTIME_DIR: `${home}/runtime`,
    };
    mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
    env.QT_QPA_PLATFORM ??= "offscreen";
    env.QT_LOGGING_RULES = [env.QT_LOGGING_RULES, "tessavinbundle.timing.info=true"].filter(Boolean).join(";");
    let flags = env.QTWEBENGINE_CHROMIUM_FLAGS ?? "--disable-gpu";
    if (process.geteuid() === 0) { // the web engine's sandbox does not run as root
      env.QTWEBENGINE_DISABLE_SANDBOX = "1";
      flags += " --no-sandbox";
    }
    env.QTWEBENGINE_CHROMIUM_FLAGS = flags;

    const app = spawn(application, [], { env, stdio: ["ignore", "pipe", "pipe"] });
    const output = new Output(app);
    const failure = await roundTrip(output);
    const child = path.join(env.XDG_DATA_HOME, BUNDLE_ID, "application", CHILD);
    const childRan = running(child).length > 0;

    const failures = failure ? [failure] : [];
    if (!output.seen.has("ended")) {
      app.kill("SIGTERM");
      const ended = await output.wait("ended", 30);
      if (ended === null) {
        app.kill("SIGKILL");
        failures.push("the application did not end within 30 s of SIGTERM");
      } else if (ended[1] !== 0) {
        failures.push(`the application ended with ${ended[1]} instead of 0 on SIGTERM`);
      }
    }
    if (!failure && !childRan)
      failures.push("the child was not running from the user's data folder");
    for (let tries = 0; running(child).length > 0 && tries < 100; ++tries)
      await sleep(100);
    const left = running(child);
    if (left.length > 0)
      failures.push(`the child outlived the application: ${left.join(", ")}`);
    if (failures.length > 0)
      assert.fail(`${failures.join("; ")}\nThe application's output:\n${output.text()}`);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
