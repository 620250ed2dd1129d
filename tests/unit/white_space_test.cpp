#include "platform/text/white_space.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quill::platform::text {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view text, trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"  anna@example.test\t", "anna@example.test"},
        {"a  b", "a  b"},                    // the inside stays
        {"\u00A0a\u0085", "a"},              // no-break space, next line
        {"\u3000Tag\u202F", "Tag"},          // ideographic and narrow spaces
        {"\u200Ax\u2028\u2029", "x"},        // hair space, line and paragraph separator
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is none
        {"\uFEFFx", "\uFEFFx"},              // nor is the byte-order mark
        {" \xC2", "\xC2"},                   // a cut-off sequence stays
        {"\xA0 x", "\xA0 x"},                // a lone continuation byte stays
        {"x \xE2\x80", "x \xE2\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace quill::platform::text
