#!/usr/bin/env python3
"""An HTTPS front before a real WebDAV or S3 peer that breaks the promises a careful store keeps, for the tests of
what the program does when a store does not keep them. Everything else is relayed unchanged (the Host header
included, which S3 signatures cover).

front.py --upstream https://127.0.0.1:PORT --ca CA --cert CERT --key KEY --mode MODE[,MODE]
  ignore-if-none-match   PUT requests lose their If-None-Match header (the store overwrites what exists)
  unconditional-delete   DELETE requests lose their If-Match header (the store deletes whatever is there)
  fail-delete            every DELETE is answered 500 and not relayed
Prints the port it listens on (127.0.0.1), then serves until it is terminated.
"""
import argparse
import http.client
import ssl
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
HOP = {"connection", "keep-alive", "transfer-encoding", "expect", "proxy-connection", "te", "upgrade", "content-length"}


class Front(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("front: %s\n" % (fmt % args))

    def relay(self):
        modes = ARGS.mode
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.command == "DELETE" and "fail-delete" in modes:
            return self.answer(500, [], b"")
        headers = []
        for k, v in self.headers.items():
            low = k.lower()
            if low in HOP:
                continue
            if low == "if-none-match" and self.command == "PUT" and "ignore-if-none-match" in modes:
                continue
            if low == "if-match" and self.command == "DELETE" and "unconditional-delete" in modes:
                continue
            headers.append((k, v))
        up = urllib.parse.urlsplit(ARGS.upstream)
        ctx = ssl.create_default_context(cafile=ARGS.ca)
        conn = http.client.HTTPSConnection(up.hostname, up.port, context=ctx, timeout=60)
        try:
            conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for k, v in headers:
                conn.putheader(k, v)
            if body or self.command in ("PUT", "POST"):
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body if body else None)
            res = conn.getresponse()
            data = res.read()
            kept = [(k, v) for k, v in res.getheaders() if k.lower() not in HOP | {"date", "server"}]
            self.answer(res.status, kept, data, res.getheader("Content-Length"))
        finally:
            conn.close()

    def answer(self, status, headers, data, head_length=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if self.command == "HEAD":
            self.send_header("Content-Length", head_length or "0")
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PROPFIND = do_MKCOL = do_MOVE = do_COPY = relay


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--upstream", required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--mode", default="")
    ARGS = p.parse_args()
    ARGS.mode = set(m for m in ARGS.mode.split(",") if m)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Front)
    httpd.daemon_threads = True
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print(httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
