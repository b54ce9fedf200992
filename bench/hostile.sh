#!/usr/bin/env bash
# Hostile-load benchmark: the receiver (korvelund-receiver) while peers misbehave.
#
#   1. idle connections: an upload of a SIZE_MIB file with korvelund-send, in each chunk
#      size of CHUNKS, timed before, during and after IDLE plain TCP connections that never
#      send a byte and TLS_IDLE TLS connections that stop after the handshake;
#   2. stalled bodies: STALLED TLS connections that each send a POST head without a token
#      announcing a 64 MiB body, then STALL_BODIES bytes of it (one round per size), and
#      stop; the receiver's resident memory and address space per stalled connection;
#   3. the descriptor limit: a second receiver started with soft and hard limit
#      LIMIT_NOFILE (a receiver may raise its soft limit to the hard one, so both are set),
#      LIMIT_CONNS idle TCP connections so that accept fails for lack of descriptors, held
#      LIMIT_HOLD seconds; the receiver's CPU-seconds and console bytes over the hold, then
#      whether and after how long a ping and an upload succeed once the connections are gone;
#   4. a taken name: TAKEN files named like one name in the folder, PLACERS peers that upload
#      one-byte files of that name under new ids over and over; PINGS pings one after
#      another, alone and while they place (median and 90th percentile), and the placements
#      per second;
#   5. crowds: CROWDS crowds of CROWD TLS connections that stop after the handshake, one
#      after another; the resident memory once each has gone;
#   6. dripped heads: DRIPS connections, half sending the TLS hello and half the head after
#      the handshake, a byte every DRIP_GAP seconds; how long they live (at most DRIP_MAX s);
#   7. a placed upload beside placements: TAKEN files named like one name, as in part 4;
#      CHUNKS_N chunks of CHUNK_KIB KiB of an upload already placed, one after another,
#      alone and while PLACERS peers place new ids of the taken name (median and 90th
#      percentile per chunk, from connect to reply);
#   8. crowds beside a slow upload: as part 5, while one upload stays open throughout, its
#      body arriving a byte every 5 s; the resident memory once each crowd has gone;
#   after each crowd of parts 1 to 3 has gone, the receiver's open descriptors and resident
#   memory (fds_after_*, rss_after_*).
#
# Usage:  bash bench/hostile.sh
#   IDLE=3000 TLS_IDLE=200      idle plain TCP / TLS connections in part 1
#   SIZE_MIB=256 CHUNKS="4M 64M" the upload and its chunk sizes; REPS=3 uploads per figure (median)
#   STALLED=1000 STALL_BODIES="0 1 65536"             part 2 (0 bytes: the head alone)
#   LIMIT_NOFILE=1024 LIMIT_CONNS=1100 LIMIT_HOLD=5   part 3
#   TAKEN=10000 PLACERS=4 PINGS=200                   part 4
#   CROWDS=4 CROWD=2000                               part 5
#   DRIPS=20 DRIP_GAP=10 DRIP_MAX=90                  part 6
#   CHUNKS_N=100 CHUNK_KIB=64                         part 7 (with TAKEN and PLACERS)
#   PARTS="1 2 3 4 5 6 7 8"  the parts to run
#   SERVER_NCPU=n   CPUs for the receiver (default a quarter, at least 1); the peers get the rest
#   BUILD=dir       where the Release build goes (default build-bench)
#
# Output: `name: value unit` per figure; lines starting with '#' are context. Traffic goes
# only to 127.0.0.1 inside a network namespace of its own. Times in seconds unless the unit
# says otherwise; memory in the unit printed.
# Every crowd of connections is held at most 45 s (the attackers close by themselves after
# that): a receiver that drops connections without progress after a minute must not be
# the thing measured. The dripped connections of part 6 are the exception: how long the
# receiver lets them live is what that part measures.
set -euo pipefail
export LC_ALL=C

SELF=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SELF")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}

# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
build_and_enter_namespace "$@"

