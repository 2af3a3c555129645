#!/usr/bin/env bash
# scripts/run on a machine without Qdrant and Ollama: it runs from a demo
# folder whose services are vemo-standins, says so on the terminal and on
# the page, opens the page through xdg-open, and on SIGINT stops vemo and
# the stand-ins it started.
#   run_script_test.sh <source folder> <build folder>
set -euo pipefail
root=$1
build=$2
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- scripts/run output"; cat "$tmp/out" || true; exit 1; }

mkdir -p "$tmp/fakebin"
printf '#!/bin/sh\necho "$@" >> %s/opened\n' "$tmp" > "$tmp/fakebin/xdg-open"
chmod +x "$tmp/fakebin/xdg-open"
path="$tmp/fakebin:/usr/bin:/bin"
if PATH=$path command -v qdrant >/dev/null || PATH=$path command -v ollama >/dev/null; then
  echo "a qdrant or ollama is installed here; this test needs a machine without them"
  exit 0
fi
read -r port qport oport < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
answers() { python3 -c 'import sys, urllib.request
try:
    r = urllib.request.build_opener(urllib.request.ProxyHandler({})).open(sys.argv[1], timeout=1); print(r.read().decode())
except Exception: sys.exit(1)' "$1"; }
listening() { python3 -c 'import socket, sys
try: socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.5)
except OSError: sys.exit(1)' "$1"; }

# Job control: the background run gets SIGINT as a foreground run would.
set -m
env -i PATH="$path" HOME="$tmp" DISPLAY=:0 VEMO_BUILD_DIR="$build" VEMO_DEMO_DIR="$tmp/demo" VEMO_JOBS=2 \
  "$root/scripts/run" --port "$port" --qdrant-port "$qport" --ollama-port "$oport" > "$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  if status=$(answers "http://127.0.0.1:$port/api/status"); then break; fi
  kill -0 "$pid" 2>/dev/null || fail "scripts/run ended early"
  sleep 0.2
done
[ -n "${status:-}" ] || fail "the page never answered"
grep -q '^demo services: the model'"'"'s answers are simulated (running from '"$tmp/demo"')$' "$tmp/out" \
  || fail "no banner on the terminal"
case "$status" in
  *'"demo_services":"demo services: the model'"'"'s answers are simulated"'*) ;;
  *) fail "the status does not report the demo services: $status" ;;
esac
for _ in $(seq 1 100); do [ -s "$tmp/opened" ] && break; sleep 0.1; done
[ "$(cat "$tmp/opened" 2>/dev/null)" = "http://127.0.0.1:$port" ] || fail "the page was not opened once"
listening "$qport" || fail "no Qdrant stand-in"

kill -INT "$pid"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "scripts/run ended with $rc"
for p in "$qport" "$oport" "$port"; do
  if listening "$p"; then fail "port $p still answers after the stop"; fi
done
grep -q "VE MO-owned Qdrant stopped." "$tmp/out" || fail "the owned services were not stopped"
echo "ok"
