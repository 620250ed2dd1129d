// The web view's painting: CPU painting without compositing is asked for only where no GPU render
// node opens, and never over what the environment already says.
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

    ::unsetenv(kCpuPainting);
    ::unsetenv(kNoCompositing);
    desk::choose_painting(with.path());
    EXPECT_EQ(painting(), "(unset) (unset)");
    desk::choose_painting(without.path());
    EXPECT_EQ(painting(), "1 1");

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
    ::unsetenv(kCpuPainting);
    ::unsetenv(kNoCompositing);
}

}  // namespace
