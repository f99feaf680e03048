# Shared shell helpers for peer scripts: source it from a start or stop script.

# free_port: prints a TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

# wait_port PORT [SECONDS]: waits until something accepts connections on 127.0.0.1:PORT.
wait_port() {
  local port=$1 limit=${2:-30} i=0
  while [ "$i" -lt $((limit * 10)) ]; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1; i=$((i + 1))
  done
  echo "nothing listens on 127.0.0.1:$port after ${limit}s" >&2
  return 1
}

# start_group STATE NAME CMD...: runs CMD in its own session (so its whole process group can be stopped),
# output to STATE/NAME.log, group id to STATE/NAME.pgid.
start_group() {
  local state=$1 name=$2; shift 2
  setsid "$@" </dev/null >"$state/$name.log" 2>&1 &
  echo $! >"$state/$name.pgid"
}

# stop_group STATE NAME: ends the process group started by start_group, TERM first, then KILL.
stop_group() {
  local state=$1 name=$2 f="$1/$2.pgid" pg i
  [ -f "$f" ] || return 0
  pg=$(cat "$f")
  kill -TERM -- "-$pg" 2>/dev/null || true
  for i in $(seq 1 50); do kill -0 -- "-$pg" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pg" 2>/dev/null || true
  rm -f "$f"
}

# test_ca STATE: a per-run CA and a server certificate for 127.0.0.1/localhost, signed by it.
# Writes STATE/ca.pem, STATE/server.pem, STATE/server.key. Idempotent within one state folder.
test_ca() {
  local s=$1
  [ -f "$s/server.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kelpwick test CA" \
    -keyout "$s/ca.key" -out "$s/ca.pem" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$s/server.key" -out "$s/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$s/server.ext"
  openssl x509 -req -in "$s/server.csr" -CA "$s/ca.pem" -CAkey "$s/ca.key" -CAcreateserial -days 2 \
    -extfile "$s/server.ext" -out "$s/server.pem" >/dev/null 2>&1
}
