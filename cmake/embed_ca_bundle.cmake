# Script mode: cmake -DINPUT=<pem bundle> -DOUTPUT=<file.cpp> -P embed_ca_bundle.cmake
# Writes the PEM bundle as a byte array behind built_in_root_certificates() (ca_bundle.hpp).
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "embed_ca_bundle: INPUT and OUTPUT are required")
endif()
file(READ "${INPUT}" hex HEX)
if(hex STREQUAL "")
  message(FATAL_ERROR "embed_ca_bundle: ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} at build time.
#include \"ca_bundle.hpp\"

namespace korvelund {

namespace {

// The PEM text, with a terminating zero byte that the span leaves out.
constexpr std::uint8_t bundle[] = {
${bytes}0x00};

}  // namespace

std::span<const std::uint8_t> built_in_root_certificates() { return {bundle, sizeof bundle - 1}; }

}  // namespace korvelund
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
