#!/usr/bin/env bash
# Receipt trials: how often the completion reply's sha256 differs from the SHA-256 of the
# file on disk afterwards, while another process writes 16 bytes at offset 1000 of the file
# being uploaded, for one or more builds side by side (before / after). The cases:
#
#   ramfs_between  a ramfs download folder (its clock moves once a kernel tick, as ext4's and
#                  tmpfs's do on older kernels); three 256 KiB chunks; the write lands 0-2 ms
#                  after chunk 1's reply, while chunks 2 and 3 follow at once;
#   fuse_between   a pass-through FUSE folder (bench/passthrough_fs.c, 1 s attribute cache),
#                  the write going through its backing folder; as ramfs_between;
#   fuse_during    the same folder; a 4 MiB chunk, then a 32 MiB final chunk sent at full
#                  speed, the write at a random moment while the final chunk's body is sent;
#   overlay_between, overlay_during  the same two on an overlay mount, the write going
#                  through its upper folder (not in the default list: for hosts without FUSE);
#   ext4_during    as fuse_during, on this machine's disk (a folder under /var/tmp).
#
# A trial counts only when the write was over before the last piece of the final chunk's
# body was handed to the socket (a loaded machine may hold the writer back past the reply).
# Writes over later but before the reply was read are shown apart ("late writes"): there
# the reply may rightly describe a file changed just after it was sent. A wrong receipt is a final 200 whose sha256 is
# not the digest of the file as stored; the figure also says how many of them carried the
# digest of the bytes sent (the phone's). Nothing here asserts anything about time.
#
# Usage (as root: mount namespaces):  bash bench/receipt_trials.sh [LABEL=]BUILD...
#   BUILD          a build folder holding bin/korvelund-receiver, e.g. a Release build of
#                  `ninja korvelund-receiver` (LABEL defaults to the folder's name)
#   CASES="ramfs_between fuse_between fuse_during ext4_during"   the cases, in order
#   RAMFS_TRIALS=150  FUSE_TRIALS=30 (per FUSE or overlay case)  EXT4_COUNTED=600
#   MAX_SECONDS=1800  the bound of one case for one build
#
# Each case runs inside one network namespace that has only loopback and a private mount
# namespace; each build gets a fresh receiver session and a fresh mount per case. Output:
# `CASE_LABEL: wrong W of C (...)` per case and build, then a table side by side.
set -euo pipefail
export LC_ALL=C

SELF=$(readlink -f "$0")
ROOT=$(cd "$(dirname "$SELF")/.." && pwd)
# Debian's interpreter (scripts/setup installs it), not whatever `python3` the PATH finds
PYTHON=/usr/bin/python3

# shellcheck source=bench/common.sh
source "$ROOT/bench/common.sh"

if [[ "${1:-}" != "--inner" ]]; then
    (($# >= 1)) || die "usage: bash bench/receipt_trials.sh [LABEL=]BUILD..."
    [[ $(id -u) == 0 ]] || die "run as root: the download folders are mounted in a mount namespace"
    "$ROOT/scripts/setup" bench >/dev/null
    for arg in "$@"; do
        [[ -x "${arg#*=}/bin/korvelund-receiver" ]] || die "no ${arg#*=}/bin/korvelund-receiver"
    done
    TOOLS=$(mktemp -d /tmp/korvelund-receipt-tools.XXXXXX)
    trap 'rm -rf "$TOOLS"' EXIT
    # shellcheck disable=SC2046
    cc -O2 -Wall -Wextra -o "$TOOLS/passthrough_fs" "$ROOT/bench/passthrough_fs.c" $(pkg-config --cflags --libs fuse3)
    export TOOLS
    unshare -n -m bash -c 'ip link set lo up && exec bash "$0" --inner "$@"' "$SELF" "$@"
    exit
fi
shift

CASES=${CASES:-ramfs_between fuse_between fuse_during ext4_during}
RAMFS_TRIALS=${RAMFS_TRIALS:-150}
FUSE_TRIALS=${FUSE_TRIALS:-30}
EXT4_COUNTED=${EXT4_COUNTED:-600}
MAX_SECONDS=${MAX_SECONDS:-1800}

# unshare(1) made the mounts private; this makes sure nothing mounted here leaks out.
mount --make-rprivate /
# On this machine's disk, not on a tmpfs: ext4_during measures the disk.
WORK=$(mktemp -d /var/tmp/korvelund-receipt.XXXXXX)
RECEIVER_PID=
FUSE_PID=
MOUNTED=()

unmount_all() {
    local m
    for m in "${MOUNTED[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
    MOUNTED=()
    stop_process "$FUSE_PID"
    FUSE_PID=
}
cleanup() { stop_process "$RECEIVER_PID"; unmount_all; rm -rf "$WORK"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# Sets RECV_DIR (the receiver's download folder) and WRITE_DIR (where the foreign writer
# finds the same files) for a case, on a fresh mount.
prepare_folder() { # case
    rm -rf "${WORK:?}/case"
    mkdir -p "$WORK/case"
    local c=$WORK/case
    case $1 in
    ramfs_*)
        mkdir "$c/ram"
        mount -t ramfs ramfs "$c/ram"
        MOUNTED+=("$c/ram")
        RECV_DIR=$c/ram/recv; WRITE_DIR=$RECV_DIR ;;
    fuse_*)
        mkdir -p "$c/backing/recv" "$c/fuse"
        "$TOOLS/passthrough_fs" "$c/backing" "$c/fuse" -f -o attr_timeout=1 2>/dev/null &
        FUSE_PID=$!
        local i
        for ((i = 0; i < 100; i++)); do
            mountpoint -q "$c/fuse" && break
            kill -0 "$FUSE_PID" 2>/dev/null || die "the FUSE folder could not be mounted (try CASES with overlay_*)"
            sleep 0.1
        done
        mountpoint -q "$c/fuse" || die "the FUSE folder was not mounted within 10 s"
        MOUNTED+=("$c/fuse")
        RECV_DIR=$c/fuse/recv; WRITE_DIR=$c/backing/recv ;;
    overlay_*)
        mkdir -p "$c/lower" "$c/upper" "$c/ovwork" "$c/merged"
        mount -t overlay overlay -o "lowerdir=$c/lower,upperdir=$c/upper,workdir=$c/ovwork" "$c/merged"
        MOUNTED+=("$c/merged")
        mkdir "$c/merged/recv"
        RECV_DIR=$c/merged/recv; WRITE_DIR=$c/upper/recv ;;
    ext4_*)
        mkdir "$c/disk"
        RECV_DIR=$c/disk/recv; WRITE_DIR=$RECV_DIR ;;
    *) die "unknown case $1" ;;
    esac
    mkdir -p "$RECV_DIR"
}

