#!/usr/bin/env bash
# scripts/build-windows builds the receiver core and the application's Windows bodies that
# need no window; the rest of the application needs WebView2 and libcurl for Windows,
# which are not built here. So every source of the receiver core and of the desktop
# application except the Linux bodies (*_linux.cpp) is at least compiled for Windows,
# shared code and Windows bodies alike: none of it can lean on a Linux header unseen. The GTK shell (apps/desktop/shell) is Linux's own and is not part of this.
# Debian's headers of the portable libraries stand in for their Windows builds: Asio,
# nlohmann-json, OpenSSL, libcurl, qrcodegen and Brotli, linked one by one into a folder
# of their own, since /usr/include as a whole would shadow MinGW's C library. OpenSSL's
# configuration header is per architecture; its copy here names Windows' 64-bit model
# (long is 32 bits there). The two generated sources, the embedded page table and the
# compiled-in root certificates, are byte arrays written by our own tools into the build
# folder, and are not compiled here.
set -euo pipefail
cd "$(dirname "$0")/../.."

compiler=x86_64-w64-mingw32-g++-posix
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

libs=$work/include
mkdir -p "$libs/openssl"
for name in asio asio.hpp nlohmann brotli qrcodegen; do ln -s "/usr/include/$name" "$libs/$name"; done
ln -s /usr/include/x86_64-linux-gnu/curl "$libs/curl"
for header in /usr/include/openssl/*; do ln -s "$header" "$libs/openssl/"; done
ln -s /usr/include/x86_64-linux-gnu/openssl/opensslconf.h "$libs/openssl/"
sed -e 's/define SIXTY_FOUR_BIT_LONG$/define SIXTY_FOUR_BIT/' -e 's/undef SIXTY_FOUR_BIT$/undef SIXTY_FOUR_BIT_LONG/' \
  /usr/include/x86_64-linux-gnu/openssl/configuration.h >"$libs/openssl/configuration.h"
grep -q 'define SIXTY_FOUR_BIT$' "$libs/openssl/configuration.h" || { echo "OpenSSL's configuration header changed shape"; exit 1; }

flags=(-std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00
  -DASIO_SEPARATE_COMPILATION -DASIO_NO_DEPRECATED
  -isystem "$libs" -Iapps/desktop/core/src -Iapps/desktop/app/src/main -Iapps/desktop/shell/include)
[ "${CI:-}" = true ] && flags+=(-Werror)

mapfile -t sources < <(find apps/desktop/core apps/desktop/app/src -name '*.cpp' ! -name '*_linux.cpp' | sort)
[ ${#sources[@]} -gt 0 ] || { echo "no sources found"; exit 1; }

compile() {
  if "$compiler" "${flags[@]}" "$1" 2>"$work/$(echo "$1" | tr / _).log"; then
    echo "compiles for Windows: $1"
  else
    echo "FAILS to compile for Windows: $1"
    cat "$work/$(echo "$1" | tr / _).log"
    return 1
  fi
}

status=0
pids=()
for source in "${sources[@]}"; do
  compile "$source" &
  pids+=($!)
  # A few at a time: each one parses Asio and OpenSSL.
  if [ ${#pids[@]} -ge "$(nproc)" ]; then wait "${pids[0]}" || status=1; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
