#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into the folder given (default build-fuzz).
# Only the sources the targets reach are compiled: they need neither Asio nor <expected>.
# The file-name rules ask the file system whether a name is free through the stored file's
# calls.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:-build-fuzz}
mkdir -p "$out"
cxx=${CLANGXX:-clang++}
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -D_GLIBCXX_ASSERTIONS -Wall -Wextra -Wpedantic -Iapps/desktop/core/src)
core=apps/desktop/core/src/server
"$cxx" "${flags[@]}" -o "$out/head_parser_fuzz" tests/fuzz/head_parser_fuzz.cpp \
  "$core/http/head_parser.cpp" "$core/base/utf8.cpp"
"$cxx" "${flags[@]}" -o "$out/file_names_fuzz" tests/fuzz/file_names_fuzz.cpp \
  "$core/upload/file_names.cpp" "$core/storage/stored_file_linux.cpp" "$core/storage/carry_rules.cpp" \
  "$core/base/utf8.cpp"
