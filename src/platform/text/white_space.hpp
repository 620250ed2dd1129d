// Unicode White_Space at the ends of a text.
#pragma once

#include <string_view>

namespace quill::platform::text {

// Removes Unicode White_Space at both ends; the inside is left alone.
std::string_view trim_white_space(std::string_view text);

}  // namespace quill::platform::text
