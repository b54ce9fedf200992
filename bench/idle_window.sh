#!/usr/bin/env bash
# What an idle window costs where there is no GPU: the program under Xvfb (software GL, as
# in a virtual machine or over a remote desktop), its page showing the code and counting
# down, nobody uploading. After a settling time, the CPU of each of the program's
# processes over a measured span (utime + stime from /proc, as a share of one core): the
# program's own, the browser view's web process, its network process.
#
# Usage:  bash bench/idle_window.sh
#   SECONDS_MEASURED=60  length of the measured span
#   SETTLE=15            seconds between the window's appearance and the measurement
#   BUILD=dir            the build whose bin/korvelund runs (default build)
#   SHOT=file.png        also shoots the window at the end of the span into this file
#
# Output: `name: value unit` per figure; lines starting with '#' are context. The program
# runs inside a network namespace that has only loopback, with the banner addresses
# emptied, so nothing leaves the machine.
set -euo pipefail
export LC_ALL=C

SELF=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SELF")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}
MEASURED=${SECONDS_MEASURED:-60}
SETTLE=${SETTLE:-15}

# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"

if [[ "${1:-}" != "--inner" ]]; then
    "$ROOT/scripts/setup" test >/dev/null
    cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
    ninja -C "$BUILD" korvelund >/dev/null
    export BUILD
    exec unshare -n bash -c 'ip link set lo up && exec bash "$0" --inner' "$SELF"
fi

work=$(mktemp -d)
XVFB_PID=""
PROGRAM_PID=""
cleanup() {
    stop_process "$PROGRAM_PID"
    stop_process "$XVFB_PID"
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and tells it on descriptor 3.
exec 3> >(cat >"$work/display")
Xvfb -displayfd 3 -screen 0 1024x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
XVFB_PID=$!
exec 3>&-
for ((i = 0; i < 200; i++)); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || die "Xvfb did not start"
export DISPLAY=:$(head -1 "$work/display")

mkdir -p "$work/home" "$work/drop"
env HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
    DROP_DIR="$work/drop" KORVELUND_BANNER_CONFIG= KORVELUND_BANNER_IMAGE= \
    "$BUILD/bin/korvelund" >"$work/program.log" 2>&1 &
PROGRAM_PID=$!

window=""
for ((i = 0; i < 600; i++)); do
    window=$(xdotool search --onlyvisible --name '^Korvelund$' 2>/dev/null | head -1 || true)
    [[ -n $window ]] && break
    kill -0 "$PROGRAM_PID" 2>/dev/null || die "the program ended: $(cat "$work/program.log")"
    sleep 0.05
done
[[ -n $window ]] || die "no window appeared"
sleep "$SETTLE"

# Clock ticks of a process and of its threads, user and system.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The program's children by their command names.
child() { pgrep -P "$PROGRAM_PID" -f "$1" | head -1; }
web=$(child WebKitWebProcess || true)
network=$(child WebKitNetworkProcess || true)
[[ -n $web ]] || die "no web process found"

declare -A before
for name in program web network; do
    pid=${!name:-}
    [[ $name == program ]] && pid=$PROGRAM_PID
    [[ -n $pid ]] && before[$name]=$(ticks "$pid")
done
started=$(date +%s.%N)
sleep "$MEASURED"
elapsed=$(calc '%.3f' "$(date +%s.%N) - $started")
hz=$(getconf CLK_TCK)

note "idle window under Xvfb, $MEASURED s measured after $SETTLE s of settling, $(nproc) CPUs"
for name in program web network; do
    pid=${!name:-}
    [[ $name == program ]] && pid=$PROGRAM_PID
    [[ -n $pid && -n ${before[$name]:-} ]] || continue
    used=$(( $(ticks "$pid") - before[$name] ))
    fig "idle_cpu_$name" "$(calc '%.1f' "$used / $hz / $elapsed * 100")" "% of one core"
done
if [[ -n ${SHOT:-} ]]; then
    import -window "$window" "$SHOT"
    note "window shot: $SHOT"
fi
