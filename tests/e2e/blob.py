#!/usr/bin/env python3
"""One bulk TCP transfer, bounded in time, for the end-to-end test.

  blob.py serve ADDR PORT send|recv FILE    accept one connection, then send FILE or
                                            receive into FILE; prints "ready" once listening
  blob.py connect ADDR PORT send|recv FILE  the other end

The sender half-closes after the last byte and waits for the receiver to close,
so a successful send means every byte was read on the other side.
"""
import socket
import sys

TIMEOUT = 60  # seconds without progress on any single call


def transfer(sock, direction, path):
    if direction == "send":
        with open(path, "rb") as f:
            while chunk := f.read(65536):
                sock.sendall(chunk)
        sock.shutdown(socket.SHUT_WR)
        while sock.recv(4096):
            pass
    else:
        with open(path, "wb") as f:
            while chunk := sock.recv(65536):
                f.write(chunk)
    sock.close()


def main():
    role, addr, port, direction, path = sys.argv[1:6]
    if role == "serve":
        ln = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ln.bind((addr, int(port)))
        ln.listen(1)
        ln.settimeout(TIMEOUT)
        print("ready", flush=True)
        conn, _ = ln.accept()
        ln.close()
    else:
        conn = socket.create_connection((addr, int(port)), timeout=TIMEOUT)
    conn.settimeout(TIMEOUT)
    transfer(conn, direction, path)


if __name__ == "__main__":
    main()
