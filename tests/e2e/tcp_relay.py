#!/usr/bin/env python3
"""A remote shell for tests that reaches a daemon over TCP instead: it drops
its arguments (options, host, command) and joins its standard input and
output to 127.0.0.1 at the port in KORVO_TEST_RELAY_PORT."""
import os
import socket
import sys
import threading


def main():
    sock = socket.create_connection(("127.0.0.1", int(os.environ["KORVO_TEST_RELAY_PORT"])))

    def upstream():
        while True:
            data = os.read(0, 65536)
            if not data:
                break
            sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)

    threading.Thread(target=upstream, daemon=True).start()
    while True:
        data = sock.recv(65536)
        if not data:
            break
        os.write(1, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
