#!/usr/bin/env bash
# One upload across the two systems: the Windows receiver, run under wine, takes a file
# from the Linux korvelund-send and another from curl, and both land whole: the digest
# each reply gives is the file's, and the stored bytes are the sent ones. A third file
# comes from korvelund-send.exe, named by a Windows path. Names that Windows reads as
# something other than a file of the folder (a device, a stream of another file, refused
# characters, a trailing dot) are stored under the name the reply gives, each in a file of
# its own.
# Usage: cross_upload.sh LINUX_BIN WINDOWS_BIN (WINE names wine's loader; WINEPREFIX is set)
set -euo pipefail
linux_bin=$1
windows_bin=$2
wine=${WINE:-wine64}

work=$(mktemp -d)
receiver=
cleanup() {
  if [ -n "$receiver" ]; then
    kill "$receiver" 2>/dev/null || true
    wait "$receiver" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "$0")/receiver_session.sh"

mkdir -p "$work/drop"
head -c 3000001 /dev/urandom >"$work/from-send.bin"
head -c 1048583 /dev/urandom >"$work/from-curl.bin"
mkdir -p "$work/a folder"
head -c 700001 /dev/urandom >"$work/a folder/from windows.bin"

"$wine" "$windows_bin/korvelund-receiver.exe" "$(windows_path "$work/drop")" >"$work/payload" 2>"$work/console" &
receiver=$!
read_session

status=0
# The sender checks the receiver's digest against its own; the bytes are compared here.
if "$linux_bin/korvelund-send" --chunk 1M "$work/payload" "$work/from-send.bin" >/dev/null &&
  cmp -s "$work/from-send.bin" "$work/drop/from-send.bin"; then
  echo "cross upload: korvelund-send to the Windows receiver: stored whole, digest matches"
else
  echo "cross upload: korvelund-send to the Windows receiver FAILED"
  status=1
fi

if "$wine" "$windows_bin/korvelund-send.exe" --chunk 256K "$(windows_path "$work/payload")" \
  "$(windows_path "$work/a folder/from windows.bin")" >/dev/null 2>"$work/send-errors" &&
  cmp -s "$work/a folder/from windows.bin" "$work/drop/from windows.bin"; then
  echo "cross upload: korvelund-send.exe to the Windows receiver: stored whole, digest matches"
else
  echo "cross upload: korvelund-send.exe to the Windows receiver FAILED"
  cat "$work/send-errors"
  status=1
fi

size=$(stat -c %s "$work/from-curl.bin")
reply=$(curl -sS --insecure --max-time 30 -H "x-token: $token" --data-binary "@$work/from-curl.bin" \
  "https://127.0.0.1:$port/v1/session/$session/file?name=from-curl.bin&size=$size&offset=0&id=cross-curl-1" || true)
expected=$(sha256sum "$work/from-curl.bin" | cut -d' ' -f1)
if grep -q "\"sha256\":\"$expected\"" <<<"$reply" && cmp -s "$work/from-curl.bin" "$work/drop/from-curl.bin"; then
  echo "cross upload: curl to the Windows receiver: stored whole, digest matches"
else
  echo "cross upload: curl to the Windows receiver FAILED: $reply"
  status=1
fi
# Each name as sent (percent-encoded) = as stored.
names=(
  "NUL=_NUL"
  "nul.txt=_nul.txt"
  "photo.jpg%3Ax=photo.jpg_x"
  "a%3Cb%3E%22c%7Cd%3Fe%2Af.txt=a_b__c_d_e_f.txt"
  "from-curl.bin.=from-curl.bin_"
)
before=$(ls "$work/drop" | wc -l)
for entry in "${names[@]}"; do
  sent=${entry%%=*}
  stored=${entry#*=}
  body="bytes sent as $sent"
  reply=$(curl -sS --insecure --max-time 30 -H "x-token: $token" --data-binary "$body" \
    "https://127.0.0.1:$port/v1/session/$session/file?name=$sent&size=${#body}&offset=0" || true)
  expected=$(printf '%s' "$body" | sha256sum | cut -d' ' -f1)
  if grep -q "\"name\":\"$stored\",\"ok\":true,\"sha256\":\"$expected\"" <<<"$reply" &&
    [ "$(cat "$work/drop/$stored" 2>/dev/null)" = "$body" ]; then
    echo "cross upload: the name $sent is stored as $stored"
  else
    echo "cross upload: the name $sent FAILED: $reply"
    status=1
  fi
done
if [ "$(ls "$work/drop" | wc -l)" -ne $((before + ${#names[@]})) ] || ! cmp -s "$work/from-curl.bin" "$work/drop/from-curl.bin"; then
  echo "cross upload: the names did not each land in a file of their own FAILED:"
  ls "$work/drop"
  status=1
fi
[ $status -eq 0 ] || cat "$work/console"
exit $status
