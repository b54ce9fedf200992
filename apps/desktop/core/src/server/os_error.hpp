// Operating-system errors as the receiver reports them: the system's message, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace korvelund {

inline std::string describe_os_error(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

inline std::string describe_os_error(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return describe_os_error(error.value());
    }
    return error.message();
}

}  // namespace korvelund
