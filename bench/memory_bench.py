#!/usr/bin/env python3
"""Idle memory benchmark: the proportional set size (PSS) of the demo's whole process tree (the
host, the web engine's helper processes, the renderer, the child) once its first page is complete
and a settle time has passed, side by side with headless Chromium's whole tree showing the same
page from the same child.

Usage: bench/memory_bench.py [--runs N] [--settle S] [--build DIR] [--xvfb] [--quiet-wait S]
                              [--no-chromium] [--engine-flags "SWITCHES"]

PSS divides every shared page among the processes that map it, so the sum over a tree counts
each page once; it also means that another web engine running beside the measured tree (another
QtWebEngineProcess or chromium) takes its share of the shared libraries' pages and makes the
tree look smaller. Such processes are listed in a "warning" field, never stopped; beside PSS the
benchmark reports each tree's distinct resident pages (each physical page counted once, read from
/proc/PID/pagemap as root), which they do not move.
Prints one JSON line: both totals (medians of the runs, MiB), the ratio, and the split per
process kind (host / renderer / gpu / utility / zygote / child / crashpad / other).
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import demo_environment, free_port, wait_for_port  # noqa: E402

FIRST_PAGE = re.compile(r"first document complete: (\S+)")
ENGINE_NAMES = ("QtWebEngineProcess", "chromium", "chrome", "headless_shell")


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


def parents():
    """pid -> parent pid for every process now."""
    result = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        stat = read_text("/proc/%s/stat" % name)
        if stat is None:
            continue
        # The command name in parentheses may hold spaces and parentheses of its own.
        fields = stat[stat.rfind(")") + 2:].split()
        result[int(name)] = int(fields[1])
    return result


def tree(root):
    table = parents()
    members = [root]
    for pid in members:
        members.extend(child for child, parent in table.items() if parent == pid)
    return members


def command_line(pid):
    text = read_text("/proc/%d/cmdline" % pid)
    return text.replace("\0", " ").strip() if text else ""


def pss_kib(pid):
    text = read_text("/proc/%d/smaps_rollup" % pid)
    if text is None:
        return None
    match = re.search(r"^Pss:\s+(\d+) kB", text, re.MULTILINE)
    return int(match.group(1)) if match else None


PFN_MASK = (1 << 55) - 1
PRESENT = 1 << 63


def resident_frames(pid):
    """The physical page frames of pid's resident pages (root only; None otherwise)."""
    frames = set()
    ranges = []
    text = read_text("/proc/%d/smaps" % pid)
    if text is None:
        return None
    start = end = None
    for line in text.splitlines():
        head = line.split(" ", 1)[0]
        if "-" in head and not head.endswith(":"):
            start, end = (int(x, 16) for x in head.split("-"))
        elif line.startswith("Rss:") and int(line.split()[1]) > 0:
            ranges.append((start, end))
    try:
        with open("/proc/%d/pagemap" % pid, "rb") as pagemap:
            for start, end in ranges:
                pagemap.seek(start // 4096 * 8)
                data = pagemap.read((end - start) // 4096 * 8)
                for (entry,) in struct.iter_unpack("<Q", data):
                    if entry & PRESENT:
                        frames.add(entry & PFN_MASK)
    except OSError:
        return None
    if frames == {0}:
        return None  # page frame numbers are hidden from this user
    return frames


def kind_of(pid, cmd, parent_cmd, forks, host_pid, child_names):
    if pid == host_pid:
        return "host"
    executable = os.path.basename(cmd.split(" ", 1)[0]) if cmd else ""
    if executable in child_names:
        return "child"
    if "crashpad_handler" in executable:
        return "crashpad"
    match = re.search(r"--type=(\S+)", cmd)
    if not match:
        return "other"
    kind = match.group(1)
    # A process the zygote forks keeps the zygote's command line: the engine's renderers. With the
    # sandbox on, the zygote's first fork is the zygote proper, which forks the renderers.
    if kind == "zygote" and "--type=zygote" in parent_cmd and not forks:
        return "renderer"
    if kind == "gpu-process":
        return "gpu"
    return kind if kind in ("renderer", "utility", "zygote") else "other"


def measure_tree(root, child_names, extra=()):
    """Each process's PSS; and the tree's distinct resident pages (each physical page counted once,
    whoever else maps it: the figure another web engine running beside it does not move)."""
    members = tree(root) + list(extra)
    processes = []
    frames = set()
    for pid in members:
        own = resident_frames(pid)
        if own is None:
            frames = None
        elif frames is not None:
            frames |= own
    table = parents()
    for pid in members:
        cmd = command_line(pid)
        pss = pss_kib(pid)
        if pss is None:
            continue
        parent_cmd = command_line(table.get(pid, 0)) if pid != root else ""
        forks = any(parent == pid for parent in table.values())
        processes.append({"pid": pid, "kind": kind_of(pid, cmd, parent_cmd, forks, root, child_names),
                          "pssMiB": round(pss / 1024.0, 1)})
    return processes, (round(len(frames) * 4096 / 1048576.0, 1) if frames is not None else None)


def other_engines(measured):
    """Engine processes alive now that belong to none of the measured trees."""
    found = []
    for pid in parents():
        if pid in measured or pid == os.getpid():
            continue
        cmd = command_line(pid)
        executable = os.path.basename(cmd.split(" ", 1)[0]) if cmd else ""
        if any(name in executable for name in ENGINE_NAMES):
            found.append("%d %s" % (pid, cmd[:80]))
    return found


def wait_quiet(limit):
    """Waits up to limit seconds until no other web engine process runs."""
    deadline = time.monotonic() + limit
    while other_engines(set()) and time.monotonic() < deadline:
        time.sleep(1)


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def demo_run(demo, env, settle, quiet, timeout=90):
    """Starts the demo, waits for its first page and the settle time; returns (url, processes,
    warnings)."""
    wait_quiet(quiet)
    process = subprocess.Popen([demo], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    first = threading.Event()
    url = []

    def drain():
        for line in process.stderr:
            match = FIRST_PAGE.search(line)
            if match and not first.is_set():
                url.append(match.group(1))
                first.set()

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        if not first.wait(timeout):
            raise RuntimeError("the demo did not report its first page")
        time.sleep(settle)
        processes, unique = measure_tree(process.pid, ("tessavinbundleweb",))
        warnings = other_engines({p["pid"] for p in processes})
    finally:
        stop(process)
        reader.join(timeout=10)
    return url[0], (processes, unique), warnings


def devtools_port(profile, deadline):
    path = os.path.join(profile, "DevToolsActivePort")
    while time.monotonic() < deadline:
        text = read_text(path)
        if text and "\n" in text:
            return int(text.split("\n", 1)[0])
        time.sleep(0.05)
    raise RuntimeError("chromium did not open its DevTools port")


def chromium_run(chromium, url, home, env, settle, child_pid, quiet, timeout=90):
    """Headless Chromium showing url; once its page has its title (DevTools' list of targets),
    waits the settle time and measures its tree."""
    wait_quiet(quiet)
    profile = tempfile.mkdtemp(dir=home)
    process = subprocess.Popen([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--remote-debugging-port=0", "--user-data-dir=" + profile, url],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        deadline = time.monotonic() + timeout
        port = devtools_port(profile, deadline)
        while True:
            if time.monotonic() > deadline:
                raise RuntimeError("chromium did not load the page")
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as answer:
                targets = json.loads(answer.read())
            if any(t.get("type") == "page" and t.get("url") == url and t.get("title") not in ("", url)
                   for t in targets):
                break
            time.sleep(0.05)
        time.sleep(settle)
        # Chromium's crash handler detaches from its tree; it is Chromium's all the same.
        handlers = [pid for pid in parents()
                    if "crashpad_handler" in command_line(pid) and "--database=" + home in command_line(pid)]
        processes, unique = measure_tree(process.pid, (), handlers)
        warnings = other_engines({p["pid"] for p in processes} | {child_pid})
    finally:
        stop(process)
        shutil.rmtree(profile, ignore_errors=True)
    return (processes, unique), warnings


def split(runs):
    """Median PSS per kind over the runs (each run's kind summed first), and the process count."""
    kinds = sorted({p["kind"] for run, _ in runs for p in run})
    result = {}
    for kind in kinds:
        sums = [sum(p["pssMiB"] for p in run if p["kind"] == kind) for run, _ in runs]
        counts = [sum(1 for p in run if p["kind"] == kind) for run, _ in runs]
        result[kind] = {"pssMiB": round(statistics.median(sums), 1), "processes": max(counts)}
    return result


def figures(runs, prefix):
    """The medians and ranges of a series of runs: PSS summed over the tree, and the tree's
    distinct resident pages where they could be read."""
    pss = [sum(p["pssMiB"] for p in run) for run, _ in runs]
    result = {prefix + "TreeMiB": round(statistics.median(pss), 1),
              prefix + "TreeRangeMiB": [round(min(pss), 1), round(max(pss), 1)]}
    unique = [u for _, u in runs if u is not None]
    if len(unique) == len(runs):
        result[prefix + "DistinctMiB"] = round(statistics.median(unique), 1)
    result[prefix + "Split"] = split(runs)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=5.0, help="seconds after the first page")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--no-chromium", action="store_true", help="measure the demo alone")
    parser.add_argument("--quiet-wait", type=float, default=0.0,
                        help="seconds to wait before each start for other web engine processes to end")
    parser.add_argument("--xvfb", action="store_true",
                        help="run the demo on an X11 desktop of its own (Xvfb) instead of offscreen")
    parser.add_argument("--engine-flags", default="",
                        help="switches added to the demo's QTWEBENGINE_CHROMIUM_FLAGS, to try one")
    args = parser.parse_args()
    demo = os.path.abspath(os.path.join(args.build, "bin", "tessavinbundle-demo"))
    child_folder = os.path.abspath(os.path.join(args.build, "bin", "resources", "compiled", "linux"))

    warnings = []
    display = start_xvfb() if args.xvfb else None
    try:
        return measure(args, demo, child_folder, display, warnings)
    finally:
        if display:
            display[0].terminate()
            display[0].wait(timeout=10)


def start_xvfb():
    """An X server of its own; returns (process, display name)."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24"],
                              pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as announced:
        number = announced.readline().strip()
    if not number:
        server.kill()
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number


def measure(args, demo, child_folder, display, warnings):
    with tempfile.TemporaryDirectory() as home:
        env = demo_environment(home)
        if display:
            env.update({"QT_QPA_PLATFORM": "xcb", "DISPLAY": display[1]})
        if args.engine_flags:
            env["QTWEBENGINE_CHROMIUM_FLAGS"] += " " + args.engine_flags
        # The first start installs the child into the data folder; it is not measured.
        demo_run(demo, env, 0, args.quiet_wait)
        demo_runs = []
        url = None
        for _ in range(args.runs):
            url, processes, found = demo_run(demo, env, args.settle, args.quiet_wait)
            demo_runs.append(processes)
            warnings.extend(found)

        chromium = None if args.no_chromium else shutil.which("chromium") or shutil.which("chromium-browser")
        chromium_runs = []
        if chromium:
            # Chromium's own files (its crash reports among them) go to the temporary home too.
            chromium_env = {k: v for k, v in env.items() if not k.startswith("QT")}
            port = free_port()
            child = subprocess.Popen([os.path.join(child_folder, "tessavinbundleweb"), "--port=%d" % port],
                                     cwd=child_folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for_port(port)
                # The same page: the demo's first page's path on this child.
                path = "/" + url.split("/", 3)[3] if url.count("/") >= 3 else "/"
                for _ in range(args.runs):
                    processes, found = chromium_run(chromium, "http://127.0.0.1:%d%s" % (port, path), home,
                                                    chromium_env, args.settle, child.pid, args.quiet_wait)
                    chromium_runs.append(processes)
                    warnings.extend(found)
            finally:
                child.terminate()
                child.wait(timeout=10)

    result = {
        "benchmark": "idle memory (PSS of the whole process tree)",
        "runs": args.runs,
        "settleSeconds": args.settle,
        "platform": "xcb (Xvfb)" if display else "offscreen",
        "loadAverage": round(os.getloadavg()[0], 2),
    }
    result.update(figures(demo_runs, "host"))
    if chromium_runs:
        result.update(figures(chromium_runs, "chromium"))
        result["ratio"] = round(result["hostTreeMiB"] / result["chromiumTreeMiB"], 3)
        if "hostDistinctMiB" in result and "chromiumDistinctMiB" in result:
            result["ratioDistinct"] = round(result["hostDistinctMiB"] / result["chromiumDistinctMiB"], 3)
    elif not args.no_chromium:
        result["ratio"] = None
        result["note"] = "chromium not found: no comparison"
    if warnings:
        seen = sorted(set(warnings))
        result["warning"] = "%d other web engine processes ran beside the measured trees; their shares of " \
                            "shared pages lower the PSS figures (not the distinct ones): %s" % (
                                len(seen), "; ".join(seen[:4]) + ("; ..." if len(seen) > 4 else ""))
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
