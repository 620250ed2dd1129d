// The web view's painting: CPU painting without compositing, with the web process keeping its freed
// memory, is asked for only where no GPU render node opens, and never over what the environment
// already says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/desk/painting.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace desk = quill::platform::desk;
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kNoCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
constexpr const char* kMmapThreshold = "MALLOC_MMAP_THRESHOLD_";
constexpr const char* kTrimThreshold = "MALLOC_TRIM_THRESHOLD_";
constexpr const char* kTunables = "GLIBC_TUNABLES";

void touch(const std::filesystem::path& path) {
    std::ofstream(path).put('\0');
}

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "(unset)";
}

// CPU painting and compositing, as the web process would find them.
std::string painting() {
    return setting(kCpuPainting) + " " + setting(kNoCompositing);
}

// glibc's two memory settings the web process would start with.
std::string memory() {
    return setting(kMmapThreshold) + " " + setting(kTrimThreshold);
}

void clear() {
    for (const char* name : {kCpuPainting, kNoCompositing, kMmapThreshold, kTrimThreshold, kTunables}) {
        ::unsetenv(name);
    }
}

quill::test::TempDir folder() {
    auto dir = quill::test::TempDir::create("quill-dri");
    if (!dir.ok()) throw std::runtime_error(dir.error());
    return std::move(dir).value();
}

TEST(DeskPainting, OnlyARenderNodeThatOpensCountsAsAGpu) {
    const quill::test::TempDir dri = folder();
    EXPECT_FALSE(desk::has_render_node(dri.path() / "missing"));
    EXPECT_FALSE(desk::has_render_node(dri.path()));
    // A display controller alone renders nothing for WebKit.
    touch(dri.path() / "card0");
    EXPECT_FALSE(desk::has_render_node(dri.path()));
    touch(dri.path() / "renderD128");
    EXPECT_TRUE(desk::has_render_node(dri.path()));
}

TEST(DeskPainting, CpuPaintingWithoutAGpuUnlessTheEnvironmentSaysOtherwise) {
    const quill::test::TempDir without = folder(), with = folder();
    touch(with.path() / "renderD128");

    clear();
    desk::choose_painting(with.path());
    EXPECT_EQ(painting(), "(unset) (unset)");
    EXPECT_EQ(memory(), "(unset) (unset)");
    desk::choose_painting(without.path());
    EXPECT_EQ(painting(), "1 1");
    EXPECT_EQ(memory(), "33554432 67108864");

    // The user's own choice stays, either way: a painting of their own leaves the compositing
    // alone, and a compositing of their own stays beside the CPU painting.
    ::setenv(kCpuPainting, "0", 1);
    ::unsetenv(kNoCompositing);
    desk::choose_painting(without.path());
    EXPECT_EQ(painting(), "0 (unset)");
    ::unsetenv(kCpuPainting);
    ::setenv(kNoCompositing, "0", 1);
    desk::choose_painting(without.path());
    EXPECT_EQ(painting(), "1 0");
    clear();
}

TEST(DeskPainting, TheUsersOwnMemorySettingsStay) {
    const quill::test::TempDir without = folder();
    struct Case {
        const char* name;
        const char* value;
        std::string expected;
    };
    const Case cases[] = {
        // One of the two set: the other is not added beside it.
        {kMmapThreshold, "131072", "131072 (unset)"},
        {kTrimThreshold, "1048576", "(unset) 1048576"},
        {kTunables, "glibc.malloc.trim_threshold=1048576", "(unset) (unset)"},
        // Tunables of other parts of glibc are no memory setting.
        {kTunables, "glibc.rtld.optional_static_tls=1024", "33554432 67108864"},
    };
    for (const Case& c : cases) {
        clear();
        ::setenv(c.name, c.value, 1);
        desk::choose_painting(without.path());
        EXPECT_EQ(memory(), c.expected) << c.name << "=" << c.value;
        EXPECT_EQ(painting(), "1 1") << c.name << "=" << c.value;
        EXPECT_EQ(setting(c.name), c.value);
    }
    clear();
}

}  // namespace
