// How the web view paints on this machine.
#pragma once

#include <filesystem>

namespace quill::platform::desk {

// True when a GPU render node under `dri` (renderD*) opens for reading and writing.
bool has_render_node(const std::filesystem::path& dri);

// Without a render node WebKit's GPU painting runs on software GL (llvmpipe), where its CPU
// painting is several times faster: a dialog's first frame takes a third of the time. Its
// compositing of the painted layers runs on software GL too, and there it kept every core busy
// for seconds after a dialog opened and half a core while it stayed open; without it the
// window's first frame also comes ~120 ms sooner. Asks for CPU painting without compositing then,
// unless the environment already says how to paint (a compositing choice of its own stays too).
// Painting on the CPU takes a buffer of its own for each box shadow it blurs and frees it after
// the frame; with glibc's default thresholds such blocks go back to the system, so a later frame
// faults fresh, zeroed pages in again (a dialog's first frame 10-20 ms longer, measured). So the
// web process is also told to keep freed memory, unless the user set glibc's memory settings. Must run before the first
// web view starts its web process, which inherits all of it; this process itself read glibc's
// settings when it started and keeps its own.
void choose_painting(const std::filesystem::path& dri = "/dev/dri");

}  // namespace quill::platform::desk
