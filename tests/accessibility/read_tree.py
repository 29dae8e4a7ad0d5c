#!/usr/bin/env python3
"""Reads one application's accessibility tree as a screen reader does (AT-SPI, through pyatspi)
and prints it as JSON: one entry per element, in tree order, with its depth, role, name,
description and states.

Usage: read_tree.py APPLICATION-NAME
Exit code 2 when no application of that name is on the accessibility bus.
"""
import json
import sys

import pyatspi

# Deep enough for a web page's nesting; a loop in a broken tree ends here.
MAX_DEPTH = 80


def walk(element, depth, out):
    if element is None or depth > MAX_DEPTH:
        return
    try:
        states = element.getState()
        out.append({
            "depth": depth,
            "role": element.getRoleName(),
            "name": element.name or "",
            "description": element.description or "",
            "states": sorted(pyatspi.stateToString(s) for s in states.getStates()),
        })
        for index in range(element.childCount):
            walk(element.getChildAtIndex(index), depth + 1, out)
    except Exception as error:  # an element that went away while being read
        out.append({"depth": depth, "role": "", "name": "", "description": "", "states": [],
                    "error": str(error)})


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is not None and application.name == wanted:
            out = []
            walk(application, 0, out)
            json.dump(out, sys.stdout)
            return 0
    print("no application named %r on the accessibility bus" % wanted, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
