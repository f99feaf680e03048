#!/usr/bin/env python3
"""A device server for tests: speaks the request and receipt records over HTTPS and can be told to misbehave.

POST /v1       the protocol exchange (bearer token and "kw-device" header required). Files live below --store.
POST /control  {"device": D, "faults": [F, ...]}: queue faults for D's next exchanges, one fault per exchange.
               F may hold: "status" (answer with it, body "body" or empty, nothing processed),
               "body" (answer 200 with this raw text, nothing processed), "delay" (seconds before answering),
               "append" (a receipt added after the real ones), "drop" (real receipts removed from the end),
               "stall_after" + "stall" (send that many body bytes, then wait that many seconds).
GET  /log?device=D   every request array D sent to /v1, in order.
Raw HTTP helpers for the client's own tests (any method):
  /echo                       the request as JSON: method, headers, body length and BLAKE3
  /redirect                   302 to /elsewhere
  /status?code=C              an empty answer with that status
  /bytes?n=N                  N bytes
  /stall?bytes=N&seconds=S    announces 2N bytes, sends N, waits S, sends the rest
  /trickle?n=N&gap=S          N bytes, one every S seconds
  /slow-headers?seconds=S     waits S before the status line
  /sink-stall?after=N&seconds=S   reads N bytes of the request body, waits S, closes without answering
"""
import argparse
import base64
import binascii
import json
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
LOCK = threading.Lock()
FAULTS = {}  # device -> list of fault dicts
LOG = {}  # device -> list of request arrays


def blake3(data: bytes) -> str:
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return out.stdout.decode().split()[0]


def resolve(path: str):
    """The file for a protocol path, or None when it would leave the store."""
    if not isinstance(path, str) or path == "" or path.startswith("/") or "\\" in path:
        return None
    parts = path.split("/")
    if any(p in ("", ".", "..") for p in parts):
        return None
    full = os.path.join(ARGS.store, *parts)
    real = os.path.realpath(full)
    if not real.startswith(os.path.realpath(ARGS.store) + os.sep):
        return None
    return full


def file_digest(full):
    if not os.path.isfile(full):
        return None
    with open(full, "rb") as f:
        data = f.read()
    return len(data), blake3(data)


def text(req, key):
    v = req.get(key)
    if not isinstance(v, str):
        raise ValueError(key)
    return v


def number(req, key):
    v = req.get(key)
    if not isinstance(v, int) or isinstance(v, bool) or v < 0:
        raise ValueError(key)
    return v


