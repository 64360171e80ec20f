#!/usr/bin/env python3
"""Checks that #include lines point down the layer order only.

Folders from bottom to top: platform, lib, util, protocol, filter, filelist,
delta, options, daemon, roles. A file may include headers of its own folder
and of lower ones. An include of a higher folder fails the check unless the
exact line is listed in scripts/layer-exceptions.txt with a reason; a listed
line that no longer exists fails too, so the list can only shrink.

Usage: scripts/check-layers.py [--count]   (--count prints the upward includes)
"""
import pathlib
import re
import sys

ORDER = ["platform", "lib", "util", "protocol", "filter", "filelist", "delta", "options",
         "daemon", "roles"]
ROOT = pathlib.Path(__file__).resolve().parents[1]
EXCEPTIONS = ROOT / "scripts" / "layer-exceptions.txt"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    parts = pathlib.PurePosixPath(path).parts
    if parts and parts[0] == "src" and len(parts) > 1:
        parts = parts[1:]
    return ORDER.index(parts[0]) if parts and parts[0] in ORDER else None


def upward_includes():
    found = []
    for top in ("platform", "lib", "src"):
        for f in sorted((ROOT / top).rglob("*")):
            if f.suffix not in (".h", ".cpp"):
                continue
            rel = f.relative_to(ROOT).as_posix()
            here = layer_of(rel)
            if here is None:
                continue
            for line in f.read_text(encoding="utf-8", errors="replace").splitlines():
                m = INCLUDE.match(line)
                if not m:
                    continue
                there = layer_of(m.group(1))
                if there is not None and there > here:
                    found.append(f"{rel}: {m.group(1)}")
    return found


def read_exceptions():
    listed = {}
    for n, raw in enumerate(EXCEPTIONS.read_text().splitlines(), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        entry, sep, reason = line.partition("  # ")
        if not sep or not reason.strip():
            sys.exit(f"{EXCEPTIONS.name}:{n}: an exception needs a reason after '  # '")
        listed[entry.strip()] = reason.strip()
    return listed


def main():
    found = upward_includes()
    if "--count" in sys.argv:
        print(len(found))
        return 0
    listed = read_exceptions() if EXCEPTIONS.exists() else {}
    bad = [f for f in found if f not in listed]
    stale = [e for e in listed if e not in found]
    for f in bad:
        print(f"upward include: {f}")
    for e in stale:
        print(f"stale exception (remove it from {EXCEPTIONS.name}): {e}")
    print(f"layers: {len(found)} upward includes, {len(listed)} listed exceptions, "
          f"{len(bad)} unlisted, {len(stale)} stale")
    return 1 if bad or stale else 0


if __name__ == "__main__":
    sys.exit(main())
