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
constexpr const char* kMmapThreshold = "MALLOC_MMAP_THRESHOLD_";
constexpr const char* kTrimThreshold = "MALLOC_TRIM_THRESHOLD_";

// glibc's own settings, of the user's: either as tunables or as the two variables.
bool memory_set_by_user() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::string(tunables).find("glibc.malloc.") != std::string::npos) return true;
    return std::getenv(kMmapThreshold) || std::getenv(kTrimThreshold);
}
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
    if (memory_set_by_user()) return;
    // 32 MiB is the most glibc takes for the first; the second keeps up to 64 MiB of freed memory.
    ::setenv(kMmapThreshold, "33554432", 0);
    ::setenv(kTrimThreshold, "67108864", 0);
}

}  // namespace quill::platform::desk
