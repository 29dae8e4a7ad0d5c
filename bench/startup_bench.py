#!/usr/bin/env python3
"""Start-up benchmark: from starting the demo process to the viewer's first completed page,
with the child's readiness wait broken out, side by side with headless Chromium loading the
same child page on the same machine.

Usage: bench/startup_bench.py [--runs N] [--build DIR]
Runs the demo on the offscreen platform in a temporary home; needs chromium for the comparison.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

READINESS = re.compile(r"readiness wait: (\d+) ms")
FIRST_PAGE = re.compile(r"first document complete: ")


def demo_environment(home):
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "QT_QPA_PLATFORM": "offscreen",
        "QTWEBENGINE_DISABLE_SANDBOX": "1",
        "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu --no-sandbox",
        "QT_LOGGING_RULES": "tessavinbundle.timing.info=true;qt.webenginecontext.debug=false",
    })
    return env


def run_demo_once(demo, env, timeout=60):
    """Returns (ms to first page, readiness ms) for one start of the demo."""
    start = time.monotonic()
    process = subprocess.Popen([demo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    readiness = None
    first_page = None
    try:
        while time.monotonic() - start < timeout:
            line = process.stderr.readline()
            if not line:
                break
            match = READINESS.search(line)
            if match:
                readiness = int(match.group(1))
            if FIRST_PAGE.search(line):
                first_page = (time.monotonic() - start) * 1000.0
                break
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if first_page is None or readiness is None:
        raise RuntimeError("the demo did not report its first page")
    return first_page, readiness


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("the child did not start")


def child_bind_times(child_folder, runs):
    """Milliseconds from starting the child alone until its port accepts a connection, probed
    every millisecond: the floor for the host's readiness wait."""
    times = []
    for _ in range(runs):
        port = free_port()
        start = time.monotonic()
        child = subprocess.Popen([os.path.join(child_folder, "tessavinbundleweb"), "--port=%d" % port],
                                 cwd=child_folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        break
                except OSError:
                    if time.monotonic() - start > 10:
                        raise RuntimeError("the child did not bind")
                    time.sleep(0.001)
            times.append((time.monotonic() - start) * 1000.0)
        finally:
            child.terminate()
            child.wait(timeout=10)
    return times


def run_chromium(chromium, url, runs, home):
    times = []
    for _ in range(runs):
        profile = tempfile.mkdtemp(dir=home)
        start = time.monotonic()
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                        "--user-data-dir=" + profile, "--dump-dom", url],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
        times.append((time.monotonic() - start) * 1000.0)
        shutil.rmtree(profile, ignore_errors=True)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    args = parser.parse_args()
    demo = os.path.abspath(os.path.join(args.build, "bin", "tessavinbundle-demo"))
    child_folder = os.path.abspath(os.path.join(args.build, "bin", "resources", "compiled", "linux"))

    with tempfile.TemporaryDirectory() as home:
        env = demo_environment(home)
        # The first start also installs the child into the data folder; it is reported apart.
        first_install = run_demo_once(demo, env)
        results = [run_demo_once(demo, env) for _ in range(args.runs)]
        pages = [r[0] for r in results]
        waits = [r[1] for r in results]

        binds = child_bind_times(child_folder, args.runs)
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        chromium_times = None
        if chromium:
            port = free_port()
            child = subprocess.Popen([os.path.join(child_folder, "tessavinbundleweb"), "--port=%d" % port],
                                     cwd=child_folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for_port(port)
                chromium_times = run_chromium(chromium, "http://127.0.0.1:%d/" % port, args.runs, home)
            finally:
                child.terminate()
                child.wait(timeout=10)

    print("runs: %d (medians, milliseconds)" % args.runs)
    print("%-48s %8.0f" % ("host: process start to first completed page", statistics.median(pages)))
    print("%-48s %8.0f" % ("  of which the child's readiness wait", statistics.median(waits)))
    print("%-48s %8.0f" % ("  the child alone: start to bound port", statistics.median(binds)))
    print("%-48s %8.0f" % ("  first start, child installed (one run)", first_install[0]))
    print("%-48s %8.0f .. %.0f" % ("  spread of the host's runs (min .. max)", min(pages), max(pages)))
    if chromium_times:
        print("%-48s %8.0f" % ("headless chromium: start to page loaded (--dump-dom)",
                               statistics.median(chromium_times)))
        print("%-48s %8.0f .. %.0f" % ("  spread of chromium's runs (min .. max)", min(chromium_times),
                                        max(chromium_times)))
        print("%-48s %8.2f" % ("ratio host / chromium (medians)",
                               statistics.median(pages) / statistics.median(chromium_times)))
    else:
        print("chromium not found: no comparison")
    return 0


if __name__ == "__main__":
    sys.exit(main())
