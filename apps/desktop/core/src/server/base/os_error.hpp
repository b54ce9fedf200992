// Operating-system errors as the receiver reports them: the system's message, then " (os error N)".
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace korvelund {

inline std::string describe_os_error(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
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
