// The program's version: the window configuration reports it, and the updater compares every offer
// with it. One constant for both.
#pragma once

#include <string_view>

namespace quill::platform {

inline constexpr std::string_view kAppVersion = "0.7.19";

}  // namespace quill::platform
