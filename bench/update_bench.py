#!/usr/bin/env python3
"""Child update benchmark: a 50 MiB signed payload from the local update server, from the
manifest fetch to the configuration read again, against `curl -o` + `unzip -o` of the same
payload in the same run. Reports the median times, their ratio and the host's peak memory
above its idle size.

Usage: bench/update_bench.py [--build DIR] [--runs N] [--payload-mb M]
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--payload-mb", type=int, default=50)
    options = parser.parse_args()

    bench = os.path.join(options.build, "bin", "tessavinbundle-bench-update")
    child = os.path.join(options.build, "bin", "resources", "compiled", "linux")
    for needed in (bench, child, shutil.which("curl"), shutil.which("unzip")):
        if not needed or not os.path.exists(needed):
            sys.exit("update_bench: missing %s" % needed)

    scratch = tempfile.mkdtemp(prefix="update-bench-")
    http_port, https_port = free_port(), free_port()
    server = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "scripts", "update-server"), "--build", options.build,
         "--work", os.path.join(scratch, "server"), "--version", "9", "--payload-mb", str(options.payload_mb),
         "--http-port", str(http_port), "--https-port", str(https_port)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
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

        host_times, tool_times, memory = [], [], []
        app = os.path.join(scratch, "application")
        for _ in range(options.runs):
            installed_child(app, child)
            result = subprocess.run([bench, manifest_url, app, public_key], capture_output=True, text=True)
            if result.returncode != 0:
                sys.exit("update_bench: the update failed:\n" + result.stdout + result.stderr)
            figures = json.loads(result.stdout.strip().splitlines()[-1])
            assert figures["version"] == 9, figures
            host_times.append(figures["seconds"])
            memory.append((figures["peak_rss_kib"] - figures["idle_rss_kib"]) / 1024.0)

            installed_child(app, child)
            started = time.perf_counter()
            download = os.path.join(scratch, "payload.zip")
            subprocess.run(["curl", "-s", "-o", download, manifest_url], check=True)
            subprocess.run(["curl", "-s", "-o", download, payload_url], check=True)
            subprocess.run(["unzip", "-o", "-q", download, "-d", app], check=True)
            os.remove(download)
            tool_times.append(time.perf_counter() - started)

        host, tools = statistics.median(host_times), statistics.median(tool_times)
        print("payload: %.1f MiB (signed, %d runs)" % (payload_bytes / 1048576.0, options.runs))
        print("host update (manifest to reloaded configuration): median %.3f s" % host)
        print("curl -o + unzip -o of the same payload:           median %.3f s" % tools)
        print("ratio: %.2fx" % (host / tools))
        print("host peak memory above idle: median %.1f MiB, max %.1f MiB"
              % (statistics.median(memory), max(memory)))
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
