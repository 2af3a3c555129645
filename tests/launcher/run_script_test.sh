#!/usr/bin/env bash
# scripts/run on a machine without Qdrant and Ollama, as a person uses it:
#   - it runs from a demo folder whose services are vemo-standins, says so
#     once on the terminal and on the page, and opens the page;
#   - two short questions in a row are each searched as written;
#   - a setting saved through the settings route is kept;
#   - a second scripts/run while the first runs only gives the address: the
#     running programs, their files and records stay as they were;
#   - SIGINT stops vemo and the stand-ins it started;
#   - a rerun without a display asks the person to open the address, and
#     the saved setting is still there; it does not check the packages
#     again when nothing was installed since, and puts the port options
#     back into a config.json edited by hand since;
#   - vemo killed (SIGKILL) while an import's change is in flight: the next
#     run repairs the library and serves the page as usual, with nothing
#     the person had imported lost; with nothing changed since the run
#     before, scripts/run starts no python.
#   run_script_test.sh <source folder> <build folder>
set -euo pipefail
root=$1
build=$2
tmp=$(mktemp -d)
pid=""
# After a failure the run is stopped as a person would stop it, so that the
# services it started end with it; only a run that does not end is killed.
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
out=$tmp/out1
fail() { echo "FAIL: $*"; echo "--- scripts/run output ($out)"; cat "$out" || true; exit 1; }

mkdir -p "$tmp/fakebin"
printf '#!/bin/sh\necho "$@" >> %s/opened\n' "$tmp" > "$tmp/fakebin/xdg-open"
chmod +x "$tmp/fakebin/xdg-open"
# Every python that scripts/run (or anything it starts) runs is counted.
printf '#!/bin/sh\necho python >> %s/python-runs\nexec /usr/bin/python3 "$@"\n' "$tmp" > "$tmp/fakebin/python3"
chmod +x "$tmp/fakebin/python3"
python_runs() { cat "$tmp/python-runs" 2>/dev/null | wc -l; }
path="$tmp/fakebin:/usr/bin:/bin"
if PATH=$path command -v qdrant >/dev/null || PATH=$path command -v ollama >/dev/null; then
  echo "a qdrant or ollama is installed here; this test needs a machine without them"
  exit 0
fi
# The three ports stay this test's while its programs stop and start again:
# below the range the kernel hands out, and reserved among the tests running
# beside it until this script ends (the coprocess ends with its input).
coproc PORTS { exec "$build/tests/support/vemo-test-ports" 3; }
read -r port qport oport <&"${PORTS[0]}" || true
[ -n "${oport:-}" ] || { echo "FAIL: no free loopback ports"; exit 1; }
base="http://127.0.0.1:$port"
listening() { python3 -c 'import socket, sys
try: socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.5)
except OSError: sys.exit(1)' "$1"; }

# The page's API as the test uses it.
cat > "$tmp/api.py" <<'EOF'
import json, sys, time, urllib.request
base, cmd, args = sys.argv[1], sys.argv[2], sys.argv[3:]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
def call(method, path, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method, headers={"Content-Type": "application/json"})
    with opener.open(req, timeout=timeout) as r:
        return r.headers.get("Content-Type", ""), r.read().decode()
def reply_of(kind, text):
    if not kind.startswith("text/event-stream"):
        return json.loads(text)
    for line in text.splitlines():
        if line.startswith("data: "):
            ev = json.loads(line[6:])
            if isinstance(ev, dict) and ev.get("type") == "final":
                return ev["reply"]
    return {}
if cmd == "status":
    print(call("GET", "/api/status", timeout=1)[1])
elif cmd == "ingest":
    job = json.loads(call("POST", "/api/ingest", {"path": args[0], "dir": True})[1])["id"]
    for _ in range(600):
        jobs = json.loads(call("GET", "/api/jobs")[1])
        if isinstance(jobs, dict): jobs = jobs.get("jobs", [])
        status = next((j.get("status", "") for j in jobs if j.get("id") == job), "")
        if status and status != "running":
            print(status); break
        time.sleep(0.2)
