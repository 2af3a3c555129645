#!/usr/bin/env bash
# How long ./scripts/run takes, with nothing to build, from the command to
# VE MO's page, over a demo folder whose library is empty and one that holds
# many notes:
#
#   bench/launcher/rerun_to_page.sh [docs ...]        (default: 0 10000)
#
# Build first (cmake --build build --target vemo vemo-standins); the
# benchmark measures reruns, never a build. Environment: VEMO_BUILD_DIR (the
# build folder, default build/ of the checkout), RERUNS (reruns per count,
# default 3), TMPDIR (where the scratch folders go).
#
# For each count: a new demo folder (VEMO_DEMO_DIR in a scratch folder) and
# a first run that imports <docs> one-passage Markdown notes through
# POST /api/ingest as the page sends "Fast", then is turned off through the
# page's Turn off (POST /api/shutdown). Then RERUNS reruns, each turned off
# the same way once it served the page. Per rerun, in seconds from the
# command: "listening", the terminal's "VE MO listening" line; "page", GET /
# and GET /api/status both answered 200; "silence", the longest time the
# terminal printed nothing before the page; and the one-minute load.
# VERBOSE=1 prints each rerun's terminal lines with their times. Targets:
# page <= 3 s at 0 and at 10,000 documents; a step that takes longer than
# 2 s says so at 2 s and then every 5 s (silence <= 5 s).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${VEMO_BUILD_DIR:-$root/build}
reruns=${RERUNS:-3}
counts=("$@")
[ "${#counts[@]}" -gt 0 ] || counts=(0 10000)
for f in "$build/app/bin/vemo" "$build/cmd/vemo-standins/vemo-standins"; do
  [ -x "$f" ] || { echo "rerun_to_page: $f is missing; build first" >&2; exit 2; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vemo-rerun-bench.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
# No browser is opened: no display, and an opener that does nothing.
mkdir -p "$scratch/fakebin"
printf '#!/bin/sh\nexit 0\n' > "$scratch/fakebin/xdg-open"
chmod +x "$scratch/fakebin/xdg-open"
path="$scratch/fakebin:/usr/bin:/bin"

now() { echo "$EPOCHREALTIME"; }
since() { python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.2f}")' "$1" "$2"; }
code_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 2 --noproxy '*' "$1" 2>/dev/null || true; }

# Starts scripts/run in the background; every line it prints is stamped with
# the time it arrived.
start_run() {
  local out=$1
  set -m
  env -i PATH="$path" HOME="$scratch/home" VEMO_BUILD_DIR="$build" VEMO_DEMO_DIR="$demo" \
    "$root/scripts/run" --port "$port" --qdrant-port "$qport" --ollama-port "$oport" 2>&1 \
    | while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done > "$out" &
  set +m
  # The pipeline's first process (scripts/run, then vemo by exec).
  pid=$(jobs -p | tail -n 1)
}
wait_page() {
  for _ in $(seq 1 6000); do
    if [ "$(code_of "$base/")" = 200 ] && [ "$(code_of "$base/api/status")" = 200 ]; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "scripts/run ended early:" >&2; cat "$1" >&2; exit 1; }
    sleep 0.05
  done
  echo "the page never answered" >&2
  exit 1
}
turn_off() {
  local answer
  answer=$(curl -s --noproxy '*' --max-time 30 -X POST -H 'Content-Type: application/json' -d '{}' \
    "$base/api/shutdown")
  case "$answer" in *'"shutting_down":true'*) ;; *) echo "Turn off was refused: $answer" >&2; exit 1 ;; esac
  for _ in $(seq 1 1200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid" 2>/dev/null || true
  pid=""
}
import_notes() {
  local folder=$1 id status=""
  id=$(curl -s --noproxy '*' -X POST -H 'Content-Type: application/json' \
    -d "{\"profile\":\"quick\",\"enrichment_mode\":\"local\",\"connection_scope\":\"none\",\"connection_category\":\"connection\",\"evidence_basis\":\"sources\",\"summarize\":false,\"analyze\":false,\"path\":\"$folder\",\"dir\":true}" \
    "$base/api/ingest" | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  while :; do
    status=$(curl -s --noproxy '*' "$base/api/jobs/$id" | python3 -c 'import json,sys; print(json.load(sys.stdin)["status"])')
    [ "$status" = running ] || break
    sleep 1
  done
  [ "$status" = done ] || { echo "the import of $folder ended $status" >&2; exit 1; }
}

printf '%-7s %-6s %10s %7s %9s %6s\n' docs rerun listening page silence load1
for docs in "${counts[@]}"; do
  demo=$scratch/demo-$docs
  read -r port qport oport < <(python3 -c '
import socket
s = [socket.socket() for _ in range(3)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
  base="http://127.0.0.1:$port"
  start_run "$scratch/first-$docs"
  wait_page "$scratch/first-$docs"
  if [ "$docs" -gt 0 ]; then
    notes=$scratch/notes-$docs
    python3 - "$notes" "$docs" <<'EOF'
import os, sys
folder, n = sys.argv[1], int(sys.argv[2])
os.makedirs(folder)
for i in range(n):
    with open(os.path.join(folder, f"note-{i:05d}.md"), "w") as f:
        f.write(f"# Note {i}\n\nThe heron number {i} stands in pond {i % 211}, beside reed bed {i % 97}.\n")
EOF
    import_notes "$notes"
  fi
  turn_off
  for r in $(seq 1 "$reruns"); do
    out=$scratch/rerun-$docs-$r
    t0=$(now)
    start_run "$out"
    wait_page "$out"
    t_page=$(now)
    t_listen=$(grep -m1 'VE MO listening' "$out" | cut -d' ' -f1 || true)
    silence=$(python3 - "$t0" "$t_page" "$out" <<'EOF'
import sys
t0, tp = float(sys.argv[1]), float(sys.argv[2])
marks = [t0] + [float(l.split(" ", 1)[0]) for l in open(sys.argv[3]) if float(l.split(" ", 1)[0]) <= tp] + [tp]
print(f"{max(b - a for a, b in zip(marks, marks[1:])):.2f}")
EOF
)
    printf '%-7s %-6s %10s %7s %9s %6s\n' "$docs" "$r" "$( [ -n "$t_listen" ] && since "$t0" "$t_listen" || echo -)" \
      "$(since "$t0" "$t_page")" "$silence" "$(cut -d' ' -f1 /proc/loadavg)"
    if [ -n "${VERBOSE:-}" ]; then sed "s/^/    /" "$out"; fi
    turn_off
  done
done
