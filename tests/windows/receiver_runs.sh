#!/usr/bin/env bash
# The Windows receiver under wine as a user runs it, with standard error redirected to a
# file: each connection's console line is in the file while the receiver still runs, and
# .connections.log has one line per connection; an upload resumes at the offset its 409
# gives; a burst of parallel uploads and pings is answered whole. A download folder on a
# share (wine maps \\server\share to the prefix's dosdevices/unc) is made on the share
# alone, with nothing on the current drive, and a folder past the 260-character limit
# takes uploads and the log. A download folder that is only a root that is not there (a
# drive wine does not map, a share of no server) fails the start as one below it does: the
# system's text on the console, no payload, no port. On a console, while the code changes
# every second and connections keep coming, every payload line is whole on the screen. A
# file whose times the receiver may not set (it runs as a
# user who does not own the file) still takes its chunks, and the digest is the file's.
# Usage: receiver_runs.sh WINDOWS_BIN (WINE names wine's loader; WINEPREFIX is set)
set -euo pipefail
windows_bin=$(cd "$1" && pwd)
wine=${WINE:-wine64}

work=$(mktemp -d)
share_server=korvelund-runs-$$
receiver=
terminal=
stop_receiver() {
  if [ -n "$receiver" ]; then
    kill "$receiver" 2>/dev/null || true
    wait "$receiver" 2>/dev/null || true
  fi
  receiver=
}
stop_console_receiver() {
  [ ! -s "$work/console-pid" ] || kill "$(cat "$work/console-pid")" 2>/dev/null || true
}
cleanup() {
  stop_receiver
  if [ -n "$terminal" ]; then
    stop_console_receiver
    kill "$terminal" 2>/dev/null || true
    wait "$terminal" 2>/dev/null || true
  fi
  rm -rf "$work" "$WINEPREFIX/dosdevices/unc/$share_server" "$WINEPREFIX/dosdevices/q:"
}
trap cleanup EXIT

status=0
pass() { echo "receiver runs: $1"; }
fail() {
  echo "receiver runs: $1 FAILED"
  status=1
}

. "$(dirname "$0")/receiver_session.sh"

# Starts the receiver on Windows folder $1 from the current folder, its payload lines in
# $work/payload and its console in $work/console, and reads the session from the payload.
start_receiver() {
  "$wine" "$windows_bin/korvelund-receiver.exe" "$1" >"$work/payload" 2>"$work/console" &
  receiver=$!
  read_session
}

# Each request is one connection; the runs count them, for the console and the log.
# One chunk: upload FILE's bytes from byte START, COUNT of them, as offset OFFSET of an
# upload of NAME (id ID). Prints the reply body, then the status on a line of its own.
chunk() {
  local name=$1 id=$2 file=$3 start=$4 count=$5 offset=$6 size
  size=$(stat -c %s "$file")
  tail -c +$((start + 1)) "$file" | head -c "$count" |
    curl -sS --insecure --max-time 60 -H "x-token: $token" --data-binary @- -w '\n%{http_code}' \
      "https://127.0.0.1:$port/v1/session/$session/file?name=$name&size=$size&offset=$offset&id=$id" || true
}

sha() { sha256sum "$1" | cut -d' ' -f1; }

