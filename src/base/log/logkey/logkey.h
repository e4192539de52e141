// Field constructors for the request identity keys shared by the control API and its logs.
#pragma once

#include <string>
#include <string_view>

#include "base/log/field.h"

namespace base::log::logkey {

inline Field RequestID(std::string_view id) { return String("RequestId", id); }
inline Field APIOriginalType(std::string_view type) { return String("APIOriginalType", type); }

}  // namespace base::log::logkey
