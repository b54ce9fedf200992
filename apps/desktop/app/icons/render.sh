#!/usr/bin/env bash
# Renders icon.svg into every icon file the program ships, and the page's header icon:
#   32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico (beside this script) and
#   ../../ui/assets/icon.png.
# The .ico holds six 32-bit PNG images, 16, 24, 32, 48, 64 and 256 pixels, in that order.
# Its container is written here byte by byte so that its 256-pixel image is exactly the
# page's icon.png, with no re-encoding in between.
# Needs rsvg-convert (librsvg2-bin) and png2icns (icnsutils), which it installs when they
# are missing. Run it after editing the SVG and commit the results.
set -euo pipefail
cd "$(dirname "$0")"
../../../../scripts/setup icons >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert --width "$size" --height "$size" --format png icon.svg --output "$work/$size.png"
done

cp "$work/32.png" 32x32.png
cp "$work/128.png" 128x128.png
cp "$work/256.png" 128x128@2x.png
mkdir -p ../../ui/assets
cp "$work/256.png" ../../ui/assets/icon.png

png2icns icon.icns "$work/16.png" "$work/32.png" "$work/48.png" "$work/128.png" "$work/256.png" "$work/512.png" >/dev/null

# Little-endian integers as printf escapes.
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }

ico_sizes=(16 24 32 48 64 256)
{
  # ICONDIR: reserved, type 1 (icon), image count.
  printf %b "$(le16 0)$(le16 1)$(le16 ${#ico_sizes[@]})"
  offset=$((6 + 16 * ${#ico_sizes[@]}))
  for size in "${ico_sizes[@]}"; do
    bytes=$(stat -c %s "$work/$size.png")
    dim=$((size == 256 ? 0 : size))  # 0 stands for 256 in the one-byte fields
    # ICONDIRENTRY: width, height, palette size, reserved, planes, bits per pixel, bytes, offset.
    printf %b "$(printf '\\x%02x\\x%02x' $dim $dim)\\x00\\x00$(le16 1)$(le16 32)$(le32 "$bytes")$(le32 $offset)"
    offset=$((offset + bytes))
  done
  for size in "${ico_sizes[@]}"; do
    cat "$work/$size.png"
  done
} > icon.ico

echo "rendered: 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico ../../ui/assets/icon.png"
