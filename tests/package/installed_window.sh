#!/bin/sh
# Starts an installed program under an X server of its own and checks that its window
# titled "Korvelund" opens with the desktop entry's name as its X class name (the name
# a dock matches to the entry's StartupWMClass and file name).
# Usage: installed_window.sh PROGRAM APP_ID. Runs only where the network has nothing but
# loopback, since the program starts a receiver. Plain sh: it also runs in a bare root.
set -eu
program=$1
app_id=$2

# /proc/net/dev lists the interfaces of this process's own network namespace.
others=$(awk -F: 'NR > 2 { gsub(/ /, "", $1); if ($1 != "lo") print $1 }' /proc/net/dev)
if [ -n "$others" ]; then
  echo "refusing to start the program with a network beyond loopback:" $others >&2
  exit 2
fi

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" DROP_DIR="$home/received" PROGRAM="$program" LOG="$home/program.log"
xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
  "$PROGRAM" >"$LOG" 2>&1 &
  pid=$!
  window=
  for _ in $(seq 150); do
    window=$(xdotool search --name "^Korvelund\$" 2>/dev/null | head -n1) || true
    [ -n "$window" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$window" ] && xprop -id "$window" WM_CLASS >"$HOME/class" || true
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true'

if [ ! -s "$home/class" ]; then
  echo "no window titled Korvelund opened; the program wrote:" >&2
  cat "$home/program.log" >&2
  exit 1
fi
class=$(cat "$home/class")
case $class in
  "WM_CLASS(STRING) = \"$app_id\", "*) echo "window opened, $class" ;;
  *) echo "window's class is not $app_id: $class" >&2; exit 1 ;;
esac