# Waits up to 10 s for the console file to hold N connection lines.
console_lines_reach() {
  for _ in $(seq 100); do
    [ "$(grep -c '^подключение от 127\.0\.0\.1:[0-9]* (всего [0-9]*)$' "$work/console")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to 10 s for the console line of the connection from local port $1. The
# receiver's check of its own address is a connection too, at a moment of its own: a
# count of lines alone could be met by its line instead.
console_line_of_port() {
  for _ in $(seq 100); do
    grep -q "^подключение от 127\.0\.0\.1:$1 (всего [0-9]*)$" "$work/console" && return 0
    sleep 0.1
  done
  return 1
}

# --- A folder on the Linux side ---------------------------------------------------------
mkdir -p "$work/drop"
cd "$work"
start_receiver "$(windows_path "$work/drop")"

ping_port=$(curl -sS --insecure --max-time 30 -o /dev/null -w '%{local_port}' "https://127.0.0.1:$port/v1/ping" || true)
connections=1
if [ -n "$ping_port" ] && console_line_of_port "$ping_port"; then
  pass "the console line of a connection is in the redirected file while the receiver runs"
else
  fail "the console line of a connection while the receiver runs"
fi

head -c 700001 /dev/urandom >"$work/resumed.bin"
first=$(chunk resumed.bin resumed "$work/resumed.bin" 0 300000 0 | tail -n 1)
# The phone believes more arrived than did; the 409 tells it where to go on.
conflict=$(chunk resumed.bin resumed "$work/resumed.bin" 400000 300001 400000)
expected=$(sed -n 's/.*"expected":\([0-9]*\).*/\1/p' <<<"$conflict")
if [ "$first" = 200 ] && [ "$(tail -n 1 <<<"$conflict")" = 409 ] && [ "$expected" = 300000 ]; then
  rest=$(chunk resumed.bin resumed "$work/resumed.bin" "$expected" $((700001 - expected)) "$expected")
  if grep -q "\"sha256\":\"$(sha "$work/resumed.bin")\"" <<<"$rest" && cmp -s "$work/resumed.bin" "$work/drop/resumed.bin"; then
    pass "an upload resumed at the offset its 409 gave is stored whole"
  else
    fail "the resumed upload: $rest"
  fi
else
  fail "the offset conflict: first $first, then $conflict"
fi
connections=$((connections + 3))

# A burst: uploads of two chunks each and pings, all at once.
burst=12
pids=()
for i in $(seq "$burst"); do
  head -c $((200000 + i)) /dev/urandom >"$work/burst-$i.bin"
  (
    one=$(chunk "burst-$i.bin" "burst-$i" "$work/burst-$i.bin" 0 100000 0 | tail -n 1)
    two=$(chunk "burst-$i.bin" "burst-$i" "$work/burst-$i.bin" 100000 $((100000 + i)) 100000)
    [ "$one" = 200 ] && grep -q "\"sha256\":\"$(sha "$work/burst-$i.bin")\"" <<<"$two"
  ) &
  pids+=($!)
  curl -sS --insecure --max-time 60 -o "$work/ping-$i" "https://127.0.0.1:$port/v1/ping" &
  pids+=($!)
done
answered=0
for pid in "${pids[@]}"; do wait "$pid" && answered=$((answered + 1)); done
connections=$((connections + 3 * burst))
stored=0
for i in $(seq "$burst"); do
  cmp -s "$work/burst-$i.bin" "$work/drop/burst-$i.bin" && grep -q '"ok":true' "$work/ping-$i" && stored=$((stored + 1))
done
if [ "$answered" -eq $((2 * burst)) ] && [ "$stored" -eq "$burst" ]; then
  pass "$burst parallel uploads and $burst pings were answered, every file whole"
else
  fail "the burst: $answered of $((2 * burst)) answered, $stored of $burst stored whole"
fi

# Every connection so far (the receiver's check of its own address makes one more) has
# its line on the console, whole, and its line in the log.
if console_lines_reach "$connections"; then
  pass "every console line is in the file while the receiver runs, each whole"
else
  fail "the console lines: $(grep -c '' "$work/console") of $connections"
fi
total=$(sed -n 's/^подключение от .* (всего \([0-9]*\))$/\1/p' "$work/console" | sort -n | tail -n 1)
# The log's lines are appended off the accepting lane, so the last may follow its console
# line by a moment.
for _ in $(seq 100); do
  log_lines=$(grep -c '^[0-9]\{10,\} 127\.0\.0\.1:[0-9]*$' "$work/drop/.connections.log" 2>/dev/null || true)
  [ -n "$total" ] && [ "${log_lines:-0}" -ge "$total" ] && break
  sleep 0.1
done
if [ -n "$total" ] && [ "$total" -ge "$connections" ] && [ "$log_lines" = "$total" ] &&
  [ "$(grep -c '' "$work/drop/.connections.log")" = "$total" ]; then
  pass "the connection log has one line per connection"
else
  fail "the connection log: ${log_lines:-0} lines for ${total:-no} connections on the console, $connections made here"
fi
stop_receiver

# --- A folder on a share, from a current drive of its own --------------------------------
# A drive Q: whose root is an empty folder is the current one; wine picks the drive of the
# deepest folder that holds the current folder.
mkdir -p "$work/current" "$WINEPREFIX/dosdevices/unc/$share_server/share"
ln -sfn "$work/current" "$WINEPREFIX/dosdevices/q:"
share=$WINEPREFIX/dosdevices/unc/$share_server/share
cd "$work/current"
start_receiver "\\\\$share_server\\share\\incoming\\deeper"
head -c 50001 /dev/urandom >"$work/shared.bin"
reply=$(chunk shared.bin shared "$work/shared.bin" 0 50001 0)
if grep -q "\"sha256\":\"$(sha "$work/shared.bin")\"" <<<"$reply" && cmp -s "$work/shared.bin" "$share/incoming/deeper/shared.bin"; then
  pass "a folder on a share takes an upload"
else
  fail "the folder on a share: $reply"
fi
if [ -z "$(ls -A "$work/current")" ]; then
  pass "nothing of the share's folder was made on the current drive"
else
  fail "the current drive holds $(cd "$work/current" && find . -mindepth 1 | tr '\n' ' ')"
fi
stop_receiver
cd "$work"

# --- A folder past the 260-character limit -----------------------------------------------
long=$work/long
for i in 1 2 3 4 5; do long=$long/$(printf 'folder-%d-%.0s' "$i" $(seq 12)); done
long_name=$(printf 'n%.0s' $(seq 150)).bin
start_receiver "$(windows_path "$long")"
reply=$(chunk "$long_name" long "$work/shared.bin" 0 50001 0)
if grep -q "\"sha256\":\"$(sha "$work/shared.bin")\"" <<<"$reply" && cmp -s "$work/shared.bin" "$long/$long_name" &&
  [ "$(grep -c '' "$long/.connections.log")" -ge 1 ]; then
  pass "a folder of ${#long} characters takes an upload of a $((${#long} + ${#long_name})) character path and the log"
else
  fail "the long folder: $reply"
fi
stop_receiver

# --- A file whose times the receiver may not set ------------------------------------------
# The receiver runs in a user namespace of its own, where it is root only over files of
# the users mapped there; the file it made is then given to another user, writable by all:
# its bytes can still be written, its times no longer set.
mkdir -p "$work/times"
if ! said=$(unshare --user --map-root-user true 2>&1); then
  fail "this machine gives no user namespace ($said), in which the receiver cannot set a file's times: run the suite where user namespaces are allowed, not in a plain chroot"
  exit 1
fi
unshare --user --map-root-user "$wine" "$windows_bin/korvelund-receiver.exe" "$(windows_path "$work/times")" \
  >"$work/payload" 2>"$work/console" &
receiver=$!
read_session
head -c 300001 /dev/urandom >"$work/times.bin"
first=$(chunk times.bin times "$work/times.bin" 0 100000 0 | tail -n 1)
chown 54321:54321 "$work/times/times.bin" && chmod 666 "$work/times/times.bin"
reply=$(chunk times.bin times "$work/times.bin" 100000 200001 100000)
if [ "$first" = 200 ] && grep -q "\"sha256\":\"$(sha "$work/times.bin")\"" <<<"$reply" &&
  cmp -s "$work/times.bin" "$work/times/times.bin"; then
  pass "a file whose times cannot be set takes its chunks, and the digest is the file's"
else
  fail "the file whose times cannot be set: first $first, then $reply"
fi
stop_receiver

# --- A root that is not there -------------------------------------------------------------
# Starts the receiver on Windows folder $1 and waits up to 60 s for it to end; sets ended
# to how it ended: its exit status, or "payload" once it printed one (it is then stopped).
start_ends() {
  "$wine" "$windows_bin/korvelund-receiver.exe" "$1" >"$work/payload" 2>"$work/console" &
  receiver=$!
  ended="still running"
  for _ in $(seq 600); do
    if ! kill -0 "$receiver" 2>/dev/null; then
      ended=0
      wait "$receiver" || ended=$?
      receiver=
      return
    fi
    if grep -q '^{' "$work/payload"; then
      ended=payload
      break
    fi
    sleep 0.1
  done
  stop_receiver
}
missing=
for letter in r s t u v w x y; do
  if [ ! -e "$WINEPREFIX/dosdevices/$letter:" ] && [ ! -L "$WINEPREFIX/dosdevices/$letter:" ]; then
    missing=${letter^^}
    break
  fi
done
for dir in "$missing:\\" "$missing:\\incoming" "\\\\korvelund-no-server-$$\\share" \
  "\\\\korvelund-no-server-$$\\share\\incoming"; do
  start_ends "$dir"
  if [ "$ended" = 1 ] && grep -q '^не удалось поднять сервер: .* (os error [0-9]*)$' "$work/console" &&
    [ ! -s "$work/payload" ]; then
    pass "a download folder $dir on a root that is not there fails the start"
  else
    fail "the download folder $dir on a root that is not there: $ended; $(cat "$work/console")"
  fi
done

# --- On a console --------------------------------------------------------------------------
# wine gives a program started on a terminal a console of its own, drawn on that terminal;
# `script` gives it one, wide enough for a payload line. Connection lines come from the
# session's threads while the payload changes every second: no payload line may hold one or
# be split by one.
mkdir -p "$work/console-drop"
# There from the start, so that it can be read before the terminal has drawn anything.
: >"$work/screen"
# The shell on the terminal notes its own id, which the receiver keeps.
VORNA_ROTATE_SECS=1 script -qfec "stty cols 1000 rows 50; echo \$\$ >'$work/console-pid'; exec '$wine' '$windows_bin/korvelund-receiver.exe' \
'$(windows_path "$work/console-drop")'" "$work/screen" </dev/null >/dev/null 2>&1 &
terminal=$!
# The screen's text as it was drawn: without the terminal's control sequences.
screen_text() { sed -e 's/\x1b\][^\x07]*\x07//g' -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$work/screen"; }
console_port=
for _ in $(seq 900); do
  console_port=$(screen_text | sed -n 's/.*lan check: ok (127\.0\.0\.1:\([0-9]*\)).*/\1/p' | tail -n 1)
  [ -n "$console_port" ] && break
  sleep 0.1
done
pingers=()
if [ -n "$console_port" ]; then
  for _ in 1 2 3 4; do
    (
      for _ in $(seq 200); do
        [ -e "$work/console-done" ] && break
        curl -sS --insecure --max-time 10 -o /dev/null "https://127.0.0.1:$console_port/v1/ping" 2>/dev/null || true
      done
    ) &
    pingers+=($!)
  done
  # Each payload line holds one "{", and nothing else on the console does.
  for _ in $(seq 600); do
    [ "$(screen_text | tr -cd '{' | wc -c)" -ge 8 ] && break
    sleep 0.1
  done
  touch "$work/console-done"
  wait "${pingers[@]}" || true
fi
stop_console_receiver
wait "$terminal" 2>/dev/null || true
terminal=
whole_line='^\{"e":[0-9]+,"h":\[[^]]*\],"k":"[0-9a-f]{64}","p":[0-9]+,"s":"[0-9a-f]+","t":"[0-9a-f]+","v":1\}$'
whole=$(screen_text | grep -cE "$whole_line" || true)
torn=$(screen_text | grep -E '\{|"v":1' | grep -cvE "$whole_line" || true)
shown=$(screen_text | grep -c 'подключение от 127\.0\.0\.1' || true)
if [ "$whole" -ge 8 ] && [ "$torn" = 0 ] && [ "$shown" -ge 20 ]; then
  pass "on a console $whole payload lines among $shown connection lines are each whole"
else
  fail "the console: $whole payload lines whole, $torn torn, $shown connection lines;
$(screen_text | grep -E '\{|"v":1' | grep -vE "$whole_line" | head -n 5)"
fi

[ $status -eq 0 ] || cat "$work/console"
exit $status
