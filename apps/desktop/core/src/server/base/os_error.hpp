// Operating-system errors as the receiver reports them: the system's message, then " (os error N)".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "server/base/system_text.hpp"

namespace korvelund {

// The message is UTF-8 on every system, whatever the Windows code page.
inline std::string describe_os_error(int code) {
    return system_error_text(code) + " (os error " + std::to_string(code) + ")";
}

inline std::string describe_os_error(const std::error_code& error) {
    // Asio reports system errors under a category of its own, named "asio.system".
    const std::string_view category = error.category().name();
    if (category == "system" || category == "generic" || category == "asio.system") {
        return describe_os_error(error.value());
    }
    return error.message();
}

}  // namespace korvelund
