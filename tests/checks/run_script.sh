#!/usr/bin/env bash
# scripts/run as a user starts it from a folder of their own: a relative DROP_DIR names a
# folder there, not in the checkout that the script moves into, and an absolute or unset
# one is passed on as it is. Without a display it says so and builds nothing. The script runs in a copy of the checkout whose setup, build
# tools and program are stand-ins that only report what they were given.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/checkout/scripts" "$work/checkout/build/bin" "$work/tools" "$work/caller"
cp scripts/run "$work/checkout/scripts/run"
printf '#!/bin/sh\n' >"$work/checkout/scripts/setup"
for tool in cmake ninja; do printf '#!/bin/sh\n' >"$work/tools/$tool"; done
printf '#!/bin/sh\nprintf "%%s\\n" "${DROP_DIR-unset}" >"%s/seen"\n' "$work" >"$work/checkout/build/bin/korvelund"
chmod +x "$work/checkout/scripts/setup" "$work/tools/"* "$work/checkout/build/bin/korvelund"

failed=0
check() { # DROP_DIR-as-given expected
  rm -f "$work/seen"
  if [ "$1" = unset ]; then
    (cd "$work/caller" && env -u DROP_DIR DISPLAY=:9 PATH="$work/tools:$PATH" ../checkout/scripts/run >/dev/null)
  else
    (cd "$work/caller" && DROP_DIR=$1 DISPLAY=:9 PATH="$work/tools:$PATH" ../checkout/scripts/run >/dev/null)
  fi
  local seen
  seen=$(cat "$work/seen" 2>/dev/null || echo "(the program did not start)")
  if [ "$seen" != "$2" ]; then
    echo "run: DROP_DIR=$1 from $work/caller reached the program as $seen, not $2"
    failed=1
  fi
}
check drops "$work/caller/drops"
check ./a/b "$work/caller/./a/b"
check /srv/drops /srv/drops
check "" ""
check unset unset

# Without any display: a word on it before any step, no setup and no program. A Wayland
# session alone is a display. The stand-in setup records that it ran.
printf '#!/bin/sh\ntouch "%s/setup-ran"\n' "$work" >"$work/checkout/scripts/setup"
rm -f "$work/seen"
if (cd "$work/caller" && env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/tools:$PATH" ../checkout/scripts/run \
  >"$work/out" 2>&1); then
  echo "run: without a display it ended with status 0"
  failed=1
fi
if ! grep -q "no graphical session here" "$work/out" || [ -e "$work/setup-ran" ] || [ -e "$work/seen" ]; then
  echo "run: without a display it did not stop at once with a word on it:"
  sed 's/^/  | /' "$work/out"
  failed=1
fi
(cd "$work/caller" && env -u DISPLAY WAYLAND_DISPLAY=wayland-0 PATH="$work/tools:$PATH" ../checkout/scripts/run \
  >/dev/null) || true
[ -e "$work/seen" ] || { echo "run: a Wayland session was not taken for a display"; failed=1; }
[ "$failed" = 0 ]
echo "run: a relative DROP_DIR is the caller's folder; without a display it says so first"
