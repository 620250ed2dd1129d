#include "platform/desk/painting.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace quill::platform::desk {

namespace {
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kNoCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
}  // namespace

bool has_render_node(const std::filesystem::path& dri) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().rfind("renderD", 0) != 0) continue;
        const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        return true;
    }
    return false;
}

void choose_painting(const std::filesystem::path& dri) {
    if (std::getenv(kCpuPainting)) return;
    if (has_render_node(dri)) return;
    ::setenv(kCpuPainting, "1", 0);
    ::setenv(kNoCompositing, "1", 0);
}

}  // namespace quill::platform::desk
