#!/usr/bin/env bash
# The Windows bodies of the platform functions are not built here; each *_windows.cpp
# is at least compiled for Windows, so it cannot rot unseen.
set -euo pipefail
# Windows bodies include only the standard library, the Windows headers and our own headers.
includes=(-Iapps/desktop/core/src -Iapps/desktop/app/src/main)
status=0
while IFS= read -r file; do
  if x86_64-w64-mingw32-g++ -std=c++23 -fsyntax-only -Wall -Wextra -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00 \
       "${includes[@]}" "$file"; then
    echo "windows body compiles: $file"
  else
    echo "windows body FAILS to compile: $file"
    status=1
  fi
done < <(find apps -name '*_windows.cpp' | sort)
exit $status
