#!/usr/bin/env bash
# The scripts that take minutes on a first run show how far they have come: scripts/test
# lets apt's lines and the Windows libraries' build lines through, and scripts/build-package
# shows its steps and the build's progress on standard error while standard output carries
# the package's path alone. Each runs in a copy of the checkout whose setup, build tools
# and Windows build are stand-ins that print a line of their own.
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "progress: $*"
  failed=1
}
stand_in() { # path line-to-print [more shell]
  printf '#!/bin/sh\necho "%s"\n%s\n' "$2" "${3:-}" >"$1"
  chmod +x "$1"
}

mkdir -p "$work/checkout/scripts" "$work/tools"
cp scripts/test scripts/build-package "$work/checkout/scripts/"
stand_in "$work/checkout/scripts/setup" "Unpacking libexample (1.0) ..."
stand_in "$work/checkout/scripts/build-windows" "build-windows: openssl: 100 files compiled" "exit 3"
stand_in "$work/tools/cmake" "" "mkdir -p build-package"
stand_in "$work/tools/ninja" "[1/2] Building CXX object korvelund.cpp.o"
stand_in "$work/tools/cpack" "CPack: - package generated" "touch korvelund_0.7.1_amd64.deb"

# scripts/test up to the Windows libraries, which the stand-in fails so the run ends there;
# as a user starts it, not as the suite's own run inside its namespace.
status=0
env -u KORVELUND_IN_NETNS PATH="$work/tools:$PATH" "$work/checkout/scripts/test" >"$work/test.out" 2>&1 || status=$?
[ "$status" = 3 ] || fail "scripts/test did not end with the Windows build's status 3 but $status"
for line in "Unpacking libexample" "openssl: 100 files compiled"; do
  grep -q "$line" "$work/test.out" || fail "scripts/test hid \"$line\""
done

PATH="$work/tools:$PATH" "$work/checkout/scripts/build-package" >"$work/package.out" 2>"$work/package.err" ||
  fail "scripts/build-package failed: $(cat "$work/package.err")"
[ "$(cat "$work/package.out")" = "$work/checkout/build-package/korvelund_0.7.1_amd64.deb" ] ||
  fail "scripts/build-package printed more than the package's path: $(cat "$work/package.out")"
for line in "Unpacking libexample" "build-package: building korvelund" "\[1/2\] Building CXX"; do
  grep -q "$line" "$work/package.err" || fail "scripts/build-package did not show \"$line\""
done

if [ "$failed" != 0 ]; then
  sed 's/^/  test | /' "$work/test.out"
  sed 's/^/  build-package | /' "$work/package.err"
  exit 1
fi
echo "progress: scripts/test and scripts/build-package show what they do"
