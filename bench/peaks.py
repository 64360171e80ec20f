#!/usr/bin/env python3
"""Runs a command and reports the peak resident memory (VmHWM) of it and of
every process it starts, by depth in its process tree. The kernel keeps the
high-water mark per process, so sampling it often is enough.

Usage: bench/peaks.py CMD [ARG...]   (prints "depth pid peak-KiB name" lines
and exits with the command's exit code)"""
import os
import subprocess
import sys
import time


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def high_water_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def main():
    proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    depth = {proc.pid: 0}
    peak = {}
    name = {}
    while True:
        done = proc.poll() is not None
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            pid = int(entry)
            if pid not in depth:
                parent = parent_of(pid)
                if parent not in depth:
                    continue
                depth[pid] = depth[parent] + 1
            kib = high_water_kib(pid)
            if kib is not None:
                peak[pid] = max(peak.get(pid, 0), kib)
                if pid not in name:
                    try:
                        with open(f"/proc/{pid}/comm") as f:
                            name[pid] = f.read().strip()
                    except OSError:
                        name[pid] = "?"
        if done:
            break
        time.sleep(0.02)
    for pid in sorted(peak, key=lambda p: (depth[p], p)):
        print(f"{depth[pid]} {pid} {peak[pid]} {name[pid]}")
    sys.exit(proc.returncode)


if __name__ == "__main__":
    main()
