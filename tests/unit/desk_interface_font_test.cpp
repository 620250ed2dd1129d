// The desktop's interface font is the family the user's font configuration gives for system-ui,
// not its sans-serif one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/desk/interface_font.hpp"
#include "support/temp_dir.hpp"

// fontconfig keeps one allocation of its set-up unreachable, the same 288 bytes however often it
// is asked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

namespace desk = quill::platform::desk;

TEST(DeskInterfaceFont, IsTheFamilyTheFontConfigurationGivesForSystemUi) {
    auto dir = quill::test::TempDir::create("quill-fonts");
    ASSERT_TRUE(dir.ok()) << dir.error();
    const auto conf = dir.value().path() / "fonts.conf";
    std::ofstream(conf)
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
           "<fontconfig>\n"
           "  <alias binding=\"strong\"><family>system-ui</family>"
           "<prefer><family>DejaVu Serif</family></prefer></alias>\n"
           "  <include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>\n"
           "</fontconfig>\n";
    // Before fontconfig's first use in this process, which reads the file once.
    ASSERT_EQ(setenv("FONTCONFIG_FILE", conf.c_str(), 1), 0);

    desk::begin_interface_font_lookup();
    EXPECT_EQ(desk::interface_font_family(), "DejaVu Serif");
    // Asked again, the same answer without a second look-up.
    EXPECT_EQ(desk::interface_font_family(), "DejaVu Serif");
}

}  // namespace