elif cmd == "ingest-start":
    print(json.loads(call("POST", "/api/ingest", {"path": args[0], "dir": True})[1])["id"])
elif cmd == "ask":
    # ask Q1 Q2 ...: asks each in turn, each with the turns before it; prints
    # the cited titles of each reply on its own line, then the replies.
    history, lines, replies = [], [], []
    for q in args:
        r = reply_of(*call("POST", "/api/chat", {"message": q, "history": history}, timeout=120))
        replies.append(r)
        lines.append(",".join(s.get("title", "") for s in (r.get("sources") or []) if s.get("cited")))
        history += [{"role": "user", "text": q}, {"role": "assistant", "text": r.get("answer", "")}]
    print("\n".join(lines)); print(json.dumps(replies), file=sys.stderr)
elif cmd == "get-setting":
    print(json.loads(call("GET", "/api/settings")[1])[args[0]])
elif cmd == "set-setting":
    cfg = json.loads(call("GET", "/api/settings")[1])
    cfg[args[0]] = json.loads(args[1])
    print(json.loads(call("PUT", "/api/settings", cfg)[1]).get("saved"))
EOF
api() { python3 "$tmp/api.py" "$base" "$@"; }

# Starts scripts/run in the background with the given extra environment;
# job control gives it SIGINT as a foreground run would get it.
set -m
start_run() {
  out=$1; shift
  env -i PATH="$path" HOME="$tmp" VEMO_BUILD_DIR="$build" VEMO_DEMO_DIR="$tmp/demo" VEMO_JOBS=2 "$@" \
    "$root/scripts/run" --port "$port" --qdrant-port "$qport" --ollama-port "$oport" > "$out" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do
    if status=$(api status 2>/dev/null); then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "scripts/run ended early"
    sleep 0.2
  done
  fail "the page never answered"
}
# Sends SIGINT and checks that everything it started has stopped.
stop_run() {
  kill -INT "$pid"
  local rc=0
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "scripts/run ended with $rc"
  for p in "$qport" "$oport" "$port"; do
    if listening "$p"; then fail "port $p still answers after the stop"; fi
  done
  grep -q "VE MO-owned Qdrant stopped." "$out" || fail "the owned services were not stopped"
}
# Waits until the terminal shows a line matching $1 (a fixed string).
wait_line() {
  for _ in $(seq 1 300); do grep -qF -- "$1" "$out" && return 0; sleep 0.1; done
  fail "no line \"$1\""
}
demo_line="demo services: the model's answers are simulated"

# --- The first run, with a display.
# The package database's time before the first run: the rerun below may ask
# for the packages again only when something was installed since (CI builds
# the fuzz targets beside the tests and may install their compiler then).
dpkg_before=$(stat -c %y /var/lib/dpkg/status 2>/dev/null || true)
start_run "$tmp/out1" DISPLAY=:0
case "$status" in
  *'"demo_services":"'"$demo_line"'"'*) ;;
  *) fail "the status does not report the demo services: $status" ;;
esac
wait_line "VE MO opened at $base"
[ "$(grep -cxF "$demo_line" "$out")" -eq 1 ] || fail "the demo line is not printed exactly once"
grep -qF "runs from the demo folder $tmp/demo" "$out" || fail "the demo folder is not named"
for _ in $(seq 1 100); do [ -s "$tmp/opened" ] && break; sleep 0.1; done
[ "$(cat "$tmp/opened" 2>/dev/null)" = "$base" ] || fail "the page was not opened once"
listening "$qport" || fail "no Qdrant stand-in"

# Two short questions in a row: the second is searched as written, not
# rewritten into the first one's topic.
mkdir -p "$tmp/notes"
printf '# Tea\n\nGreen tea is steeped in water at eighty degrees for two minutes. Black tea wants boiling water.\n' \
  > "$tmp/notes/tea.md"
