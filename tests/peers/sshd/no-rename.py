#!/usr/bin/env python3
"""sftp-server with OpenSSH's posix-rename extension left out of its VERSION answer (every other byte unchanged),
for testing that a server without it is refused."""
import os, struct, subprocess, sys, threading

server = subprocess.Popen(["/usr/lib/openssh/sftp-server"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

def forward(src, dst):
    while True:
        data = os.read(src.fileno(), 65536)
        if not data:
            break
        dst.write(data)
        dst.flush()
    dst.close()

threading.Thread(target=forward, args=(sys.stdin.buffer, server.stdin), daemon=True).start()

out, inp = sys.stdout.buffer, server.stdout
def read_exact(n):
    b = b""
    while len(b) < n:
        c = inp.read(n - len(b))
        if not c:
            sys.exit(0)
        b += c
    return b

length = struct.unpack(">I", read_exact(4))[0]
body = read_exact(length)
kind, version, rest = body[0], body[1:5], body[5:]
kept = b""
while rest:
    n = struct.unpack(">I", rest[:4])[0]; name = rest[4:4 + n]; rest = rest[4 + n:]
    m = struct.unpack(">I", rest[:4])[0]; data = rest[4:4 + m]; rest = rest[4 + m:]
    if name != b"posix-rename@openssh.com":
        kept += struct.pack(">I", n) + name + struct.pack(">I", m) + data
body = bytes([kind]) + version + kept
out.write(struct.pack(">I", len(body)) + body)
out.flush()
forward(inp, out)
server.wait()