def carry_out(req):
    op = req.get("op")
    if op == "root":
        return {"result": "root", "name": "kw-test-store"}
    full = resolve(req.get("path"))
    if full is None:
        return {"result": "failed"}
    if op == "probe":
        data = text(req, "content").encode()
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        size, digest = file_digest(full)
        os.remove(full)
        return {"result": "probe", "size": size, "digest": digest, "cleanup": True}
    if op == "directory":
        create = req.get("create")
        if not isinstance(create, bool):
            raise ValueError("create")
        if os.path.isdir(full):
            return {"result": "ok"}
        if os.path.exists(full):
            return {"result": "conflict"}
        if create:
            os.makedirs(full)
            return {"result": "ok"}
        return {"result": "absent"}
    if op == "digest":
        got = file_digest(full)
        return {"result": "absent"} if got is None else {"result": "file", "size": got[0], "digest": got[1]}
    if op == "read":
        offset, length = number(req, "offset"), number(req, "length")
        if not os.path.isfile(full):
            return {"result": "absent"}
        with open(full, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            f.seek(offset)
            data = f.read(length)
        return {"result": "data", "content": base64.b64encode(data).decode(), "size": size}
    if op == "stage":
        offset, content, digest = number(req, "offset"), text(req, "content"), text(req, "digest")
        try:
            data = base64.b64decode(content, validate=True)
        except binascii.Error:
            return {"result": "failed"}
        if blake3(data) != digest:
            return {"result": "failed"}
        size = os.path.getsize(full) if os.path.isfile(full) else 0
        if offset > size:
            return {"result": "conflict"}
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "r+b" if os.path.isfile(full) else "wb") as f:
            f.truncate(offset)
            f.seek(offset)
            f.write(data)
        return {"result": "offset", "next": offset + len(data)}
    if op == "discard":
        if os.path.isfile(full):
            os.remove(full)
        return {"result": "ok"}
    if op == "publish":
        dest = resolve(req.get("destination"))
        digest, previous = text(req, "digest"), req.get("previous")
        if dest is None or "previous" not in req or not (previous is None or isinstance(previous, str)):
            return {"result": "failed"}
        staged = file_digest(full)
        if staged is None or staged[1] != digest:
            return {"result": "conflict"}
        current = file_digest(dest) if os.path.exists(dest) else None
        if os.path.exists(dest) and current is None:
            return {"result": "conflict"}
        if (previous is None and current is not None) or (previous is not None and (current is None or current[1] != previous)):
            return {"result": "conflict"}
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        os.replace(full, dest)
        return {"result": "file", "size": staged[0], "digest": staged[1]}
    if op == "archive":
        dest = resolve(req.get("destination"))
        digest = text(req, "digest")
        if dest is None:
            return {"result": "failed"}
        there = file_digest(dest)
        if there is not None:
            return {"result": "ok"} if there[1] == digest else {"result": "conflict"}
        here = file_digest(full)
        if here is None or here[1] != digest:
            return {"result": "conflict"}
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(full, dest)
        return {"result": "ok"}
    if op == "remove":
        digest = text(req, "digest")
        got = file_digest(full)
        if got is None:
            return {"result": "absent"}
        if got[1] != digest:
            return {"result": "conflict"}
        os.remove(full)
        return {"result": "absent"}
    if op == "permissions":
        digest, mode = text(req, "digest"), number(req, "mode")
        got = file_digest(full)
        if got is None or got[1] != digest:
            return {"result": "conflict"}
        os.chmod(full, mode & 0o7777)
        return {"result": "ok"}
    return {"result": "failed"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, not in the accepting loop.
        self.request.settimeout(60)
        self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, data=b"", ctype="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        try:
            if url.path == "/v1" and self.command == "POST":
                return self.exchange()
            if url.path == "/control":
                entry = json.loads(self.body())
                with LOCK:
                    FAULTS.setdefault(entry["device"], []).extend(entry["faults"])
                return self.answer(200, b"{}")
            if url.path == "/log":
                self.body()
                with LOCK:
                    data = json.dumps(LOG.get(q.get("device", ""), [])).encode()
                return self.answer(200, data)
            return self.helper(url.path, q)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    def helper(self, path, q):
        if path == "/echo":
            data = self.body()
            info = {"method": self.command, "headers": [[k, v] for k, v in self.headers.items()],
                    "length": len(data), "digest": blake3(data)}
            return self.answer(200, json.dumps(info).encode(), extra=[("ETag", '"echo-1"')])
        self.body() if path != "/sink-stall" else None
        if path == "/redirect":
            port = self.server.server_address[1]
            return self.answer(302, b"moved", "text/plain", [("Location", "https://127.0.0.1:%d/elsewhere" % port)])
        if path == "/status":
            return self.answer(int(q["code"]), b"")
        if path == "/bytes":
            return self.answer(200, b"x" * int(q["n"]), "application/octet-stream")
        if path == "/stall":
            n = int(q["bytes"])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(b"a" * n)
            self.wfile.flush()
            time.sleep(float(q["seconds"]))
            self.wfile.write(b"b" * n)
            return
        if path == "/trickle":
            n, gap = int(q["n"]), float(q["gap"])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                self.wfile.write(b"t")
                self.wfile.flush()
                time.sleep(gap)
            return
        if path == "/slow-headers":
            time.sleep(float(q["seconds"]))
            return self.answer(200, b"late", "text/plain")
        if path == "/sink-stall":
            self.rfile.read(int(q["after"]))
            time.sleep(float(q["seconds"]))
            self.close_connection = True
            return
        return self.answer(404, b"")

    def exchange(self):
        data = self.body()
        if self.headers.get("Authorization") != "Bearer " + ARGS.token:
            return self.answer(401, b"")
        device = self.headers.get("kw-device") or ""
        if device == "":
            return self.answer(403, b"")
        try:
            requests = json.loads(data)
        except ValueError:
            return self.answer(400, b"")
        with LOCK:
            LOG.setdefault(device, []).append(requests)
            queue = FAULTS.get(device) or []
            fault = queue.pop(0) if queue else {}
        time.sleep(float(fault.get("delay", 0)))
        if "status" in fault:
            return self.answer(int(fault["status"]), fault.get("body", "").encode())
        if "body" in fault:
            return self.answer(200, fault["body"].encode())
        receipts = []
        with LOCK:
            for req in requests:
                try:
                    receipts.append(carry_out(req))
                except (ValueError, OSError):
                    receipts.append({"result": "failed"})
        if fault.get("drop"):
            receipts = receipts[: len(receipts) - int(fault["drop"])]
        if "append" in fault:
            receipts.append(fault["append"])
        out = json.dumps(receipts, separators=(",", ":")).encode()
        if "stall_after" in fault:
            n = int(fault["stall_after"])
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out[:n])
            self.wfile.flush()
            time.sleep(float(fault.get("stall", 0)))
            self.wfile.write(out[n:])
            return
        return self.answer(200, out)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PROPFIND = do_MKCOL = do_MOVE = route


def serve(port, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    httpd.daemon_threads = True
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    httpd.serve_forever()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--store", required=True)
    p.add_argument("--token", required=True)
    p.add_argument("--listen", action="append", required=True, help="PORT:CERT:KEY")
    ARGS = p.parse_args()
    threads = []
    for entry in ARGS.listen:
        port, cert, key = entry.split(":", 2)
        t = threading.Thread(target=serve, args=(int(port), cert, key), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
