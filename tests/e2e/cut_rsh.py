#!/usr/bin/python3
"""A remote shell for tests whose connection breaks: it runs the command
here, as local_rsh.sh does, but passes only the first KORVO_CUT_BYTES bytes
of one direction (KORVO_CUT_DIR "up", towards the command, or "down", from
it) and then closes that direction at both ends. With KORVO_CUT_COUNT
naming a file it passes everything and writes there how many bytes went
up and down."""
import os
import subprocess
import sys
import threading


def main():
    args = sys.argv[1:]
    while args and args[0].startswith("-"):
        args = args[2:] if args[0] in ("-l", "-p") else args[1:]
    args = args[1:]  # the host
    to_child, child_in = os.pipe()
    child_out, from_child = os.pipe()
    child = subprocess.Popen(["sh", "-c", " ".join(args)], stdin=to_child, stdout=from_child)
    os.close(to_child)
    os.close(from_child)
    cut = os.environ.get("KORVO_CUT_DIR")
    limit = int(os.environ.get("KORVO_CUT_BYTES", "-1"))
    counts = {"up": 0, "down": 0}

    def pump(name, src, dst):
        left = limit if name == cut else -1
        try:
            while left != 0:
                data = os.read(src, 65536 if left < 0 else min(65536, left))
                if not data:
                    break
                view = memoryview(data)
                while view:
                    view = view[os.write(dst, view):]
                counts[name] += len(data)
                left -= len(data) if left > 0 else 0
        except OSError:
            pass  # the far end went away: this direction is over
        os.close(dst)
        os.close(src)

    up = threading.Thread(target=pump, args=("up", 0, child_in), daemon=True)
    down = threading.Thread(target=pump, args=("down", child_out, 1))
    up.start()
    down.start()
    # Like a real remote shell, end with the command and its output: the
    # client may wait for this process before it closes its end.
    code = child.wait()
    down.join()
    if os.environ.get("KORVO_CUT_COUNT"):
        with open(os.environ["KORVO_CUT_COUNT"], "w") as f:
            f.write(f"{counts['up']} {counts['down']}\n")
    sys.exit(code if code >= 0 else 128 - code)


main()
