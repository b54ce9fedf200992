/*
 * Linux bodies: raw environment bytes from getenv, and messages from the system error category.
 */
#include "server/base/system_text.hpp"

#include <cstdlib>
#include <system_error>

namespace korvelund {

std::optional<std::string> read_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, before the environment can change.
    return std::string(value);
}

std::string system_error_text(int code) { return std::system_category().message(code); }

}  // namespace korvelund