# The driver's arguments for a case.
case_arguments() { # case
    case $1 in
    ramfs_between)
        echo "--chunks 256K,256K,256K --after-chunk 1 --delay-ms 0 2 --trials $((RAMFS_TRIALS * 2))" \
            "--counted $RAMFS_TRIALS" ;;
    fuse_between | overlay_between)
        echo "--chunks 256K,256K,256K --after-chunk 1 --delay-ms 0 2 --trials $((FUSE_TRIALS * 2))" \
            "--counted $FUSE_TRIALS" ;;
    fuse_during | overlay_during)
        echo "--chunks 4M,32M --during-last --trials $((FUSE_TRIALS * 4)) --counted $FUSE_TRIALS" ;;
    ext4_during) echo "--chunks 4M,32M --during-last --trials $((EXT4_COUNTED * 3)) --counted $EXT4_COUNTED" ;;
    esac
}

declare -A RESULT=()
LABELS=()
run_case() { # case label receiver
    local line
    prepare_folder "$1"
    : >"$WORK/payload"
    # The program normally has no console: its lines go nowhere.
    "$3" "$RECV_DIR" >"$WORK/payload" 2>/dev/null &
    RECEIVER_PID=$!
    read_payload "$WORK/payload"
    # shellcheck disable=SC2046
    line=$(timeout $((MAX_SECONDS + 120)) "$PYTHON" "$ROOT/bench/receipt_trials.py" --payload "$WORK/payload" \
        --dir "$RECV_DIR" --write-dir "$WRITE_DIR" --max-seconds "$MAX_SECONDS" $(case_arguments "$1") \
        2>"$WORK/driver.err") || { cat "$WORK/driver.err" >&2; die "the trials of $1 with $2 failed"; }
    stop_process "$RECEIVER_PID"
    RECEIVER_PID=
    unmount_all
    if grep -q . "$WORK/driver.err"; then head -3 "$WORK/driver.err" | sed "s/^/# $1 $2: /"; fi
    local -A f=()
    local kv
    for kv in $line; do f[${kv%%=*}]=${kv#*=}; done
    RESULT[$1,$2]="wrong ${f[wrong]} of ${f[counted]}"
    local detail="(phone's digest ${f[wrong_phone_digest]}; trials ${f[trials]}, failed ${f[failed]};"
    detail+=" late writes ${f[late]}, reply differs in ${f[late_wrong]}; ${f[seconds]} s)"
    fig "${1}_$2" "${RESULT[$1,$2]}" "$detail"
}

note "date $(date -u +%FT%TZ), $(uname -r), work folder on $(stat -f -c %T "$WORK")"
note "loadavg at start: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in $CASES; do
    for arg in "$@"; do
        label=${arg%%=*}
        [[ $arg == *=* ]] || label=$(basename "$arg")
        dir=${arg#*=}
        [[ " ${LABELS[*]} " == *" $label "* ]] || LABELS+=("$label")
        run_case "$c" "$label" "$(readlink -f "$dir")/bin/korvelund-receiver"
    done
done

printf '# %-16s' case
for label in "${LABELS[@]}"; do printf ' %-20s' "$label"; done
printf '\n'
for c in $CASES; do
    printf '# %-16s' "$c"
    for label in "${LABELS[@]}"; do printf ' %-20s' "${RESULT[$c,$label]}"; done
    printf '\n'
done
note "loadavg at end: $(cut -d' ' -f1-3 /proc/loadavg)"
