#!/usr/bin/env bash
# What the README tells a newcomer about the receiver, asked of a running receiver: the
# code's fields are the payload's, each request it shows is answered, each status in its
# table is made to happen with the requests as the README spells them, the token header it
# names is the one that counts, a second upload of an id or a name starts the file again in
# place as it says, the sender's usage line is the one the sender prints, the start-up
# failure it lists is the program's own line, the cache folder it names is the Windows
# build's, and every variable it names is read by the program or by scripts/run.
set -euo pipefail
bin=${KORVELUND_BIN:-build/bin}
readme=${README:-README.md}
dir=$(mktemp -d)
pid=
trap '[ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; rm -rf "$dir"' EXIT
fail() {
  echo "readme: $*"
  exit 1
}

# --- what the README says ---------------------------------------------------------------
ping_path=$(sed -nE 's/^ +GET +(\/[^ ]+)$/\1/p' "$readme" | head -1)
upload_target=$(sed -nE 's/^ +POST +(\/[^ ]+)$/\1/p' "$readme" | head -1)
[ -n "$ping_path" ] || fail "no GET request shown"
[ -n "$upload_target" ] || fail "no POST request shown"
# The indented header lines under the POST.
mapfile -t headers < <(sed -nE '/^ +POST +\//,/^$/{s/^ +([A-Za-z-]+): .*/\1/p}' "$readme")
mapfile -t statuses < <(sed -nE 's/^\| ([0-9]{3}) \|.*/\1/p' "$readme" | sort -u)
mapfile -t variables < <(grep -oE '`[A-Z][A-Z0-9]*_[A-Z0-9_]*[A-Z0-9](=[^`]*)?`' "$readme" | tr -d '`' | cut -d= -f1 | sort -u)
example=$(grep -oE '^ +\{"e":.*\}$' "$readme" | head -1)
[ -n "$example" ] || fail "no example of the code's text"
[ ${#statuses[@]} -gt 0 ] || fail "no status table"

token_header=
for header in "${headers[@]}"; do
  case ${header,,} in
    x-token) token_header=$header ;;
    content-length) ;;
    *) fail "the README names the header $header, which this check does not know" ;;
  esac
done
[ -n "$token_header" ] || fail "no token header shown under the POST"

# --- a receiver to ask ------------------------------------------------------------------
mkdir "$dir/drop"
# The wall clock the receiver judges tokens by can be moved ahead of its timer through
# libfaketime, as a computer's sleep moves it, so that the change of token is late.
echo +0 >"$dir/clock"
faketime_library=$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketimeMT\.so\.1$' || true)
[ -n "$faketime_library" ] || fail "libfaketime is not installed (scripts/setup test)"
LD_PRELOAD=$faketime_library DONT_FAKE_MONOTONIC=1 FAKETIME_TIMESTAMP_FILE=$dir/clock FAKETIME_NO_CACHE=1 \
  "$bin/korvelund-receiver" "$dir/drop" >"$dir/payload" 2>"$dir/stderr" &
pid=$!
# A whole line, not just a first byte of it; a busy machine may take a while to start it.
for _ in $(seq 300); do grep -qs '^{.*}$' "$dir/payload" && break; sleep 0.1; done
payload=$(head -n1 "$dir/payload")
[ -n "$payload" ] || fail "the receiver printed no payload: $(cat "$dir/stderr")"
field() { sed -nE "s/.*\"$1\":\"?([^\",]*)\"?[,}].*/\1/p" <<<"$payload"; }
port=$(field p)
sid=$(field s)
token=$(field t)

keys_of() { grep -oE '"[a-z]+":' <<<"$1" | sort | tr -d '\n'; }
[ "$(keys_of "$example")" = "$(keys_of "$payload")" ] ||
  fail "the code's fields differ: README $(keys_of "$example"), receiver $(keys_of "$payload")"

