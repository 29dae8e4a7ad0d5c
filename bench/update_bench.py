#!/usr/bin/env python3
"""Child update benchmark: a signed payload from the local update server, from the manifest fetch
to the configuration read again, against `curl -o` + `unzip -o` of the same payload in the same
run. Reports the median times, their ratio, where the host's time goes (its "update timing:"
debug lines) and the host's peak memory above its idle size.

Usage: bench/update_bench.py [--build DIR] [--runs N] [--payload-mb M[,M...]]

Several sizes (--payload-mb 5,50,500) end with a table of the cost per MiB of each side.
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1048576.0
# The host's steps in the order they run (update_timing.h); "download hash" and "download
# write" are parts of "download", done on the receiving thread as the bytes arrive.
STEPS = ["manifest", "statement", "download", "download hash", "download write", "install",
         "archive check", "clone", "unpack", "mark", "swap", "old child removed", "payload removed"]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def installed_child(folder, child):
    """A fresh application folder holding the built child at version 1."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    shutil.copytree(child, folder, symlinks=True)
    with open(os.path.join(folder, "application.json"), "w") as out:
        json.dump({"version": 1}, out)


def step_times(stderr):
    """The "update timing: STEP N ms" lines of one run, as {step: ms}."""
    steps = {}
    for line in stderr.splitlines():
        at = line.find("update timing: ")
        if at < 0 or not line.endswith(" ms"):
            continue
        name, value = line[at + len("update timing: "):-3].rsplit(" ", 1)
        steps[name] = steps.get(name, 0.0) + float(value)
    return steps


def timed(command):
    started = time.perf_counter()
    subprocess.run(command, check=True)
    return time.perf_counter() - started


def measure(options, bench, child, payload_mb):
    scratch = tempfile.mkdtemp(prefix="update-bench-")
    http_port, https_port = free_port(), free_port()
    server = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "scripts", "update-server"), "--build", options.build,
         "--work", os.path.join(scratch, "server"), "--version", "9", "--payload-mb", str(payload_mb),
         "--http-port", str(http_port), "--https-port", str(https_port)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    environment = dict(os.environ, QT_LOGGING_RULES="tessavinbundle.timing.debug=true")
    try:
        public_key = None
        for line in server.stdout:
            if line.startswith("public key:"):
                public_key = line.split(":", 1)[1].strip()
            if line.startswith("serving:"):
                break
        manifest_url = "http://127.0.0.1:%d/bundle/version.json" % http_port
        payload_url = "http://127.0.0.1:%d/bundle/child-9.zip" % http_port
        payload_bytes = os.path.getsize(os.path.join(scratch, "server", "bundle", "child-9.zip"))

        figures = {"host": [], "config": [], "tools": [], "curl": [], "unzip": [], "memory": [],
                   "steps": {}}
        app = os.path.join(scratch, "application")
        for _ in range(options.runs):
            installed_child(app, child)
            result = subprocess.run([bench, manifest_url, app, public_key], capture_output=True, text=True,
                                    env=environment)
            if result.returncode != 0:
                sys.exit("update_bench: the update failed:\n" + result.stdout + result.stderr)
            run = json.loads(result.stdout.strip().splitlines()[-1])
            assert run["version"] == 9, run
            figures["host"].append(run["seconds"])
            figures["config"].append(run["config_seconds"] * 1000.0)
            figures["memory"].append((run["peak_rss_kib"] - run["idle_rss_kib"]) / 1024.0)
            for name, ms in step_times(result.stderr).items():
                figures["steps"].setdefault(name, []).append(ms)

            installed_child(app, child)
            download = os.path.join(scratch, "payload.zip")
            fetched = timed(["curl", "-s", "-o", download, manifest_url])
            fetched += timed(["curl", "-s", "-o", download, payload_url])
            unzipped = timed(["unzip", "-o", "-q", download, "-d", app])
            os.remove(download)
            figures["curl"].append(fetched)
            figures["unzip"].append(unzipped)
            figures["tools"].append(fetched + unzipped)
        figures["payload_mib"] = payload_bytes / MiB
        return figures
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def report(figures, runs):
    host, tools = statistics.median(figures["host"]), statistics.median(figures["tools"])
    print("payload: %.1f MiB (signed, %d runs)" % (figures["payload_mib"], runs))
    print("host update (manifest to reloaded configuration): median %.3f s" % host)
    print("curl -o + unzip -o of the same payload:           median %.3f s (curl %.3f, unzip %.3f)"
          % (tools, statistics.median(figures["curl"]), statistics.median(figures["unzip"])))
    print("ratio: %.2fx" % (host / tools))
    print("host peak memory above idle: median %.1f MiB, max %.1f MiB"
          % (statistics.median(figures["memory"]), max(figures["memory"])))
    steps = figures["steps"]
    split = ["%s %.1f" % (name, statistics.median(steps[name])) for name in STEPS if name in steps]
    split += ["%s %.1f" % (name, statistics.median(values)) for name, values in sorted(steps.items())
              if name not in STEPS]
    split.append("configuration read %.1f" % statistics.median(figures["config"]))
    print("host split, medians in ms: " + ", ".join(split))
    print("  (download hash and download write happen inside download, as the bytes arrive; archive check,"
          " clone, unpack, mark, swap and old child removed inside install; no fsync in the path)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--payload-mb", default="50",
                        help="filler MiB in the payload; several, comma-separated, make a table")
    options = parser.parse_args()
    sizes = [int(size) for size in options.payload_mb.split(",")]

    bench = os.path.join(options.build, "bin", "tessavinbundle-bench-update")
    child = os.path.join(options.build, "bin", "resources", "compiled", "linux")
    for needed in (bench, child, shutil.which("curl"), shutil.which("unzip")):
        if not needed or not os.path.exists(needed):
            sys.exit("update_bench: missing %s" % needed)

    rows = []
    for size in sizes:
        figures = measure(options, bench, child, size)
        report(figures, options.runs)
        rows.append(figures)
        sys.stdout.flush()
    if len(rows) > 1:
        print()
        print("| payload | host | curl + unzip | ratio | host per MiB | curl + unzip per MiB | host peak above idle (max) |")
        print("|---|---|---|---|---|---|---|")
        for figures in rows:
            host, tools = statistics.median(figures["host"]), statistics.median(figures["tools"])
            mib = figures["payload_mib"]
            print("| %.1f MiB | %.3f s | %.3f s | %.2f× | %.2f ms | %.2f ms | %.1f MiB |"
                  % (mib, host, tools, host / tools, host * 1000 / mib, tools * 1000 / mib,
                     max(figures["memory"])))


if __name__ == "__main__":
    main()
