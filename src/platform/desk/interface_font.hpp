// The desktop's interface font for the web view.
#pragma once

#include <string>

namespace quill::platform::desk {

// The family fontconfig gives for "system-ui", the desktop's interface font; empty when it
// gives none. The page names sans-serif and the window maps it to this family: WebKit looks a
// font up once per weight, and a system-ui that no installed font answers to directly costs each
// weight a second look-up, ~90 fontconfig matches apiece (~20 ms of a new window's first frame
// where the desktop has neither Cantarell nor its other names).
std::string interface_font_family();

// Begins the look-up on a thread of its own (fontconfig reads its configuration first, ~6 ms),
// so that the window finds it done; interface_font_family() waits for that answer.
void begin_interface_font_lookup();

}  // namespace quill::platform::desk
