#!/usr/bin/env python3
"""The hand-written poster against the libcurl one, side by side in one run.

Runs the bridge round trip (plain and over TLS) and a file read whose message is a 143 MB post,
each with the library's poster and with the "-curl" copy of the benchmark, alternately, and
prints each figure as a ratio to its reference measured by the same process: the round trip's
median against a plain fetch() from the same page, the post's median (from the host's debug
line) against base64 encoding the same file.

--variant NAME=SUFFIX adds the benchmarks bin/tessavinbundle-bench-bridge<SUFFIX> and
-files<SUFFIX> (copies kept from another build, say) to the same run, so that two versions of
the poster are weighed in one run rather than on two different moments of the machine.

Usage: poster_bench.py --build BUILD_DIR [--rounds N] [--size-mb N] [--file-rounds N]
                       [--variant NAME=SUFFIX ...]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

ENV = dict(os.environ, QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1",
           QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-sandbox")


def run(command):
    done = subprocess.run(command, env=ENV, capture_output=True, text=True, timeout=3600)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    if done.returncode != 0 and not lines:
        sys.exit(f"{command[0]} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    return lines


def bridge(binary, rounds, secure):
    line = run([binary, "--rounds", str(rounds)] + (["--secure"] if secure else []))[0]
    return {"ms": line["bridgeMedianMs"], "reference_ms": line["fetchMedianMs"],
            "ratio": line["bridgeMedianMs"] / line["fetchMedianMs"]}


def post(binary, size_mb, rounds):
    lines = run([binary, "--size-mb", str(size_mb), "--rounds", str(rounds), "--files", "10",
                 "--list-rounds", "1"])
    read = next(line for line in lines if line.get("service") == "internal_fileRead")
    posts = [ms for ms in read["hostPostMs"] if ms >= 0]
    if not posts:
        sys.exit(f"{binary}: no post time came from the host's debug lines")
    ms = statistics.median(posts)
    return {"ms": ms, "reference_ms": read["base64EncodeMedianMs"], "ratio": ms / read["base64EncodeMedianMs"],
            "posts_ms": posts}


def main():
    options = argparse.ArgumentParser()
    options.add_argument("--build", required=True)
    options.add_argument("--rounds", type=int, default=300)
    # 107 MiB of file is a message of 143 MB: the Base64 text and its JSON around it.
    options.add_argument("--size-mb", type=int, default=107)
    options.add_argument("--file-rounds", type=int, default=3)
    options.add_argument("--variant", action="append", default=[], metavar="NAME=SUFFIX")
    arguments = options.parse_args()
    binaries = os.path.join(arguments.build, "bin")
    variants = [("hand-written", ""), ("libcurl", "-curl")]
    variants += [tuple(variant.split("=", 1)) for variant in arguments.variant]
    figures = {variant: {} for variant, _ in variants}
    # Alternately, so that a slow moment of the machine falls on all alike.
    for measure in ("round trip (plain)", "round trip (TLS)", "143 MB post"):
        for variant, suffix in variants:
            if measure == "143 MB post":
                result = post(os.path.join(binaries, "tessavinbundle-bench-files" + suffix), arguments.size_mb,
                              arguments.file_rounds)
            else:
                result = bridge(os.path.join(binaries, "tessavinbundle-bench-bridge" + suffix), arguments.rounds,
                                measure.endswith("(TLS)"))
            figures[variant][measure] = result
            print(json.dumps({"variant": variant, "measure": measure, **result}), flush=True)
    for measure in figures["hand-written"]:
        hand, curl = figures["hand-written"][measure]["ratio"], figures["libcurl"][measure]["ratio"]
        summary = {"measure": measure, "handWrittenRatio": round(hand, 3), "libcurlRatio": round(curl, 3),
                   "libcurlOverHandWritten": round(curl / hand, 3)}
        for variant, _ in variants[2:]:
            other = figures[variant][measure]["ratio"]
            summary[variant + "Ratio"] = round(other, 3)
            summary[variant + "OverHandWritten"] = round(other / hand, 3)
        print(json.dumps(summary))


if __name__ == "__main__":
    main()
