#!/usr/bin/env python3
"""Starts the application in a throw-away home without a display, waits until its page has
asked the window and reported the window's answer, then ends the application and checks
that its child ended with it.

usage: round_trip_test.py PATH-TO-APPLICATION
"""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

BUNDLE_ID = "__BUNDLE_ID__"
CHILD = "__APP_SLUG__-child"
EXPECTED = 'page reports {"greeting": "Hello, __APP_NAME__ page, from the window"}'
TIME_LIMIT = 120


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


def main():
    application = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                   XDG_CACHE_HOME=home + "/cache", XDG_RUNTIME_DIR=home + "/runtime")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        flags = env.get("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu")
        if os.geteuid() == 0:  # the web engine's sandbox does not run as root
            env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
            flags += " --no-sandbox"
        env["QTWEBENGINE_CHROMIUM_FLAGS"] = flags

        process = subprocess.Popen([application], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = []
        seen = threading.Event()

        def read():
            for raw in process.stdout:
                line = raw.decode("utf-8", "replace").rstrip()
                lines.append(line)
                if EXPECTED in line:
                    seen.set()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        answered = seen.wait(TIME_LIMIT)
        child = os.path.join(env["XDG_DATA_HOME"], BUNDLE_ID, "application", CHILD)
        child_ran = bool(running(child))

        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            code = "no exit within 30 s"
        reader.join(5)
        deadline = time.monotonic() + 10
        while running(child) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = running(child)

        failures = []
        if not answered:
            failures.append("the page did not report the window's answer within %d s" % TIME_LIMIT)
        if not child_ran:
            failures.append("the child was not running from the user's data folder")
        if code != 0:
            failures.append("the application ended with %s instead of 0" % code)
        if left:
            failures.append("the child outlived the application: %s" % left)
        if failures:
            print("\n".join(lines), file=sys.stderr)
            print("FAILED: " + "; ".join(failures), file=sys.stderr)
            return 1
        print("round trip answered: " + EXPECTED)
        return 0


if __name__ == "__main__":
    sys.exit(main())
