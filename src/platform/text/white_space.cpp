/*
 * Trims by moving two offsets inwards over UTF-8 text, forwards from the front and then backwards
 * from the back. Both directions judge a code point through the same decoder, and the result is a
 * view into the caller's text, so it lives no longer than that text.
 */
#include "platform/text/white_space.hpp"

#include <utility>

namespace quill::platform::text {
namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; a malformed byte counts as itself (not space).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 1;
    // A sequence cut off by the end of the text yields U+FFFD with length 1, so no read passes the
    // end.
    if (i + len > s.size()) return {0xFFFD, 1};
    if (len == 1) return {b < 0x80 ? b : 0xFFFD, 1};
    // Strips the length marker from the lead byte: for three bytes the mask is 0x0F, so E3 80 80
    // decodes to U+3000.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char n = static_cast<unsigned char>(s[i + k]);
        if ((n >> 6) != 2) return {0xFFFD, 1};
        c = (c << 6) | (n & 0x3F);
    }
    return {c, len};
}

// Length of the code point that ends at `end` (exclusive).
std::size_t last_length(std::string_view s, std::size_t end) {
    std::size_t start = end - 1;
    // Steps back over continuation bytes, at most three, to where the lead byte should be.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) >> 6) == 2)
        --start;
    auto [c, len] = decode_at(s, start);
    (void)c;
    // The sequence must end exactly at `end`; otherwise the last byte stands alone. In "A"
    // followed by 0x80, decoding at "A" covers one byte, not two, so the answer is 1.
    return start + len == end ? len : 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, len] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    // Text that is all white space has `begin` at its end already, so this loop is skipped and the
    // result is empty.
    while (end > begin) {
        std::size_t len = last_length(text, end);
        auto [c, l] = decode_at(text, end - len);
        (void)l;
        if (!is_white_space(c)) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

}  // namespace quill::platform::text
