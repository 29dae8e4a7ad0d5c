#!/usr/bin/env python3
"""Accessibility's cost: the demo's start to its first completed page and its memory once idle,
with the page's accessibility gate off and on, and with assistive technology inactive and active
on the desktop. Runs on a desktop of its own: Xvfb, a private session bus and the accessibility
bus (at-spi-bus-launcher), whose IsEnabled status each case sets.

Usage: bench/accessibility_bench.py [--runs N] [--settle S] [--build DIR]
Needs Xvfb, dbus-daemon and at-spi2-core (scripts/install-deps).
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import FIRST_PAGE, demo_environment  # noqa: E402

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
# (name, the page's gate, assistive technology on the desktop)
CASES = [
    ("gate off, no assistive technology", "0", False),
    ("gate on, no assistive technology", None, False),
    ("gate off, assistive technology active", "0", True),
    ("gate on, assistive technology active", None, True),
]


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        queue.extend(children.get(current, []))
    return found


def private_mib(pids, skip_name):
    """The processes' own memory (private pages, clean and dirty) in MiB, without the one named
    skip_name (the child, which is the same in every case). Private pages do not depend on what
    else runs: a shared library's pages would count less while other programs use it too."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/comm" % pid) as comm:
                if comm.read().strip() == skip_name:
                    continue
            with open("/proc/%d/smaps_rollup" % pid) as rollup:
                for line in rollup:
                    if line.startswith("Private_Clean:") or line.startswith("Private_Dirty:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total / 1024.0


def run_once(demo, env, settle, active, timeout=90):
    start = time.monotonic()
    process = subprocess.Popen([demo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    first_page = None
    seen = None
    try:
        while time.monotonic() - start < timeout:
            line = process.stderr.readline()
            if not line:
                break
            if "Assistive technology: " in line:
                seen = "Assistive technology: active" in line
            if FIRST_PAGE.search(line):
                first_page = (time.monotonic() - start) * 1000.0
                break
        if first_page is None:
            raise RuntimeError("the demo did not report its first page")
        if active is not None and seen != active:
            raise RuntimeError("the demo saw assistive technology %s, not %s" % (seen, active))
        # The log keeps coming: drain it so that the demo never blocks on a full pipe.
        drain = subprocess.Popen(["cat"], stdin=process.stderr, stdout=subprocess.DEVNULL)
        time.sleep(settle)
        memory = private_mib(descendants(process.pid), "tessavinbundlew")
        drain.kill()
    finally:
        os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return first_page, memory


def set_enabled(env, enabled):
    subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                    "variant:boolean:%s" % ("true" if enabled else "false")],
                   env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds idle before memory is read")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    args = parser.parse_args()
    demo = os.path.abspath(os.path.join(args.build, "bin", "tessavinbundle-demo"))
    for tool in ("Xvfb", "dbus-daemon", "dbus-send"):
        if not shutil.which(tool):
            sys.exit("%s is missing (scripts/install-deps)" % tool)
    if not os.access(LAUNCHER, os.X_OK):
        sys.exit("%s is missing (at-spi2-core)" % LAUNCHER)

    helpers = []
    with tempfile.TemporaryDirectory() as home:
        env = demo_environment(home)
        env["QT_QPA_PLATFORM"] = "xcb"
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, 0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        # The bus's launcher keeps IsEnabled in GSettings: in its memory, not the user's dconf.
        env["GSETTINGS_BACKEND"] = "memory"
        try:
            read, write = os.pipe()
            helpers.append(subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24"],
                                            pass_fds=(write,), stderr=subprocess.DEVNULL))
            os.close(write)
            env["DISPLAY"] = ":" + os.read(read, 16).decode().strip()
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                    "--address=unix:dir=" + home], stdout=subprocess.PIPE, text=True)
            helpers.append(bus)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            helpers.append(subprocess.Popen([LAUNCHER, "--launch-immediately"], env=env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            deadline = time.monotonic() + 10
            while True:
                try:
                    set_enabled(env, False)
                    break
                except subprocess.CalledProcessError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
            # The first start installs the child into the data folder: not counted.
            run_once(demo, env, 0, None)
            results = {name: [] for name, _, _ in CASES}
            # The cases take turns, so that a busy moment of the machine spreads over all of them.
            for _ in range(args.runs):
                for name, gate, active in CASES:
                    case_env = dict(env)
                    if gate is not None:
                        case_env["QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY"] = gate
                    set_enabled(env, active)
                    results[name].append(run_once(demo, case_env, args.settle, active))
        finally:
            for helper in reversed(helpers):
                helper.terminate()
                helper.wait(timeout=10)

    print("runs: %d per case, memory read %.0f s after the first page (medians; min .. max)" %
          (args.runs, args.settle))
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("%-40s %22s %26s" % ("case", "start to page, ms", "host + engine private, MiB"))
    for name, _, _ in CASES:
        pages = [r[0] for r in results[name]]
        memory = [r[1] for r in results[name]]
        print("%-40s %8.0f (%5.0f .. %5.0f) %10.1f (%6.1f .. %6.1f)" %
              (name, statistics.median(pages), min(pages), max(pages), statistics.median(memory), min(memory),
               max(memory)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
