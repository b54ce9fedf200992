#!/usr/bin/env bash
# scripts/setup run by a user who is not root on a machine without sudo, as on a bare
# Debian: it says that root is needed and what to type, installs nothing, and does not
# end in the shell's "sudo: command not found". The script sees stand-ins only: an id
# that answers a user's number, a package query that finds nothing installed and an
# apt-get that records a call.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
for tool in sort grep; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\ntouch "%s/apt-get-ran"\n' "$work" >"$work/bin/apt-get"
chmod +x "$work/bin/"*
bash=$(command -v bash)

status=0
PATH=$work/bin "$bash" scripts/setup run >"$work/out" 2>&1 || status=$?
fail() {
  echo "setup: $*"
  sed 's/^/  | /' "$work/out"
  exit 1
}
[ "$status" != 0 ] || fail "a user without sudo got status 0"
[ ! -e "$work/apt-get-ran" ] || fail "apt-get ran for a user without sudo"
! grep -q "command not found" "$work/out" || fail "the shell's own message came through"
grep -q "needs root, and this machine has no sudo" "$work/out" || fail "no word that root is needed"
grep -qE "^  apt-get update && apt-get install --no-install-recommends .*libasio-dev" "$work/out" ||
  fail "no command to type as root"
echo "setup: without root and sudo it says what to type"
