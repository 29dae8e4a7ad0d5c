#!/usr/bin/env python3
"""Checks the demo's macOS application bundle as the install step lays it out, without a Mac.

    check_bundle_layout.py BUILD_DIR BUNDLE_ID VERSION BUILD_NUMBER
        The install component "MacOSBundleLayout" of the build (cmake/MacOSBundle.cmake): the
        bundle's own resource rules with this system's demo and child standing in for the Mac's,
        Info.plist filled in from the template.
    check_bundle_layout.py --darwin BUILD_DIR BUNDLE_ID VERSION BUILD_NUMBER
        The Mac branch itself: tests/macos/darwin configured with -DCMAKE_SYSTEM_NAME=Darwin (Qt
        found as BUILD_DIR found it), built, so that CMake makes the bundle and its Info.plist,
        and installed.

Prints one line per finding and "N passed, N failed" at the end; exits 1 on any failure.
"""
import os
import plistlib
import re
import subprocess
import sys
import tempfile

failures = []
passes = 0


def check(condition, what):
    global passes
    if condition:
        passes += 1
    else:
        failures.append(what)
        print("FAILED: " + what)


def files_below(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            # Placeholders that keep an empty folder in git are no resources.
            if name.startswith("."):
                continue
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def run(command, what):
    done = subprocess.run(command, capture_output=True, text=True)
    check(done.returncode == 0, "%s: %s%s" % (what, done.stdout[-2000:], done.stderr[-2000:]))
    return done.returncode == 0


def cached(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def main(build, bundle_id, version, build_number):
    with tempfile.TemporaryDirectory(prefix="tvb-macos-layout-") as prefix:
        if run(["cmake", "--install", build, "--component", "MacOSBundleLayout", "--prefix", prefix],
               "cmake --install of the bundle layout"):
            check_bundle(prefix, build, bundle_id, version, build_number)


def main_darwin(build, bundle_id, version, build_number):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "darwin")
    with tempfile.TemporaryDirectory(prefix="tvb-macos-darwin-") as work:
        mac_build = os.path.join(work, "build")
        prefix = os.path.join(work, "prefix")
        if not run(["cmake", "-S", source, "-B", mac_build, "-G", "Ninja", "-DCMAKE_SYSTEM_NAME=Darwin",
                    "-DQt6_DIR=" + cached(build, "Qt6_DIR"), "-DTESSAVINBUNDLE_VERSION=" + version,
                    "-DTESSAVINBUNDLE_BUILD_NUMBER=" + build_number], "configure as a Mac"):
            return
        if not run(["cmake", "--build", mac_build], "build as a Mac"):
            return
        # CMake made the bundle in the build tree, Info.plist included, and the resources went in.
        built = os.path.join(mac_build, "bin", "tessavinbundle-demo.app", "Contents")
        check(os.path.isfile(os.path.join(built, "MacOS", "tessavinbundle-demo")), "the build tree's bundle")
        check(os.path.isfile(os.path.join(built, "Resources", "pictures", "logo_50x50.svg")),
              "the build tree's bundle holds the resources")
        if run(["cmake", "--install", mac_build, "--prefix", prefix], "cmake --install as a Mac"):
            with open(os.path.join(built, "Info.plist"), "rb") as made:
                with open(os.path.join(prefix, "tessavinbundle-demo.app", "Contents", "Info.plist"), "rb") as put:
                    check(made.read() == put.read(), "the installed Info.plist is the one CMake made")
            check_bundle(prefix, build, bundle_id, version, build_number)


def check_bundle(prefix, build, bundle_id, version, build_number):
    # Only the bundle, at the top of the prefix: what a disk image or /Applications receives.
    check(sorted(os.listdir(prefix)) == ["tessavinbundle-demo.app"], "the prefix holds the bundle alone: %s"
          % sorted(os.listdir(prefix)))
    contents = os.path.join(prefix, "tessavinbundle-demo.app", "Contents")

    with open(os.path.join(contents, "Info.plist"), "rb") as plist_file:
        text = plist_file.read()
    check(b"${" not in text and not re.search(rb"@[A-Za-z_]+@", text), "every value of Info.plist is filled in")
    info = plistlib.loads(text)
    expected = {
        "CFBundleIdentifier": bundle_id,
        "CFBundleShortVersionString": version,
        "CFBundleVersion": build_number,
        "CFBundleExecutable": "tessavinbundle-demo",
        "CFBundlePackageType": "APPL",
        "CFBundleName": "TessavinBundle Demo",
        "CFBundleInfoDictionaryVersion": "6.0",
        "NSHighResolutionCapable": True,
        "NSPrincipalClass": "NSApplication",
    }
    for key, value in expected.items():
        check(info.get(key) == value, "Info.plist %s is %r, not %r" % (key, info.get(key), value))
    # Apple's rule for the build number: one to three integers separated by dots.
    parts = str(info.get("CFBundleVersion", "")).split(".")
    check(1 <= len(parts) <= 3 and all(p.isdigit() for p in parts), "CFBundleVersion is numeric")
    check(bool(info.get("NSCameraUsageDescription")), "the camera's purpose is stated (the scanner)")

    executable = os.path.join(contents, "MacOS", info.get("CFBundleExecutable", ""))
    check(os.path.isfile(executable) and os.access(executable, os.X_OK),
          "Contents/MacOS holds the executable that CFBundleExecutable names")

    # The bundle's resources are what a plain build keeps in bin/resources, the shipped child
    # under the Mac's platform key.
    resources = os.path.join(contents, "Resources")
    plain = files_below(os.path.join(build, "bin", "resources"))
    plain = {p.replace(os.path.join("compiled", "linux"), os.path.join("compiled", "macos"), 1) for p in plain}
    bundled = files_below(resources)
    check(plain == bundled, "Contents/Resources holds what bin/resources holds: missing %s, more %s"
          % (sorted(plain - bundled), sorted(bundled - plain)))
    child = os.path.join(resources, "compiled", "macos", "tessavinbundleweb")
    check(os.path.isfile(child) and os.access(child, os.X_OK), "the child is inside the bundle and runs")
    for page in ("application.json", "www/index.html", "www/tessavinbundle-client.js"):
        check(os.path.isfile(os.path.join(resources, "compiled", "macos", page)), "the child's " + page)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    darwin = arguments[:1] == ["--darwin"]
    if darwin:
        arguments = arguments[1:]
    if len(arguments) != 4:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    (main_darwin if darwin else main)(*arguments)
    print("%d passed, %d failed" % (passes, len(failures)))
    sys.exit(1 if failures else 0)
