#!/usr/bin/env bash
# The program as installed: a build of the program alone is installed into a staging
# folder and made into the Debian package. The staged files are exactly the program, the
# desktop entry named after the application id and its three icons; the entry passes the
# validator and names what was installed; each icon is a PNG of its folder's size, the
# largest the very image the window and the page show; the installed program, with the
# checkout and the build hidden, opens its window with the entry's class. The package
# holds the same files, is version 0.7.1, depends on runtime libraries only, and passes
# Debian's own checker without an error or a warning (a manual page aside: the program
# takes no argument and is started from the desktop's menu).
set -euo pipefail
cd "$(dirname "$0")/../.."
app_id=org.korvelund.desktop
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

deb=$(scripts/build-package)
stage=$work/stage
DESTDIR=$stage cmake --install build-package --prefix /usr >/dev/null

expected=$(printf '%s\n' usr/bin/korvelund "usr/share/applications/$app_id.desktop" \
  "usr/share/icons/hicolor/"{32x32,128x128,256x256}"/apps/$app_id.png" \
  usr/share/doc/korvelund/{copyright,changelog.gz} | sort)
staged=$(cd "$stage" && find . -type f -printf '%P\n' | sort)
[ "$staged" = "$expected" ] || fail "staged files differ from the expected:"$'\n'"$staged"

entry=$stage/usr/share/applications/$app_id.desktop
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Name)" = Korvelund ] || fail "entry's Name is '$(key Name)'"
[ -x "$stage/usr/bin/$(key Exec)" ] || fail "entry's Exec '$(key Exec)' is not the installed program"
[ "$(key Icon)" = "$app_id" ] || fail "entry's Icon '$(key Icon)' is not the installed icons' name"
[ "$(key StartupWMClass)" = "$app_id" ] || fail "entry's StartupWMClass is '$(key StartupWMClass)'"
for absent in MimeType Actions; do
  [ -z "$(key $absent)" ] || fail "entry has $absent, which the program does not handle"
done

# A PNG's width and height are the big-endian words at bytes 16 and 20 of its header.
for size in 32 128 256; do
  icon=$stage/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
  signature=$(od -An -tx1 -N8 "$icon" | tr -d ' \n')
  dims=$(od -An -tu1 -j16 -N8 "$icon" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }')
  [ "$signature" = 89504e470d0a1a0a ] || fail "$icon is not a PNG"
  [ "$dims" = "${size}x${size}" ] || fail "$icon is $dims"
done
cmp -s "$stage/usr/share/icons/hicolor/256x256/apps/$app_id.png" apps/desktop/ui/assets/icon.png ||
  fail "the 256-pixel icon is not the page's and the window's icon"

# The checkout (and the build in it) hidden under an empty folder, so the program can only
# use what was installed. That takes a mount namespace whose mounts stay its own, which a
# plain chroot does not give: then that is what the check says.
cp tests/package/installed_window.sh "$work/"
if ! said=$(unshare -m --propagation private true 2>&1); then
  fail "this machine gives no mount namespace with private mounts ($said), which hides the checkout from the installed program: run the suite where namespaces and mount propagation are allowed, not in a plain chroot"
elif ! unshare -n -m --propagation private sh -c 'ip link set lo up && mount -t tmpfs empty "$1" &&
  exec "$2/installed_window.sh" "$2/stage/usr/bin/korvelund" "$3"' sh "$PWD" "$work" "$app_id"; then
  fail "the installed program did not open its window as $app_id"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = korvelund ] || fail "package name '$(field Package)'"
[ "$(field Version)" = 0.7.1 ] || fail "package version '$(field Version)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "package architecture '$(field Architecture)'"
depends=$(field Depends | tr ',' '\n' | sed -E 's/^ *//; s/[ (].*//' | sort)
echo "package depends on:" $depends
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libssl3; do
  grep -qx "$library" <<<"$depends" || fail "package does not depend on $library"
done
tools=$(grep -E -- '-dev$|^(build-essential|gcc|g\+\+|cpp|clang|llvm|binutils|make|cmake|ninja-build|pkg-config|dpkg-dev|googletest|libgtest|libgmock|xvfb|xauth|xdotool|x11-utils|imagemagick|desktop-file-utils)' <<<"$depends" || true)
[ -z "$tools" ] || fail "package depends on build or test tools:" $tools
packaged=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort)
[ "$packaged" = "$expected" ] || fail "package files differ from the expected:"$'\n'"$packaged"

# The changelog is gzip's at its highest level, without a name or time, and its newest
# entry is the package's version; lintian reads the rest of both files.
doc=$stage/usr/share/doc/korvelund
[ "$(od -An -tx1 -j3 -N7 "$doc/changelog.gz" | tr -d ' \n')" = 00000000000203 ] ||
  fail "changelog.gz carries a name or a time, or is not compressed at level 9"
[ "$(gzip -dc "$doc/changelog.gz" | head -1)" = "korvelund ($(field Version)) unstable; urgency=medium" ] ||
  fail "the changelog's newest entry is not the package's version: $(gzip -dc "$doc/changelog.gz" | head -1)"
# lintian leaves a file of its own in the temporary folder.
if ! findings=$(TMPDIR=$work lintian --fail-on error,warning --suppress-tags no-manual-page "$deb" 2>&1); then
  fail "lintian finds errors or warnings in the package:"$'\n'"$findings"
fi

[ $status -eq 0 ] && echo "installed program, desktop entry, icons and package $(basename "$deb") hold"
exit $status
