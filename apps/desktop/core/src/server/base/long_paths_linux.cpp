/*
 * Linux opens paths of any length as given, so nothing changes.
 */
#include "server/base/long_paths.hpp"

namespace korvelund {

std::filesystem::path long_path_form(const std::filesystem::path& path) { return path; }

}  // namespace korvelund