IDLE=${IDLE:-3000}
TLS_IDLE=${TLS_IDLE:-200}
SIZE_MIB=${SIZE_MIB:-256}
CHUNKS=${CHUNKS:-4M 64M}
REPS=${REPS:-3}
LIMIT_NOFILE=${LIMIT_NOFILE:-1024}
LIMIT_CONNS=${LIMIT_CONNS:-1100}
LIMIT_HOLD=${LIMIT_HOLD:-5}
STALLED=${STALLED:-1000}
STALL_BODIES=${STALL_BODIES:-0 1 65536}
TAKEN=${TAKEN:-10000}
PLACERS=${PLACERS:-4}
PINGS=${PINGS:-200}
CROWDS=${CROWDS:-4}
CROWD=${CROWD:-2000}
DRIPS=${DRIPS:-20}
DRIP_GAP=${DRIP_GAP:-10}
DRIP_MAX=${DRIP_MAX:-90}
CHUNKS_N=${CHUNKS_N:-100}
CHUNK_KIB=${CHUNK_KIB:-64}
PARTS=${PARTS:-1 2 3 4 5 6 7 8}
wants() { [[ " $PARTS " == *" $1 "* ]]; }
# The peers' own bound on each hold, below the minute after which a receiver may close a
# connection that makes no progress.
HOLD_MAX=45
RECEIVER=$BUILD/bin/korvelund-receiver
SENDER=$BUILD/bin/korvelund-send
CLIENTS=$(dirname "$SELF")/hostile_clients.py
# Debian's interpreter (scripts/setup installs it), not whatever `python3` the PATH finds
# first: a version manager's shim there starts shell scripts of its own for every run, and
# once in a while one of them has hung with the peers' input still open.
PYTHON=/usr/bin/python3

split_cpus
((LIMIT_HOLD < HOLD_MAX)) || die "LIMIT_HOLD must stay below $HOLD_MAX s"

