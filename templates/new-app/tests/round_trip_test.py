#!/usr/bin/env python3
"""Starts the application in a throw-away home without a display, waits until its page has
asked the window "greet" through the bridge and reported the answer, then ends the application
and checks that its child ended with it.

The page's side is child/www/round-trip.js, loaded by child/www/index.html: keep both while you
keep this test, and change the rest of the page as you like.

usage: round_trip_test.py PATH-TO-APPLICATION
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

BUNDLE_ID = "__BUNDLE_ID__"
CHILD = "__APP_SLUG__-child"
# What the window answers the hook's "greet" (MessageReceived in src/main_window.cpp).
EXPECTED = {"greeting": "Hello, round trip, from the window"}
# The host's line once the first page has loaded (the logging category switched on below).
PAGE_LOADED = "first document complete: "
REPORT = CHILD + ": page reports "
# A first start copies the child and starts the web engine; a slow machine takes a while.
LOAD_LIMIT = 120
# Once the page is there, its round trip takes well under a second.
HOOK_LIMIT = 20
HOOK_FILES = "child/www/round-trip.js and its <script> line in child/www/index.html"


def running(path):
    """Process ids whose command line names path (the child runs as "python3 path ...")."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as stream:
                arguments = stream.read().split(b"\0")
        except OSError:
            continue
        if path.encode() in arguments:
            found.append(int(pid))
    return found


class Output:
    """The application's output, read as it comes, and the first of each event in it."""

    def __init__(self, process):
        self.lines = []
        self.seen = {}
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.reader.start()

    def _note(self, kind, value):
        with self.changed:
            self.seen.setdefault(kind, value)
            self.changed.notify_all()

    def _read(self, process):
        for raw in process.stdout:
            line = raw.decode("utf-8", "replace").rstrip()
            self.lines.append(line)
            if PAGE_LOADED in line:
                self._note("loaded", line.split(PAGE_LOADED, 1)[1])
            elif REPORT in line:
                try:
                    report = json.loads(line.split(REPORT, 1)[1])
                except ValueError:
                    continue
                if isinstance(report, dict) and "roundTrip" in report:
                    self._note("round trip", report["roundTrip"])
        self._note("ended", process.wait())

    def wait(self, kind, seconds):
        """(kind, value) once kind was seen, ("ended", exit code) when the application ended
        without it, None when neither came in time."""
        with self.changed:
            self.changed.wait_for(lambda: kind in self.seen or "ended" in self.seen, seconds)
            for which in (kind, "ended"):
                if which in self.seen:
                    return which, self.seen[which]
            return None

    def text(self):
        return "\n".join(self.lines)


def round_trip(output):
    """None when the page reported the window's answer, else what went wrong."""
    event = output.wait("loaded", LOAD_LIMIT)
    if event is None:
        return "the page did not load within %d s" % LOAD_LIMIT
    if event[0] == "ended":
        return "the application ended (exit code %s) before its page loaded" % event[1]
    page = event[1]
    event = output.wait("round trip", HOOK_LIMIT)
    if event is None:
        return ("the page %s loaded, but its round trip did not report within %d s: keep %s "
                "(the child's POST /app/report prints the report), or take this test out of "
                "CMakeLists.txt" % (page, HOOK_LIMIT, HOOK_FILES))
    if event[0] == "ended":
        return "the application ended (exit code %s) before the page reported its round trip" % event[1]
    if event[1] != EXPECTED:
        return ("the round trip reported %s instead of %s (the window answers \"greet\" in "
                "src/main_window.cpp)" % (json.dumps(event[1]), json.dumps(EXPECTED)))
    return None


def main():
    application = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                   XDG_CACHE_HOME=home + "/cache", XDG_RUNTIME_DIR=home + "/runtime")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        env["QT_LOGGING_RULES"] = ";".join(filter(None, [env.get("QT_LOGGING_RULES"),
                                                         "tessavinbundle.timing.info=true"]))
        flags = env.get("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu")
        if os.geteuid() == 0:  # the web engine's sandbox does not run as root
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
            flags += " --no-sandbox"
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = flags

        process = subprocess.Popen([application], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = Output(process)
        failure = round_trip(output)
        child = os.path.join(env["XDG_DATA_HOME"], BUNDLE_ID, "application", CHILD)
        child_ran = bool(running(child))

        failures = [failure] if failure else []
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                code = process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                code = "no exit within 30 s"
            if code != 0:
                failures.append("the application ended with %s instead of 0 on SIGTERM" % code)
        output.reader.join(5)
        if not failure and not child_ran:
            failures.append("the child was not running from the user's data folder")
        deadline = time.monotonic() + 10
        while running(child) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = running(child)
        if left:
            failures.append("the child outlived the application: %s" % left)
        if failures:
            print("The application's output:\n" + output.text(), file=sys.stderr)
            print("FAILED: " + "; ".join(failures), file=sys.stderr)
            return 1
        print("round trip answered: %s" % json.dumps(EXPECTED))
        return 0


if __name__ == "__main__":
    sys.exit(main())
