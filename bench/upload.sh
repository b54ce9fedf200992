#!/usr/bin/env bash
# Upload benchmark: the receiver (korvelund-receiver) side by side with the peer baseline
# (../shared/bench/peer_baseline.sh: nginx over TLS on loopback, and this machine's
# limits), in one run, taking turns: ours, the baseline's, ours, the baseline's, ours
# (BASELINE_PASSES sets the baseline's turns); each figure is a median over its turns.
#
#   - a 1 GiB file in 64 MiB and in 4 MiB chunks, each chunk on a new TLS connection,
#     timed until the completion reply (which carries our SHA-256 of the stored file),
#     sent with korvelund-send and with curl; the baseline's figure is its upload plus
#     `openssl dgst -sha256` of the stored bytes;
#   - /v1/ping with a new TLS connection per request (wrk), as requests per receiver
#     CPU-second, with one connection and with 16 per client CPU, as the baseline does;
#   - the receiver's peak resident memory over the 64 MiB-chunk uploads;
#   - the receiver's CPU-seconds per GiB uploaded, beside nginx's, and the 64 MiB-chunk
#     upload against one core's bound for the same work (decrypt, hash, page-cache copy),
#     computed from the baseline's own measurements.
#
# Usage:  bash bench/upload.sh
#   REPS=3          repetitions per upload variant and pass (the median is reported)
#   PING_SECONDS=8  length of each wrk run
#   SERVER_NCPU=n   CPUs for the server (default a quarter, at least 1), as the baseline
#   BUILD=dir       where the Release build goes (default build-bench)
#   BASELINE_PASSES=2 turns of the baseline, each between two turns of ours
#   SKIP_BASELINE=1 our figures only
#
# Output: `name: value unit` per figure, `ratio_*: ours/baseline (target)` per
# comparison; lines starting with '#' are context. Traffic goes only to 127.0.0.1
# inside a network namespace of its own. Rates in MiB/s.
set -euo pipefail
export LC_ALL=C

SELF=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SELF")/.." && pwd)
BASELINE=${BASELINE:-$(readlink -f "$ROOT/../shared/bench/peer_baseline.sh")}
BUILD=${BUILD:-$ROOT/build-bench}

# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
export BASELINE
build_and_enter_namespace "$@"

REPS=${REPS:-3}
PING_SECONDS=${PING_SECONDS:-8}
TOTAL=$((1 << 30))
RECEIVER=$BUILD/bin/korvelund-receiver
SENDER=$BUILD/bin/korvelund-send

split_cpus