WORK=$(mktemp -d /tmp/korvelund-hostile.XXXXXX)
RECEIVER_PID=
ATTACK_PID=
stop_attack() {
    if [[ -n $ATTACK_PID ]]; then
        exec 7>&- || true
        # The peers close on the end of their input; the kill is for one that hangs.
        timeout 20 tail -s 0.05 --pid="$ATTACK_PID" -f /dev/null || kill -KILL "$ATTACK_PID" 2>/dev/null || true
        wait "$ATTACK_PID" 2>/dev/null || true
    fi
    ATTACK_PID=
}
stop_receiver() { stop_process "$RECEIVER_PID"; RECEIVER_PID=; }
cleanup() { stop_attack; stop_receiver; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh session in $WORK/recv under descriptor limit $1 (soft = hard); its payload line
# goes to $WORK/payload and its console to $WORK/console.
start_receiver() { # nofile
    stop_receiver
    rm -rf "$WORK/recv"
    : >"$WORK/payload"
    : >"$WORK/console"
    taskset -c "$SERVER_CPUS" prlimit --nofile="$1:$1" -- "$RECEIVER" "$WORK/recv" \
        >"$WORK/payload" 2>"$WORK/console" &
    RECEIVER_PID=$!
    read_payload "$WORK/payload"
}

cpu_ticks() { local s; read -r -a s <"/proc/$RECEIVER_PID/stat"; echo $((s[13] + s[14])); }
TCK=$(getconf CLK_TCK)
fd_count() { find "/proc/$RECEIVER_PID/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$RECEIVER_PID/status"; }
rss_mib() { calc %.1f "$(status_kib VmRSS) / 1024"; }
huge_mib() { awk '/^AnonHugePages/{printf "%.1f", $2 / 1024}' "/proc/$RECEIVER_PID/smaps_rollup"; }
console_bytes() { stat -c %s "$WORK/console"; }
alive() { kill -0 "$RECEIVER_PID" 2>/dev/null || die "the receiver has exited (console: $(tail -c 300 "$WORK/console"))"; }

# Waits (at most 15 s) until the receiver's descriptor count has not moved for a second:
# closed peers are noticed by the receiver one by one.
settle_fds() {
    local i last=-1 now same=0
    alive
    for ((i = 0; i < 75; i++)); do
        now=$(fd_count)
        if ((now == last)); then same=$((same + 1)); else same=0; fi
        ((same >= 5)) && return 0
        last=$now
        sleep 0.2
    done
}

# Waits (at most 10 s) until the receiver's resident memory has not moved by more than
# 1 MiB over one second: the last stalled bodies are still being read after `ready`.
settle_rss() {
    local i last=-1 now same=0
    alive
    for ((i = 0; i < 50; i++)); do
        now=$(status_kib VmRSS)
        if ((last >= 0 && now - last < 1024 && last - now < 1024)); then same=$((same + 1)); else same=0; fi
        ((same >= 5)) && return 0
        last=$now
        sleep 0.2
    done
}

# Starts the peers with hostile_clients.py arguments and waits for their ready line; they
# hold until stop_attack (or HOLD_MAX). Sets READY to that line.
start_attack() {
    local i
    rm -f "$WORK/ctl"
    mkfifo "$WORK/ctl"
    taskset -c "$CLIENT_CPUS" "$PYTHON" "$CLIENTS" "$@" --port "$PORT" --hold-max "$HOLD_MAX" \
        <"$WORK/ctl" >"$WORK/attack" 2>&1 &
    ATTACK_PID=$!
    exec 7>"$WORK/ctl"
    for ((i = 0; i < 900; i++)); do
        grep -q '^ready' "$WORK/attack" && break
        kill -0 "$ATTACK_PID" 2>/dev/null || { cat "$WORK/attack" >&2; die "the peers stopped"; }
        sleep 0.1
    done
    READY=$(grep '^ready' "$WORK/attack") || die "the peers were not ready in 90 s"
}
attack_closed_line() {
    local line
    line=$(grep '^closed' "$WORK/attack") || line="no closing line"
    [[ $line != *reason=hold-max* ]] || line="$line (WARNING: they left at the hold limit, before the measurement ended)"
    echo "$line"
}

# The source file, random-looking so that nothing on the way can shrink it.
dd if=/dev/zero bs=1M count="$SIZE_MIB" status=none |
    openssl enc -aes-256-ctr -nosalt -pbkdf2 -pass pass:hostile-bench -out "$WORK/src.bin"

# One upload with korvelund-send; prints its seconds (first chunk to completion reply).
send_once() { # chunk
    local out
    out=$(taskset -c "$CLIENT_CPUS" timeout 120 "$SENDER" --chunk "$1" --id "h$RANDOM$RANDOM" --name f.bin \
        "$WORK/payload" "$WORK/src.bin" 2>&1) || { echo "failed: $out" >&2; return 1; }
    rm -f "$WORK/recv"/f*.bin
    sed -E 's/.* in ([0-9.]+) s,.*/\1/' <<<"$out"
}

# REPS uploads per chunk size; one figure per size: up_<label>_<chunk>.
upload_figures() { # label
    local chunk r v runs
    for chunk in $CHUNKS; do
        runs=
        for ((r = 0; r < REPS; r++)); do
            v=$(send_once "$chunk") || { fig "up_$1_${chunk}iB" failed; continue 2; }
            runs="$runs $v"
        done
        note "up_$1_${chunk}iB runs:$runs"
        fig "up_$1_${chunk}iB" "$(echo "$runs" | median)" s
    done
}

resources() { # label
    alive
    fig "fds_$1" "$(fd_count)"
    fig "rss_$1" "$(rss_mib)" MiB
}

# TAKEN files named like taken.txt in the receiver's folder.
fill_taken() {
    local i
    : >"$WORK/recv/taken.txt"
    for ((i = 1; i < TAKEN; i++)); do : >"$WORK/recv/taken ($i).txt"; done
}
field() { sed -E "s/.* $1=([^ ]+).*/\1/" <<<"$2"; }

# Runs a measuring command (one line: n, ok, median_ms, p90_ms) alone and while PLACERS
# peers place new ids of taken.txt; figures <label>_alone_median, <label>_placing_median,
# _p90 and _ok, and the placements per second as <placements>.
beside_placements() { # label placements command...
    local label=$1 placements=$2 line
    shift 2
    line=$("$@")
    note "alone: $line"
    fig "${label}_alone_median" "$(field median_ms "$line")" ms
    start_attack place --session "$SID" --token "$TOKEN" --name taken.txt --workers "$PLACERS"
    line=$("$@")
    note "while placing: $line"
    fig "${label}_placing_median" "$(field median_ms "$line")" ms
    fig "${label}_placing_p90" "$(field p90_ms "$line")" ms
    fig "${label}_placing_ok" "$(field ok "$line") of $(field n "$line")"
    stop_attack
    line=$(grep '^placed' "$WORK/attack") || line="placed n=0 failed=0 per_s=0"
    note "placers: $line; $(attack_closed_line)"
    fig "$placements" "$(field per_s "$line")" "per s ($(field failed "$line") failed)"
}

# CROWDS crowds of CROWD TLS connections that stop after the handshake, one after
# another; the resident memory once each has gone, as rss_after_crowd_<n><suffix>.
crowds_figures() { # suffix
    local c
    for ((c = 1; c <= CROWDS; c++)); do
        start_attack idle --tls "$CROWD"
        settle_fds
        note "crowd $c: $READY; resident with it: $(rss_mib) MiB"
        stop_attack
        settle_fds
        settle_rss
        fig "rss_after_crowd_$c$1" "$(rss_mib)" MiB
    done
}

ping_ok() { curl -sk --max-time "${1:-1}" "https://127.0.0.1:$PORT/v1/ping" -o /dev/null -w '%{http_code}' 2>/dev/null | grep -q 200; }

note "date $(date -u +%FT%TZ), $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
note "server cpus $SERVER_CPUS, client cpus $CLIENT_CPUS; loadavg at start: $(cut -d' ' -f1-3 /proc/loadavg)"
note "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo unknown)"

# The receiver's own limit leaves room for every crowd of this run.
ROOMY=$((IDLE + TLS_IDLE + STALLED + CROWD + 1024))

# ---- 1. Idle connections during an upload ------------------------------------------------
if wants 1; then
    start_receiver "$ROOMY"
    note "part 1: ${SIZE_MIB} MiB uploads, $IDLE idle TCP + $TLS_IDLE idle TLS connections; receiver nofile $ROOMY"
    resources start
    upload_figures before
    rss0=$(status_kib VmRSS)
    start_attack idle --tcp "$IDLE" --tls "$TLS_IDLE"
    note "idle peers: $READY"
    settle_fds
    resources idle_held
    fig rss_per_idle_conn "$(calc %.1f "($(status_kib VmRSS) - $rss0) / ($IDLE + $TLS_IDLE)")" KiB
    upload_figures during
    fig ping_during_idle "$(ping_ok && echo ok || echo failed)"
    stop_attack
    note "idle peers: $(attack_closed_line)"
    settle_fds
    resources after_idle
    upload_figures after
fi

# ---- 2. Stalled unauthenticated bodies (the same receiver as part 1) ---------------------
if wants 2; then
    [[ -n $RECEIVER_PID ]] || start_receiver "$ROOMY"
    note "part 2: $STALLED TLS connections, POST without token, Content-Length 67108864, then a few bytes"
    for bytes in $STALL_BODIES; do
        settle_rss
        rss0=$(status_kib VmRSS)
        vm0=$(status_kib VmSize)
        start_attack stall --path "/v1/session/$SID/file?name=x.bin&size=67108864&offset=0&id=x" \
            --count "$STALLED" --body "$bytes"
        note "stalled peers, $bytes body bytes: $READY"
        opened=$(sed -E 's/.*opened=([0-9]+).*/\1/' <<<"$READY")
        settle_rss
        ((opened > 0)) || opened=1
        fig "rss_stalled_${bytes}B" "$(rss_mib)" MiB
        fig "rss_per_stalled_conn_${bytes}B" "$(calc %.0f "($(status_kib VmRSS) - $rss0) / $opened")" KiB
        fig "vm_per_stalled_conn_${bytes}B" "$(calc %.1f "($(status_kib VmSize) - $vm0) / 1024 / $opened")" MiB
        note "anonymous huge pages with them: $(huge_mib) MiB; open descriptors: $(fd_count)"
        stop_attack
        note "stalled peers: $(attack_closed_line)"
        settle_fds
        settle_rss
        resources "after_stalled_${bytes}B"
    done
    upload_figures after_stalled
    resources end_roomy
    stop_receiver
fi

# ---- 3. The descriptor limit reached and released ------------------------------------------
if wants 3; then
    start_receiver "$LIMIT_NOFILE"
    note "part 3: receiver nofile $LIMIT_NOFILE:$LIMIT_NOFILE, $LIMIT_CONNS idle TCP connections held ${LIMIT_HOLD} s"
    resources limit_start
    start_attack idle --tcp "$LIMIT_CONNS"
    note "limit peers: $READY"
    # Long enough for the receiver to have taken every descriptor it can before the hold.
    settle_fds
    c0=$(cpu_ticks); b0=$(console_bytes); t0=$EPOCHREALTIME
    sleep "$LIMIT_HOLD"
    c1=$(cpu_ticks); b1=$(console_bytes); t1=$EPOCHREALTIME
    secs=$(calc %.3f "$t1 - $t0")
    fig fds_at_limit "$(fd_count)"
    fig limit_hold "$secs" s
    fig limit_cpu "$(calc %.2f "($c1 - $c0) / $TCK")" cpu-s
    fig limit_console_bytes "$((b1 - b0))" B
    fig limit_console_rate "$(calc %.0f "($b1 - $b0) / 1024 / $secs")" KiB/s
    emfile=$(tail -c +$((b0 + 1)) "$WORK/console" | head -c $((b1 - b0)) | grep -c 'accept: Too many open files' || true)
    fig limit_accept_emfile_lines "$emfile" "(over the hold)"
    note "last console line of the hold: $(tail -c +$((b0 + 1)) "$WORK/console" | head -c $((b1 - b0)) | tail -1)"
    fig ping_at_limit "$(ping_ok && echo ok || echo failed)"
    tr=$EPOCHREALTIME
    stop_attack
    note "limit peers: $(attack_closed_line)"
    recovered=
    for ((i = 0; i < 200; i++)); do
        if ping_ok 0.3; then recovered=$(calc %.2f "$EPOCHREALTIME - $tr"); tries=$((i + 1)); break; fi
        [[ $(calc %d "$EPOCHREALTIME - $tr >= 15") == 1 ]] && break
        sleep 0.05
    done
    if [[ -n $recovered ]]; then
        fig ping_after_release "$recovered" "s (from closing the peers to the first 200; ping $tries, each given 0.3 s)"
    else
        fig ping_after_release failed "(none in 15 s)"
    fi
    settle_fds
    resources after_limit
    upload_figures after_limit
    fig limit_console_total "$(console_bytes)" B
    stop_receiver
fi

# ---- 4. A taken name placed over and over --------------------------------------------------
if wants 4; then
    start_receiver "$ROOMY"
    note "part 4: $TAKEN files named like taken.txt in the folder; $PLACERS peers upload that name under new ids"
    fill_taken
    pings() { taskset -c "$CLIENT_CPUS" "$PYTHON" "$CLIENTS" ping --port "$PORT" --count "$PINGS"; }
    beside_placements ping placements pings
    stop_receiver
fi

# ---- 5. Crowds of TLS connections, one after another ---------------------------------------
if wants 5; then
    start_receiver "$ROOMY"
    note "part 5: $CROWDS crowds of $CROWD TLS connections that stop after the handshake, one after another"
    resources crowd_start
    crowds_figures ""
    stop_receiver
fi

# ---- 6. Handshakes and heads dripped in ----------------------------------------------------
if wants 6; then
    start_receiver "$ROOMY"
    note "part 6: $DRIPS connections send the TLS hello or the head a byte every $DRIP_GAP s, for at most $DRIP_MAX s"
    out=$(taskset -c "$CLIENT_CPUS" "$PYTHON" "$CLIENTS" drip --port "$PORT" --count "$DRIPS" --gap "$DRIP_GAP" \
        --max "$DRIP_MAX")
    for kind in handshake head; do
        line=$(grep "kind=$kind " <<<"$out")
        note "$line"
        open=$(sed -E 's/.* open_at_end=([0-9]+).*/\1/' <<<"$line")
        lived=$(sed -E 's/.* lived_median_s=([^ ]+).*/\1/' <<<"$line")
        if ((open > 0)); then
            fig "dripped_${kind}_lives" ">$DRIP_MAX" "s ($open still open at the bound)"
        else
            fig "dripped_${kind}_lives" "$lived" "s (median)"
        fi
    done
    alive
    stop_receiver
fi

# ---- 7. A placed upload while new ids of a taken name are placed -------------------------
if wants 7; then
    start_receiver "$ROOMY"
    note "part 7: $TAKEN files named like taken.txt; $CHUNKS_N chunks of $CHUNK_KIB KiB of a placed upload," \
        "alone and while $PLACERS peers place new ids of that name"
    fill_taken
    chunks() {
        taskset -c "$CLIENT_CPUS" "$PYTHON" "$CLIENTS" chunks --port "$PORT" --session "$SID" --token "$TOKEN" \
            --count "$CHUNKS_N" --body $((CHUNK_KIB * 1024)) --timeout 30
    }
    beside_placements chunk placements_beside_chunks chunks
    stop_receiver
fi

# ---- 8. Crowds while one slow upload stays open --------------------------------------------
if wants 8; then
    start_receiver "$ROOMY"
    note "part 8: $CROWDS crowds of $CROWD TLS connections, one after another, while one upload's body" \
        "arrives a byte every 5 s"
    resources slow_crowd_start
    rm -f "$WORK/slow_ctl"
    mkfifo "$WORK/slow_ctl"
    taskset -c "$CLIENT_CPUS" "$PYTHON" "$CLIENTS" slow --port "$PORT" --session "$SID" --token "$TOKEN" --gap 5 \
        --hold-max 900 <"$WORK/slow_ctl" >"$WORK/slow" 2>&1 &
    SLOW_PID=$!
    exec 8>"$WORK/slow_ctl"
    crowds_figures _beside_slow
    exec 8>&-
    timeout 20 tail -s 0.05 --pid="$SLOW_PID" -f /dev/null || kill -KILL "$SLOW_PID" 2>/dev/null || true
    wait "$SLOW_PID" 2>/dev/null || true
    note "slow upload: $(tr '\n' ' ' <"$WORK/slow")"
    settle_fds
    settle_rss
    fig rss_after_slow_upload "$(rss_mib)" MiB
    stop_receiver
fi

note "loadavg at end: $(cut -d' ' -f1-3 /proc/loadavg)"
