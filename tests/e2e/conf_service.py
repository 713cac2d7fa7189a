#!/usr/bin/env python3
"""The configuration service and the HTTP-DNS service, as the end-to-end test
needs them, over HTTPS with the test CA's certificate.

  conf_service.py --cert PEM --key KEY --conf ADDR:PORT --httpdns ADDR:PORT
                  --lease JSON --refused-token TOKEN --resolve-to ADDR --log FILE

The configuration service hands out the lease given on the command line to
every acquisition, except to callers whose "Authorization" is the refused
token: those get code 200003. Renewals succeed. The HTTP-DNS service answers
every lookup with the one address --resolve-to. Every request is appended to
--log as one JSON line (service, method, path, the headers the client sends).
Prints "ready" once both listeners are open; ends when stdin reaches its end.

With --behaviour FILE, the file's first word (read at every acquisition; no
file: "normal") makes the acquisition replies misbehave: "slow" answers after
15 seconds, "huge" sends a valid reply of 100 MB.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

ACQUIRE = "/api/v1/tunnel/lumora/network/acquire"
RENEW = "/api/v1/tunnel/lumora/network/renew"
SUCCESS = 10000
USER_NOT_FOUND = 200003

log_lock = threading.Lock()


def record(args, service, handler, body):
    entry = {
        "service": service,
        "method": handler.command,
        "path": handler.path,
        "authorization": handler.headers.get("Authorization"),
        "did": handler.headers.get("X-DID"),
        "name": handler.headers.get("X-NAME"),
        "platform": handler.headers.get("X-PLATFORM"),
        "body": body,
    }
    with log_lock, open(args.log, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def make_handler(args, service):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):  # quiet: the request log is the record
            pass

        def reply(self, obj, status=200):
            data = json.dumps(obj).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def huge_reply(self):
            head = b'{"code":10000,"message":"","data":' + args.lease.encode()[:-1] + b',"pad":"'
            tail = b'"}}'
            chunk = b"x" * (1 << 20)
            pad = 100 * len(chunk)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(head) + pad + len(tail)))
            self.end_headers()
            try:
                self.wfile.write(head)
                for _ in range(pad // len(chunk)):
                    self.wfile.write(chunk)
                self.wfile.write(tail)
            except OSError:
                pass  # the client stopped reading

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            record(args, service, self, body)
            url = urllib.parse.urlsplit(self.path)
            if service == "httpdns":
                host = urllib.parse.parse_qs(url.query).get("host", [""])[0]
                self.reply({"host": host, "ips": [args.resolve_to], "ttl": 60, "origin_ttl": 60,
                            "client_ip": self.client_address[0]})
            elif url.path == ACQUIRE and behaviour(args) == "slow":
                time.sleep(15)
                self.reply({"code": SUCCESS, "data": json.loads(args.lease), "message": ""})
            elif url.path == ACQUIRE and behaviour(args) == "huge":
                self.huge_reply()
            elif url.path == ACQUIRE:
                if self.headers.get("Authorization") == args.refused_token:
                    self.reply({"code": USER_NOT_FOUND, "data": None, "message": "user not found"})
                else:
                    self.reply({"code": SUCCESS, "data": json.loads(args.lease), "message": ""})
            elif url.path == RENEW:
                self.reply({"code": SUCCESS, "data": None, "message": ""})
            else:
                self.reply({"code": 404, "data": None, "message": "no such path"}, status=404)

        do_GET = handle_any
        do_POST = handle_any

    return Handler


def behaviour(args):
    if not args.behaviour:
        return "normal"
    try:
        with open(args.behaviour, encoding="utf-8") as f:
            return (f.read().split() or ["normal"])[0]
    except OSError:
        return "normal"


def serve(args, service, addr):
    host, port = addr.rsplit(":", 1)
    server = http.server.ThreadingHTTPServer((host, int(port)), make_handler(args, service))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    for name in ("cert", "key", "conf", "httpdns", "lease", "refused-token", "resolve-to", "log"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--behaviour", default="")
    args = p.parse_args()
    serve(args, "conf", args.conf)
    serve(args, "httpdns", args.httpdns)
    print("ready", flush=True)
    # The test that started us holds our stdin; its end is our end.
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
