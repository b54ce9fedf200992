#!/usr/bin/env bash
# Instructions per /v1/ping on a new TLS connection, the receiver (korvelund-receiver)
# beside nginx configured as the peer baseline configures it, each counted with
# valgrind's callgrind over the same wrk load. Unlike CPU time, an instruction count does
# not move with the load of the shared host, so a change to the receiver's per-connection
# work shows here even when it is smaller than the wall-clock benchmark's noise. It counts
# the server's own instructions only: the kernel's share of a connection, and how fast
# the instructions run, are outside it (bench/upload.sh measures those).
#
# Usage:  bash bench/ping_instructions.sh
#   PING_SECONDS=15  length of the wrk run against each server (under valgrind a request
#                    takes some tens of milliseconds)
#   CONNECTIONS=1    wrk's connections
#   BUILD=dir        where the Release build goes (default build-bench)
#
# Output: `name: value unit` per figure and `ratio_*: ours/nginx`; '#' lines are context.
# Traffic goes only to 127.0.0.1 inside a network namespace of its own.
set -euo pipefail
export LC_ALL=C

SELF=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SELF")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}

# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"
build_and_enter_namespace "$@"

PING_SECONDS=${PING_SECONDS:-15}
CONNECTIONS=${CONNECTIONS:-1}
RECEIVER=$BUILD/bin/korvelund-receiver
split_cpus

WORK=$(mktemp -d /tmp/korvelund-ping-ir.XXXXXX)
SERVER_PID=
stop_server() { stop_process "$SERVER_PID"; SERVER_PID=; }
cleanup() { stop_server; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

note "date $(date -u +%FT%TZ), $(valgrind --version), $(openssl version), $(nginx -v 2>&1)"

# Counts the instructions of the server started as $SERVER_PID while wrk loads it, from
# zeroed counters to a dump taken when wrk has ended, and prints "requests instructions".
# Each server writes its dumps to a folder of its own, so the newest file there is the one.
count_load() { # port
    local n dump
    callgrind_control --zero "$SERVER_PID" >/dev/null 2>&1
    n=$(taskset -c "$CLIENT_CPUS" timeout $((PING_SECONDS + 60)) wrk -t1 -c"$CONNECTIONS" -d"${PING_SECONDS}s" \
        --timeout 10s -H "Connection: close" "https://127.0.0.1:$1/v1/ping" | awk '/ requests in /{print $1}')
    callgrind_control --dump=load "$SERVER_PID" >/dev/null 2>&1
    dump=$(ls -t "$CG"/callgrind.out.* 2>/dev/null | head -1)
    [[ -n $dump ]] || die "callgrind wrote no dump"
    echo "$n $(awk '/^(summary|totals):/{print $2; exit}' "$dump")"
}

under_callgrind() { # name command...
    CG=$WORK/cg-$1
    shift
    mkdir -p "$CG"
    taskset -c "$SERVER_CPUS" valgrind --tool=callgrind --dump-instr=no --log-file="$CG/valgrind.log" \
        --callgrind-out-file="$CG/callgrind.out.%p" "$@" &
    SERVER_PID=$!
}

# The receiver: a fresh session in $WORK/recv.
under_callgrind receiver "$RECEIVER" "$WORK/recv" >"$WORK/payload" 2>/dev/null
RECEIVER_PID=$SERVER_PID
read_payload "$WORK/payload" 60  # valgrind makes the start-up slow
read -r ours_n ours_ir < <(count_load "$PORT")
stop_server

# nginx as the baseline has it for /v1/ping: the same certificate kind, protocols and
# suites, a full handshake per connection; one process, so that one count holds it all.
mkdir -p "$WORK/tls" "$WORK/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
    -subj /CN=localhost -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$WORK/tls/key.pem" -out "$WORK/tls/cert.pem" 2>/dev/null
NGINX_PORT=18443
cat >"$WORK/nginx/nginx.conf" <<EOF
master_process off;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    server_tokens off;
    keepalive_timeout 0;
    server {
        listen 127.0.0.1:$NGINX_PORT ssl backlog=4096;
        ssl_certificate $WORK/tls/cert.pem;
        ssl_certificate_key $WORK/tls/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_prefer_server_ciphers on;
        ssl_ciphers ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305;
        ssl_conf_command Ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256;
        ssl_session_cache off;
        ssl_session_tickets off;
        location = /v1/ping {
            default_type application/json;
            return 200 '{"ok":true}';
        }
    }
}
EOF
under_callgrind nginx nginx -p "$WORK/nginx/" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf"
for ((i = 0; i < 600; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && break
    kill -0 "$SERVER_PID" 2>/dev/null || die "nginx did not start"
    sleep 0.1
done
read -r nginx_n nginx_ir < <(count_load "$NGINX_PORT")
stop_server

((ours_n > 0 && nginx_n > 0)) || die "a server answered no request (ours $ours_n, nginx $nginx_n)"
ours_per=$(calc %.0f "$ours_ir / $ours_n")
nginx_per=$(calc %.0f "$nginx_ir / $nginx_n")
note "ours: $ours_n requests, $ours_ir instructions; nginx: $nginx_n requests, $nginx_ir instructions"
fig ping_c${CONNECTIONS}_instructions_per_request "$ours_per" instructions
fig baseline_ping_c${CONNECTIONS}_instructions_per_request "$nginx_per" instructions
fig ratio_ping_c${CONNECTIONS}_instructions "$(calc %.3f "$ours_per / $nginx_per")" "(ours / nginx; lower is better)"
