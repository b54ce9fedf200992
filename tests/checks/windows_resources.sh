#!/usr/bin/env bash
# The Windows executable's resources compile, and hold what Windows and the program read
# from them: the icon group 32512 (US English) with its six 32-bit images, the version
# block with its five strings, and the common-controls 6 manifest.
set -euo pipefail
rc=apps/desktop/app/windows/korvelund.rc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

x86_64-w64-mingw32-windres "$rc" -O coff -o "$work/korvelund.res.o"
x86_64-w64-mingw32-windres "$rc" -O res -o "$work/korvelund.res"
# Read the compiled resources back as text; the image bytes are of no interest here.
x86_64-w64-mingw32-windres -i "$work/korvelund.res" -O rc | grep -v '^  0x' > "$work/decompiled.rc"

status=0
expect() {
  if grep -qF -- "$1" "$work/decompiled.rc"; then
    echo "resources hold: $1"
  else
    echo "resources LACK: $1"
    status=1
  fi
}

expect 'LANGUAGE 9, 1'
expect '32512 14 /* RT_GROUP_ICON */'
expect 'Has 6 elements.'
# The six images in their order: 16, 24, 32, 48, 64 and 256 (written 0) pixels, 32 bits each.
images=$(grep -o '"\\[0-7]*\\[0-7]*\\000\\000", 1, 32,' "$work/decompiled.rc" | cut -c2-5 | tr '\n' ' ')
if [ "$images" = '\020 \030 \040 \060 \100 \000 ' ]; then
  echo "resources hold: six 32-bit icon images 16, 24, 32, 48, 64, 256 in order"
else
  echo "resources LACK the six icon images in order (found: $images)"
  status=1
fi
expect 'FILEVERSION 0, 7, 1, 0'
expect 'PRODUCTVERSION 0, 7, 1, 0'
expect 'FILEOS 0x40004'
expect 'FILETYPE 0x1'
expect 'BLOCK "000004b0"'
expect 'VALUE "CompanyName", "korvelund"'
expect 'VALUE "FileDescription", "Korvelund"'
expect 'VALUE "FileVersion", "0.7.1"'
expect 'VALUE "ProductName", "Korvelund"'
expect 'VALUE "ProductVersion", "0.7.1"'
expect 'VALUE "Translation", 0x0, 1200'
expect '1 24 /* RT_MANIFEST */'
expect 'name=""Microsoft.Windows.Common-Controls""'
expect 'version=""6.0.0.0""'
expect 'publicKeyToken=""6595b64144ccf1df""'

# The group must be the only icon group, and LANGUAGE must not change before it.
if [ "$(grep -c 'RT_GROUP_ICON' "$work/decompiled.rc")" != 1 ] || [ "$(grep -c '^LANGUAGE' "$work/decompiled.rc")" != 1 ]; then
  echo "resources hold an unexpected icon group or language"
  status=1
fi
exit $status