printf '# Bicycle care\n\nThe bicycle chain should be oiled every three hundred kilometres. Tyres are checked weekly.\n' \
  > "$tmp/notes/bicycle.md"
[ "$(api ingest "$tmp/notes")" = done ] || fail "the import did not end done"
cited=$(api ask "How often is the bicycle chain oiled?" "How warm is green tea water?" 2>"$tmp/replies") \
  || fail "the questions failed: $(cat "$tmp/replies")"
[ "$cited" = $'bicycle\ntea' ] || fail "cited $(echo "$cited" | tr '\n' '|'), want bicycle|tea: $(cat "$tmp/replies")"
# It was taken as a follow-up, and its standalone version is itself.
grep -qF 'follow-up condensed: \"How warm is green tea water?\" -> \"How warm is green tea water?\"' "$tmp/replies" \
  || fail "the second question was not searched as written: $(cat "$tmp/replies")"

# A setting saved on the page.
[ "$(api get-setting crawl_delay_ms)" != 650 ] || fail "the setting is 650 before it is saved"
[ "$(api set-setting crawl_delay_ms 650)" = True ] || fail "the setting was not saved"

# A second scripts/run while the first runs: the address, status 0, and
# nothing of the running one touched.
vemo_inode=$(stat -c %i "$tmp/demo/bin/vemo")
qdrant_inode=$(stat -c %i "$tmp/demo/bin/qdrant")
record=$(cat "$tmp/demo/data/vemo-launcher.pid")
second_rc=0
env -i PATH="$path" HOME="$tmp" VEMO_BUILD_DIR="$build" VEMO_DEMO_DIR="$tmp/demo" VEMO_JOBS=2 \
  timeout 60 "$root/scripts/run" --port "$port" --qdrant-port "$qport" --ollama-port "$oport" \
  > "$tmp/second" 2>&1 || second_rc=$?
[ "$second_rc" -eq 0 ] || fail "the second run ended with $second_rc: $(cat "$tmp/second")"
grep -qF "VE MO is already running" "$tmp/second" || fail "the second run did not say so: $(cat "$tmp/second")"
grep -qF "$base" "$tmp/second" || fail "the second run did not give the address: $(cat "$tmp/second")"
if grep -qE "Checking the packages|Building|building:" "$tmp/second"; then fail "the second run built or installed: $(cat "$tmp/second")"; fi
[ "$(stat -c %i "$tmp/demo/bin/vemo")" = "$vemo_inode" ] || fail "the second run replaced bin/vemo"
[ "$(stat -c %i "$tmp/demo/bin/qdrant")" = "$qdrant_inode" ] || fail "the second run replaced bin/qdrant"
[ "$(cat "$tmp/demo/data/vemo-launcher.pid" 2>/dev/null)" = "$record" ] || fail "the launcher record changed"
case "$(readlink "/proc/$pid/exe")" in *deleted*) fail "the running vemo's program file was deleted" ;; esac
api status > /dev/null || fail "the first run stopped answering"
stop_run

# --- A rerun without a display: no claim that the page was opened; the
# setting is kept.
# Its local AI holds the embedding of the long document's last passages
# below (the only text with the word "evening") until vemo goes, so that the
# crash finds that document's change in flight however slowly the machine
# runs: a document's first batch is embedded before its change begins, its
# later batches inside it.
rm -f "$tmp/opened"
# The page's port edited by hand: the rerun's --port puts it back.
sed -i 's/"listen_addr": *"[^"]*"/"listen_addr": "127.0.0.1:1"/' "$tmp/demo/config.json"
grep -qF '"127.0.0.1:1"' "$tmp/demo/config.json" || fail "the test could not edit the demo config.json"
calls="$tmp/standin-calls"
start_run "$tmp/out2" VEMO_STANDIN_FAULTS="ollama:hold-embed=evening,ollama:record=$calls"
wait_line "Open $base in your browser."
if grep -qE "VE MO (opened|is open) at" "$out"; then fail "the page is said to be open without a browser"; fi
# Nothing was installed since the first run: the packages are not asked for
# again.
if [ "$(stat -c %y /var/lib/dpkg/status 2>/dev/null || true)" = "$dpkg_before" ] && grep -qF "Checking the packages" "$out"; then
  fail "the rerun checked the packages again"
