#include "platform/text/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/locid.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace quill::platform::text {

namespace {

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

std::string lower_trimmed(std::string_view label) {
    std::size_t begin = 0;
    std::size_t end = label.size();
    auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
    while (begin < end && is_trim(label[begin])) ++begin;
    while (end > begin && is_trim(label[end - 1])) --end;
    std::string result(label.substr(begin, end - begin));
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Declared ASCII and Latin-1 text in mail is, in practice, Windows-1252 (the euro sign and the
// typographic quotes live in 0x80..0x9F); reading it strictly would show control characters.
bool reads_as_windows_1252(const std::string& label) {
    static constexpr std::array<std::string_view, 14> labels = {
        "us-ascii",        "ascii",      "ansi_x3.4-1968", "iso-8859-1", "iso8859-1", "iso_8859-1",
        "latin1",          "l1",         "cp819",          "iso-ir-100", "ibm819",    "iso88591",
        "iso_8859-1:1987", "csisolatin1"};
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool is_utf8_label(const std::string& label) {
    return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8";
}

// Converts with ICU; malformed input becomes U+FFFD through ICU's default substitution.
bool convert(std::string_view bytes, const char* charset, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    Converter source(ucnv_open(charset, &status));
    if (U_FAILURE(status) || !source) return false;
    status = U_ZERO_ERROR;
    Converter target(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status) || !target) return false;
    ucnv_setToUCallBack(source.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &status);
    if (U_FAILURE(status)) return false;

    out.clear();
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<UChar, 4096> pivot;
    UChar* pivot_source = pivot.data();
    UChar* pivot_target = pivot.data();
    std::array<char, 8192> chunk;
    const char* input = bytes.data();
    const char* input_end = bytes.data() + bytes.size();
    for (;;) {
        char* output = chunk.data();
        status = U_ZERO_ERROR;
        ucnv_convertEx(target.get(), source.get(), &output, chunk.data() + chunk.size(), &input,
                       input_end, pivot.data(), &pivot_source, &pivot_target,
                       pivot.data() + pivot.size(), /*reset=*/false, /*flush=*/true, &status);
        out.append(chunk.data(), static_cast<std::size_t>(output - chunk.data()));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        return U_SUCCESS(status);
    }
}

}  // namespace

namespace {

// Length of the well-formed UTF-8 character at the start of rest, or 0 when it is malformed.
std::size_t next_char(std::string_view rest) {
    const auto* s = reinterpret_cast<const uint8_t*>(rest.data());
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(rest.size(), 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    return c < 0 ? 0 : static_cast<std::size_t>(i);
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (static_cast<unsigned char>(text[offset]) < 0x80) {
            ++offset;
            continue;
        }
        std::size_t n = next_char(text.substr(offset));
        if (n == 0) return false;
        offset += n;
    }
    return true;
}

std::string valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (static_cast<unsigned char>(text[offset]) < 0x80) {
            out.push_back(text[offset++]);
            continue;
        }
        std::size_t n = next_char(text.substr(offset));
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            // Skip the whole malformed sequence as ICU delimits it, at least one byte.
            const auto* s = reinterpret_cast<const uint8_t*>(text.data() + offset);
            int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size() - offset, 4));
            int32_t i = 0;
            UChar32 c;
            U8_NEXT(s, i, length, c);
            offset += static_cast<std::size_t>(std::max<int32_t>(i, 1));
        } else {
            out.append(text.substr(offset, n));
            offset += n;
        }
    }
    return out;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
    std::string label = lower_trimmed(charset);
    if (label.empty() || is_utf8_label(label)) {
        if (is_valid_utf8(bytes)) return std::string(bytes);
        if (!label.empty()) return valid_utf8(bytes);
        label = "windows-1252";
    } else if (reads_as_windows_1252(label)) {
        label = "windows-1252";
    }
    std::string out;
    if (convert(bytes, label.c_str(), out)) return valid_utf8(out);
    // A label ICU does not know: the same guess as for undeclared text.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    if (convert(bytes, "windows-1252", out)) return valid_utf8(out);
    return valid_utf8(bytes);
}

std::string lower_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace quill::platform::text
