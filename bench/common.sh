# Helpers shared by the benchmark scripts: figure and note lines, arithmetic, medians, and
# the split of this process's CPUs between the receiver and its peers. Sourced, not run.

# Outside the namespace (no --inner yet): installs what is missing of the benchmarks' tools
# (scripts/setup bench), builds the Release receiver and sender in $BUILD and runs the
# calling script again inside a network namespace that has only loopback. Inside, returns
# at once.
build_and_enter_namespace() { # "$@" of the calling script
    [[ "${1:-}" == "--inner" ]] && return 0
    "$ROOT/scripts/setup" bench >/dev/null
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVELUND_GUI=OFF -DKORVELUND_TESTS=OFF \
        >/dev/null
    ninja -C "$BUILD" korvelund-receiver korvelund-send >/dev/null
    export BUILD
    exec unshare -n bash -c 'ip link set lo up && exec bash "$0" --inner' "$SELF"
}

# Waits up to $2 seconds (default 10) for the receiver started as $RECEIVER_PID to print
# its first payload line into the file $1, then sets PAYLOAD, PORT, SID and TOKEN from it.
read_payload() { # payload-file [seconds]
    local i
    for ((i = 0; i < ${2:-10} * 20; i++)); do
        grep -q '"v":1' "$1" && break
        kill -0 "$RECEIVER_PID" 2>/dev/null || die "the receiver did not start"
        sleep 0.05
    done
    grep -q '"v":1' "$1" || die "the receiver printed no payload"
    PAYLOAD=$(head -1 "$1")
    PORT=$(sed -E 's/.*"p":([0-9]+).*/\1/' <<<"$PAYLOAD")
    SID=$(sed -E 's/.*"s":"([0-9a-f]+)".*/\1/' <<<"$PAYLOAD")
    TOKEN=$(sed -E 's/.*"t":"([0-9a-f]+)".*/\1/' <<<"$PAYLOAD")
}

# Ends the process $1 (nothing when it is empty or gone): TERM, KILL when it is still
# there after 20 s, then reaps it.
stop_process() { # pid
    [[ -n $1 ]] && kill -0 "$1" 2>/dev/null || return 0
    kill -TERM "$1" 2>/dev/null || true
    timeout 20 tail -s 0.05 --pid="$1" -f /dev/null || kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

fig()  { printf '%s: %s%s\n' "$1" "$2" "${3:+ $3}"; }
note() { printf '# %s\n' "$*"; }
die()  { printf 'error: %s\n' "$*" >&2; exit 1; }
calc() { awk "BEGIN{printf \"$1\", $2}"; }
# The middle value; for an even count the mean of the two middle values.
median() {
    tr ' ' '\n' | grep . | sort -g |
        awk '{v[NR]=$1} END{if (NR % 2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2] + v[NR/2+1]) / 2}'
}

# "0-3,6" -> "0 1 2 3 6"
cpu_list() {
    local part a b i out=()
    IFS=, read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ $part == *-* ]]; then
            a=${part%-*}; b=${part#*-}
            for ((i = a; i <= b; i++)); do out+=("$i"); done
        else
            out+=("$part")
        fi
    done
    echo "${out[@]}"
}

# The same split as the peer baseline: the receiver gets the first quarter of the CPUs
# (SERVER_NCPU overrides, at least one), its peers the rest. Sets NS, NC, SERVER_CPUS and
# CLIENT_CPUS.
split_cpus() {
    local cpus ncpu
    read -r -a cpus <<<"$(cpu_list "$(awk '/^Cpus_allowed_list/{print $2}' /proc/self/status)")"
    ncpu=${#cpus[@]}
    if ((ncpu >= 2)); then
        NS=${SERVER_NCPU:-$((ncpu / 4))}
        ((NS >= 1)) || NS=1
        ((NS < ncpu)) || NS=$((ncpu - 1))
        SERVER_CPUS=$(IFS=,; echo "${cpus[*]:0:NS}")
        CLIENT_CPUS=$(IFS=,; echo "${cpus[*]:NS}")
    else
        NS=1; SERVER_CPUS=${cpus[0]}; CLIENT_CPUS=${cpus[0]}
    fi
    NC=$((ncpu - NS)); ((NC >= 1)) || NC=1
}
