#!/usr/bin/env python3
"""sftp-server behind a filter that makes it behave like SFTP servers found in the wild, for testing that the
client refuses them. Every byte not named below passes unchanged.

  filter.py no-rename     the VERSION answer leaves out OpenSSH's posix-rename extension
  filter.py no-exclusive  OPEN requests lose the exclusive-create flag, so an existing file is replaced
"""
import os, struct, subprocess, sys, threading

SSH_FXP_OPEN = 3
SSH_FXF_EXCL = 0x20
mode = sys.argv[1]
server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def read_exact(stream, n):
    b = b""
    while len(b) < n:
        c = stream.read(n - len(b))
        if not c:
            return None
        b += c
    return b


def packets(stream):
    while True:
        head = read_exact(stream, 4)
        if head is None:
            return
        body = read_exact(stream, struct.unpack(">I", head)[0])
        if body is None:
            return
        yield body


def send(out, body):
    out.write(struct.pack(">I", len(body)) + body)
    out.flush()


def without_rename(body):
    kind, version, rest = body[0], body[1:5], body[5:]
    kept = b""
    while rest:
        n = struct.unpack(">I", rest[:4])[0]; name = rest[4:4 + n]; rest = rest[4 + n:]
        m = struct.unpack(">I", rest[:4])[0]; data = rest[4:4 + m]; rest = rest[4 + m:]
        if name != b"posix-rename@openssh.com":
            kept += struct.pack(">I", n) + name + struct.pack(">I", m) + data
    return bytes([kind]) + version + kept


def without_exclusive(body):
    if body[0] != SSH_FXP_OPEN:
        return body
    n = struct.unpack(">I", body[5:9])[0]
    at = 9 + n  # type, request id, file name; then the open flags
    flags = struct.unpack(">I", body[at:at + 4])[0] & ~SSH_FXF_EXCL
    return body[:at] + struct.pack(">I", flags) + body[at + 4:]


def to_server():
    for body in packets(sys.stdin.buffer):
        send(server.stdin, without_exclusive(body) if mode == "no-exclusive" else body)
    server.stdin.close()


threading.Thread(target=to_server, daemon=True).start()
first = True
for body in packets(server.stdout):
    send(sys.stdout.buffer, without_rename(body) if first and mode == "no-rename" else body)
    first = False
server.wait()