fi
[ ! -e "$tmp/opened" ] || fail "an opener ran without a display"
[ "$(grep -cxF "$demo_line" "$out")" -eq 1 ] || fail "the demo line is not printed exactly once"
[ "$(api get-setting crawl_delay_ms)" = 650 ] || fail "the saved setting was lost by the rerun"

# --- A crash during an import: vemo is killed while a document's change is
# in flight (its safety marker on disk); the next run serves the page with
# no attention needed, the marker gone and the earlier documents kept.
mkdir -p "$tmp/many"
for i in $(seq 1 30); do
  printf '# Heron %s\n\nThe heron number %s stands in pond %s, beside reed bed %s.\n' "$i" "$i" "$i" "$i" \
    > "$tmp/many/heron-$i.md"
done
# A long document keeps its change in flight while its last passages are
# embedded (many batches of passages; only its last paragraph says "evening").
python3 -c 'import sys
words = ["pond", "reed", "heron", "water", "survey", "morning", "count", "wing"]
print("# Survey\n")
for p in range(400):
    print(" ".join(words[(p + i) % 8] for i in range(30)) + ".\n")
print("The evening count ends the survey.")' > "$tmp/many/survey.md"
survey_id=$(printf %s "$tmp/many/survey.md" | sha256sum | cut -c1-32)
marker="$tmp/demo/data/manifest.json.unhealthy"
api ingest-start "$tmp/many" > /dev/null || fail "the second import was not accepted"
# The held embedding is the moment: vemo waits for it with the change open
# (the import's batch marker names the document before its store changes).
deadline=$((SECONDS + 300))
until grep -qF held-embed "$calls" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the long document's passages were never sent to be embedded"
  kill -0 "$pid" 2>/dev/null || fail "scripts/run ended during the import"
  sleep 0.1
done
grep -qF "$survey_id" "$marker" 2>/dev/null || fail "the long document's change was not in flight while it was embedded"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
[ -e "$marker" ] || fail "the change ended before the kill landed"
runs_before=$(python_runs)
start_run "$tmp/out3"
[ "$(python_runs)" -eq "$runs_before" ] || fail "a rerun with nothing changed started python $(( $(python_runs) - runs_before )) time(s)"
case "$status" in *'"attention"'*) fail "the start after the kill needs attention: $status" ;; esac
# "…checked and repaired…", or "…repaired; N documents lost passages and are
# listed to be imported again" when the cut document is imported again.
grep -qE "The library was (checked and )?repaired" "$out" || fail "the start did not repair the library"
# Asked again while the restarted local AI comes up.
kept=""
for _ in $(seq 1 120); do
  kept=$(api ask "How often is the bicycle chain oiled?" 2>/dev/null) || kept=""
  [ "$kept" = bicycle ] && break
  sleep 0.5
done
[ "$kept" = bicycle ] || fail "a document imported before the kill was lost (cited: $kept)"
# The crashed change's marker is gone once the start's repair ends; where the
# cut document lost passages, the start's re-import writes a marker of its own
# while it runs, so the marker must be gone once that import has ended too.
deadline=$((SECONDS + 300))
while [ -e "$marker" ] || case "$(api status)" in *'"needs_reimport"'*) true ;; *) false ;; esac; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the safety marker is still there after the start (status: $(api status))"
  sleep 0.2
done
stop_run
echo "ok"