# The upload request as the README spells it, with its placeholders filled in.
upload_path() { # session name size offset id
  local path=$upload_target
  path=${path//\{s\}/$1}
  path=${path//NAME/$2}
  path=${path//SIZE/$3}
  path=${path//OFFSET/$4}
  path=${path//ID/$5}
  printf '%s' "$path"
}
# Sends the request and prints the status; the body goes to $dir/body.
ask() { # method path token [body-file] [extra curl arguments...]
  local method=$1 path=$2 with=$3 data=$4
  shift 4
  curl -sk --max-time 10 -o "$dir/body" -w '%{http_code}' -X "$method" -H "$token_header: $with" \
    --data-binary "@$data" "$@" "https://127.0.0.1:$port$path" || true
}
chunk() { printf '%s' "$1" >"$dir/chunk"; }
expect() { # what status [body-pattern]
  [ "$2" = "$3" ] || fail "$1: status $3, not $2 ($(cat "$dir/body" 2>/dev/null))"
  [ -z "${4:-}" ] || grep -qE "$4" "$dir/body" || fail "$1: the body $(cat "$dir/body") lacks $4"
}

# --- each status in the table, made to happen --------------------------------------------
declare -A seen
for status in "${statuses[@]}"; do
  case $status in
    200)
      expect "the ping" 200 "$(curl -sk --max-time 10 -o "$dir/body" -w '%{http_code}' "https://127.0.0.1:$port$ping_path" || true)" '^\{"ok":true\}$'
      # Two uploads of one name under two ids, in two chunks each, interleaved: the
      # parameters as spelt keep them apart and the digests are of the whole files.
      chunk "first "
      expect "a first chunk" 200 "$(ask POST "$(upload_path "$sid" same.txt 10 0 a)" "$token" "$dir/chunk")" '"done":false.*"written":6'
      chunk "other "
      expect "another id's first chunk" 200 "$(ask POST "$(upload_path "$sid" same.txt 10 0 b)" "$token" "$dir/chunk")"
      chunk "half"
      expect "a last chunk" 200 "$(ask POST "$(upload_path "$sid" same.txt 10 6 a)" "$token" "$dir/chunk")" '"done":true'
      want=$(printf 'first half' | sha256sum | cut -d' ' -f1)
      grep -q "\"sha256\":\"$want\"" "$dir/body" || fail "the completed file's digest: $(cat "$dir/body")"
      ;;
    400)
      expect "an upload without its size" 400 "$(ask POST "$(upload_path "$sid" x.txt '' 0 c)" "$token" "$dir/chunk")"
      ;;
    401)
      expect "an upload with a wrong token" 401 "$(ask POST "$(upload_path "$sid" x.txt 4 0 d)" "${token//?/0}" "$dir/chunk")"
      ;;
    403)
      # 80 s on: the token made at the start was due to change 20 s ago.
      echo +80 >"$dir/clock"
      expect "an upload with a wrong token while the change of token is late" 403 \
        "$(ask POST "$(upload_path "$sid" x.txt 4 0 d)" "${token//?/0}" "$dir/chunk")"
      expect "an upload with the current token while the change of token is late" 200 \
        "$(ask POST "$(upload_path "$sid" late.txt 10 0 late)" "$token" "$dir/chunk")"
      echo +0 >"$dir/clock"
      ;;
    404)
      expect "an upload to another session" 404 "$(ask POST "$(upload_path "${sid//?/0}" x.txt 4 0 e)" "$token" "$dir/chunk")"
      ;;
    409)
      chunk "abc"
      ask POST "$(upload_path "$sid" gap.txt 10 0 f)" "$token" "$dir/chunk" >/dev/null
      expect "a chunk past the file's end" 409 "$(ask POST "$(upload_path "$sid" gap.txt 10 7 f)" "$token" "$dir/chunk")" '"expected":3'
      ;;
    413)
      expect "a chunk over 64 MiB" 413 "$(ask POST "$(upload_path "$sid" big.bin 100000000 0 g)" "$token" /dev/null \
        -H 'Content-Length: 67108865')"
      ;;
    500) ;; # last: it takes the folder away
    *) fail "the README names status $status, which this check cannot make happen" ;;
  esac
  seen[$status]=1
done
# A second upload of the same id, or of the same name without one, before the folder goes.
grep -q "starts that\s*file again in place" <<<"$(tr '\n' ' ' <"$readme")" ||
  fail "the README does not say that a second upload of an id starts its file again in place"
for id in again ''; do
  chunk "first upload"
  expect "a first upload" 200 "$(ask POST "$(upload_path "$sid" again.txt 12 0 "$id")" "$token" "$dir/chunk")" '"done":true'
  first=$(sed -nE 's/.*"name":"([^"]*)".*/\1/p' "$dir/body")
  chunk "second"
  expect "a second upload of the same ${id:+id}${id:-name}" 200 \
    "$(ask POST "$(upload_path "$sid" again.txt 6 0 "$id")" "$token" "$dir/chunk")" \
    "\"name\":\"$(sed 's/[][().*^$+?{}|\\]/\\&/g' <<<"$first")\""
  [ "$(cat "$dir/drop/$first")" = second ] || fail "the second upload did not start $first again in place"
done

if [ -n "${seen[500]:-}" ]; then
  rm -rf "$dir/drop"
  chunk "lost"
  expect "an upload into a folder that is gone" 500 "$(ask POST "$(upload_path "$sid" x.txt 4 0 h)" "$token" "$dir/chunk")"
fi
echo "readme: the receiver answers ${statuses[*]} as the README's requests make them"

# --- the sender's usage ------------------------------------------------------------------
usage=$("$bin/korvelund-send" --help) || fail "korvelund-send --help did not exit 0"
shown=$(sed -nE 's/^ +(korvelund-send \[.*)$/\1/p' "$readme" | head -1)
[ "usage: $shown" = "$usage" ] || fail "the sender prints \"$usage\", the README shows \"$shown\""

# --- the start-up failure and the Windows libraries' folder --------------------------------
display_line=$(grep -oE '^- `ошибка запуска: [^`]*`' "$readme" | head -1 | sed -E 's/^- `ошибка запуска: (.*)`$/\1/')
[ -n "$display_line" ] || fail "\"Where errors go\" lists no \"ошибка запуска\" line"
grep -aqF "ошибка запуска: " "$bin/korvelund" && grep -aqF "$display_line" "$bin/korvelund" ||
  fail "the program does not print \"ошибка запуска: $display_line\""
cache=$(sed -nE 's/^cache=\$\{KORVELUND_WINDOWS_CACHE:-([^}]*)\}$/\1/p' scripts/build-windows)
[ -n "$cache" ] && grep -qF "\`$cache\`" "$readme" ||
  fail "the README does not name the Windows libraries' folder ${cache:-(not found in scripts/build-windows)}"

# --- the variables ------------------------------------------------------------------------
for variable in "${variables[@]}"; do
  grep -aqF "$variable" "$bin/korvelund" "$bin/korvelund-receiver" scripts/run ||
    fail "the README names $variable, which neither the program nor scripts/run reads"
done
echo "readme: the sender's usage and the variables ${variables[*]} are as the README names them"