WORK=$(mktemp -d /tmp/korvelund-bench.XXXXXX)
RECEIVER_PID=
stop_receiver() { stop_process "$RECEIVER_PID"; RECEIVER_PID=; }
cleanup() { stop_receiver; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh session in $WORK/recv; its payload line goes to $WORK/payload.
start_receiver() {
    stop_receiver
    rm -rf "$WORK/recv"
    : >"$WORK/payload"
    # The program normally has no console: its lines go nowhere.
    taskset -c "$SERVER_CPUS" "$RECEIVER" "$WORK/recv" >"$WORK/payload" 2>/dev/null &
    RECEIVER_PID=$!
    read_payload "$WORK/payload"
}

cpu_ticks() { local s; read -r -a s <"/proc/$RECEIVER_PID/stat"; echo $((s[13] + s[14])); }
TCK=$(getconf CLK_TCK)
peak_rss_mib() { awk '/^VmHWM/{printf "%.1f", $2 / 1024}' "/proc/$RECEIVER_PID/status"; }

note "date $(date -u +%FT%TZ), $(uname -r), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
note "server cpus $SERVER_CPUS, client cpus $CLIENT_CPUS; loadavg at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# The 1 GiB source, the same bytes as the baseline's, and its chunks for curl.
dd if=/dev/zero bs=1M count=1024 status=none |
    openssl enc -aes-256-ctr -nosalt -pbkdf2 -pass pass:peer-baseline -out "$WORK/src.bin"
SRC_SHA=$(sha256sum "$WORK/src.bin" | awk '{print $1}')
mkdir -p "$WORK/c64" "$WORK/c4"
split -b 64M -d -a 3 "$WORK/src.bin" "$WORK/c64/part."
split -b 4M -d -a 3 "$WORK/src.bin" "$WORK/c4/part."

declare -A SAMPLES=()
add_sample() { SAMPLES[$1]="${SAMPLES[$1]:-} $2"; }

# The receiver's CPU-seconds since the last call, added as a sample of the named figure.
CPU_MARK=0
cpu_mark() { CPU_MARK=$(cpu_ticks); }
cpu_sample() { # name
    local now; now=$(cpu_ticks)
    add_sample "$1" "$(calc %.2f "($now - $CPU_MARK) / $TCK")"
}

# One upload with korvelund-send; prints its seconds (first chunk to completion reply).
send_once() { # chunk
    local out
    out=$(taskset -c "$CLIENT_CPUS" timeout 300 "$SENDER" --chunk "$1" --id "s$RANDOM$RANDOM" --name f.bin \
        "$WORK/payload" "$WORK/src.bin") || die "korvelund-send failed: $out"
    rm -f "$WORK/recv"/f*.bin
    sed -E 's/.* in ([0-9.]+) s,.*/\1/' <<<"$out"
}

# One upload with curl: one process, one TLS connection per chunk, in order; the last
# reply must carry the source's digest. The other replies go to /dev/null, as the
# baseline's do: rewriting a file on disk for every chunk costs curl milliseconds.
curl_once() { # chunkdir chunkbytes
    local i=0 f id="c$RANDOM$RANDOM" t0 t1 last out
    local parts=("$1"/part.*)
    : >"$WORK/curl.cfg"
    rm -f "$WORK/reply"
    for f in "${parts[@]}"; do
        out=/dev/null
        ((i == ${#parts[@]} - 1)) && out="$WORK/reply"
        printf 'url = "https://127.0.0.1:%s/v1/session/%s/file?name=f.bin&size=%d&offset=%d&id=%s"\n' \
            "$PORT" "$SID" "$TOTAL" $((i * $2)) "$id" >>"$WORK/curl.cfg"
        printf 'upload-file = "%s"\noutput = "%s"\n' "$f" "$out" >>"$WORK/curl.cfg"
        i=$((i + 1))
    done
    t0=$EPOCHREALTIME
    # -T sends each file as the body of its own URL; the method must be POST for the
    # receiver to read a body.
    taskset -c "$CLIENT_CPUS" timeout 300 curl -sS --http1.1 --no-sessionid --insecure --max-time 120 -X POST \
        -H "Connection: close" -H "Expect:" -H "x-token: $TOKEN" --config "$WORK/curl.cfg" || die "curl failed"
    t1=$EPOCHREALTIME
    last=$(cat "$WORK/reply")
    [[ $last == *"\"sha256\":\"$SRC_SHA\""* ]] || die "curl upload: last reply $last"
    rm -f "$WORK/recv"/f*.bin
    calc %.3f "$t1 - $t0"
}

ping_run() { # name threads connections
    local c0 c1 n
    c0=$(cpu_ticks)
    taskset -c "$CLIENT_CPUS" timeout $((PING_SECONDS + 30)) wrk -t"$2" -c"$3" -d"${PING_SECONDS}s" \
        -H "Connection: close" "https://127.0.0.1:$PORT/v1/ping" >"$WORK/$1.wrk"
    c1=$(cpu_ticks)
    n=$(awk '/ requests in /{print $1}' "$WORK/$1.wrk")
    add_sample "$1_rps" "$(awk '/^Requests\/sec:/{print $2}' "$WORK/$1.wrk")"
    add_sample "$1_per_server_cpu_s" "$(calc %.0f "$n / (($c1 - $c0) / $TCK)")"
    note "$1: $(grep -E 'Socket errors|Non-2xx' "$WORK/$1.wrk" | tr -s ' ' | tr '\n' ';' || true)" \
        "cpu $(calc %.2f "($c1 - $c0) / $TCK") s"
}

# REPS uploads of one kind; each gives a sample of its seconds and of the receiver's
# CPU-seconds (NAME_cpu).
upload_samples() { # name command args...
    local name=$1 r v
    shift
    for ((r = 0; r < REPS; r++)); do
        cpu_mark
        v=$("$@") || exit 1
        add_sample "$name" "$v"
        cpu_sample "${name}_cpu"
    done
}

our_pass() {
    start_receiver
    upload_samples up_64MiB_send send_once 64M
    upload_samples up_64MiB_curl curl_once "$WORK/c64" $((64 << 20))
    add_sample peak_rss_64MiB "$(peak_rss_mib)"
    upload_samples up_4MiB_send send_once 4M
    upload_samples up_4MiB_curl curl_once "$WORK/c4" $((4 << 20))
    ping_run ping_newconn_c1 1 1
    ping_run ping_newconn_cN "$NC" $((16 * NC))
    stop_receiver
}

# Ours and the baseline take turns, ours first and last, so that a slow minute of the
# shared host weighs on both sides alike; each side's figure is its median over its turns.
declare -A BASE_RUNS=()
baseline_pass() { # number
    local line name rest
    note "baseline pass $1: $BASELINE"
    REPS=$REPS PING_SECONDS=$PING_SECONDS SERVER_NCPU=$NS bash "$BASELINE" --inner >"$WORK/baseline.txt" 2>&1 ||
        { cat "$WORK/baseline.txt" >&2; die "the baseline failed"; }
    while IFS= read -r line; do
        if [[ $line == '#'* ]]; then echo "# baseline $1 ${line#\# }"; continue; fi
        echo "# baseline $1 $line"
        name=${line%%:*}; rest=${line#*: }
        BASE_RUNS[$name]="${BASE_RUNS[$name]:-} ${rest%% *}"
        BASE_UNIT[$name]=""
        [[ $rest == *' '* ]] && BASE_UNIT[$name]=${rest#* }
    done <"$WORK/baseline.txt"
}

declare -A BASE=() BASE_UNIT=()
BASELINE_PASSES=${BASELINE_PASSES:-2}
[[ ${SKIP_BASELINE:-0} == 1 ]] && BASELINE_PASSES=0
note "ours, pass 1"
our_pass
for ((pass = 1; pass <= BASELINE_PASSES; pass++)); do
    baseline_pass "$pass"
    note "ours, pass $((pass + 1))"
    our_pass
done
for name in "${!BASE_RUNS[@]}"; do
    BASE[$name]=$(echo "${BASE_RUNS[$name]}" | median)
done
while IFS= read -r name; do
    [[ -n $name ]] && echo "baseline_$name: ${BASE[$name]} ${BASE_UNIT[$name]}"
done < <(printf '%s\n' "${!BASE[@]}" | sort)

for name in up_64MiB_send up_64MiB_curl up_4MiB_send up_4MiB_curl; do
    note "$name runs:${SAMPLES[$name]}"
    m=$(echo "${SAMPLES[$name]}" | median)
    fig "$name" "$m" s
    fig "${name}_rate" "$(calc %.0f "1024 / $m")" MiB/s
    note "${name}_server_cpu runs:${SAMPLES[${name}_cpu]}"
    fig "${name}_server_cpu" "$(echo "${SAMPLES[${name}_cpu]}" | median)" cpu-s
done
for name in ping_newconn_c1 ping_newconn_cN; do
    note "$name runs: rps${SAMPLES[${name}_rps]}; per cpu-s${SAMPLES[${name}_per_server_cpu_s]}"
    fig "$name" "$(echo "${SAMPLES[${name}_rps]}" | median)" req/s
    fig "${name}_per_server_cpu_s" "$(echo "${SAMPLES[${name}_per_server_cpu_s]}" | median)" req/cpu-s
done
note "peak_rss_64MiB runs:${SAMPLES[peak_rss_64MiB]}"
peak=$(echo "${SAMPLES[peak_rss_64MiB]}" | tr ' ' '\n' | grep . | sort -g | tail -1)
fig peak_rss_64MiB "$peak" MiB
fig ratio_peak_rss_to_limit "$(calc %.2f "$peak / (64 + 32)")" "(target <= 1: one 64 MiB chunk in flight + 32 MiB)"

if [[ ${SKIP_BASELINE:-0} != 1 ]]; then
    ratio_upload() { # ours baseline-variant
        local base
        base=$(calc %.3f "${BASE[${2}_upload]} + ${BASE[${2}_digest_openssl]}")
        fig "ratio_$1" "$(calc %.2f "$(echo "${SAMPLES[$1]}" | median) / $base")" \
            "(ours / baseline upload+openssl dgst $base s; target <= 0.6)"
    }
    # CPU per GiB: the receiver's for a whole upload with its digest, nginx's for the
    # upload alone (its digest is a separate openssl process, timed but not counted).
    ratio_cpu() { # ours baseline-variant
        fig "ratio_$1_server_cpu" "$(calc %.2f "$(echo "${SAMPLES[${1}_cpu]}" | median) / ${BASE[${2}_server_cpu]}")" \
            "(ours / nginx ${BASE[${2}_server_cpu]} cpu-s per GiB)"
    }
    ratio_upload up_64MiB_send up_64MiBx16
    ratio_upload up_64MiB_curl up_64MiBx16
    ratio_upload up_4MiB_send up_4MiBx256
    ratio_upload up_4MiB_curl up_4MiBx256
    ratio_cpu up_64MiB_send up_64MiBx16
    ratio_cpu up_64MiB_curl up_64MiBx16
    ratio_cpu up_4MiB_send up_4MiBx256
    ratio_cpu up_4MiB_curl up_4MiBx256
    # What one core must do for a GiB at the least, from the baseline's own measurements:
    # decrypt it (AES-256-GCM), hash it (SHA-256) and copy it into the page cache.
    bound=$(calc %.3f "1024 / ${BASE[aes256gcm_1thread]} + 1024 / ${BASE[sha256_1thread]} + \
        1024 / ${BASE[tmp_write_pagecache]}")
    fig single_core_bound_1GiB "$bound" s
    fig ratio_up_64MiB_send_to_bound "$(calc %.2f "$(echo "${SAMPLES[up_64MiB_send]}" | median) / $bound")" \
        "(target <= 2)"
    cn=ping_newconn_c$((16 * NC))
    fig ratio_ping_c1_per_cpu_s "$(calc %.2f "$(echo "${SAMPLES[ping_newconn_c1_per_server_cpu_s]}" | median) / \
        ${BASE[ping_newconn_c1_per_server_cpu_s]}")" "(target >= 1.1)"
    fig ratio_ping_cN_per_cpu_s "$(calc %.2f "$(echo "${SAMPLES[ping_newconn_cN_per_server_cpu_s]}" | median) / \
        ${BASE[${cn}_per_server_cpu_s]}")" "(c=$((16 * NC)); target >= 1.1)"
fi
note "loadavg at end: $(cut -d' ' -f1-3 /proc/loadavg)"
