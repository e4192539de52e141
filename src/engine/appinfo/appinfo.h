// The application's version and the source revision it was built from.
#pragma once

#include <string_view>

namespace engine::appinfo {

inline constexpr std::string_view Version = "0.0.1";
// Empty unless the build stamps a revision tag.
inline constexpr std::string_view GitTag = "";

}  // namespace engine::appinfo
