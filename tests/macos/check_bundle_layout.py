#!/usr/bin/env python3
"""Checks the demo's macOS application bundle as the install step lays it out.

A Mac is not needed: the install component "MacOSBundleLayout" (cmake/MacOSBundle.cmake) runs the
bundle's own resource rules with this system's demo and child standing in for the Mac's, and
Info.plist filled in from the template as CMake fills it for the bundle.

    check_bundle_layout.py BUILD_DIR BUNDLE_ID VERSION BUILD_NUMBER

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


def main(build, bundle_id, version, build_number):
    with tempfile.TemporaryDirectory(prefix="tvb-macos-layout-") as prefix:
        install = subprocess.run(["cmake", "--install", build, "--component", "MacOSBundleLayout", "--prefix", prefix],
                                 capture_output=True, text=True)
        check(install.returncode == 0, "cmake --install of the bundle layout: " + install.stderr.strip())
        if install.returncode != 0:
            return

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
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    main(*sys.argv[1:])
    print("%d passed, %d failed" % (passes, len(failures)))
    sys.exit(1 if failures else 0)
