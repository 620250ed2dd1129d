#include "platform/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quill::platform::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"\xff\xfe\xfd", "//79"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64_encode(bytes_of(plain)), text);
        auto decoded = base64_decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
    // The envelope's salt and nonce.
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(16, 7)).size(), 24u);
    EXPECT_TRUE(base64_encode(std::vector<std::uint8_t>(16, 7)).ends_with("=="));
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(12, 7)).size(), 16u);
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(12, 7)).find('='), std::string::npos);
}

TEST(Base64, DecodingIsStrict) {
    for (const char* text : {
             "Zg",        // padding left off
             "Zg=",       // padding cut short
             "Zm9v=",     // padding where none belongs
             "Zh==",      // bits after the data that are not zero
             "Zm8 =",     // a blank
             "Zm9v\n",    // a line break
             " Zm9v",     // leading white space
             "Zm-v",      // the URL alphabet
             "Zm_v",      // the URL alphabet
             "Z",         // a lone character
             "Zg==Zg==",  // data after the padding
         }) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), "Ungültiger Base64-Text.");
    }
    EXPECT_FALSE(base64_decode(std::string_view("Zm9v\0", 5)));
}

}  // namespace
}  // namespace quill::platform::crypto
