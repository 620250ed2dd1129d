/*
 * Turns text in legacy encodings into well-formed UTF-8, along two separate paths. decode_to_utf8
 * takes a declared mail label, hands it to ICU and falls back on guesses when the label is absent
 * or unknown. decode_whatwg takes an exact encoding name, as whatwg_encoding finds it for a label
 * and code_page_encoding for a Windows code page, and decodes as browsers do: single-byte
 * encodings through tables of 256 code points, the others through an ICU converter and UTF-16. The
 * tables are built on first use and shared between threads behind a mutex. Malformed input becomes
 * U+FFFD instead of an error.
 */
#include "platform/text/charset.hpp"

#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace quill::platform::text {

namespace {

// Lets a unique_ptr close the ICU converter on each return path.
struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// Also strips quotes, which can surround a charset parameter: a quoted "UTF-8" with spaces around
// it becomes utf-8. The label tests below expect this form.
std::string lower_trimmed(std::string_view label) {
    std::size_t begin = 0;
    std::size_t end = label.size();
    auto is_trim = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
    while (begin < end && is_trim(label[begin])) ++begin;
    while (end > begin && is_trim(label[end - 1])) --end;
    std::string result(label.substr(begin, end - begin));
    // tolower is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Declared ASCII and Latin-1 text in mail is, in practice, Windows-1252 (the euro sign and the
// typographic quotes live in 0x80..0x9F); reading it strictly would show control characters.
bool reads_as_windows_1252(const std::string& label) {
    // Spelled in lower case, so the label must have been through lower_trimmed.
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
    // Goes from the source charset through UTF-16 to UTF-8. Returns false when ICU does not know
    // the charset or the conversion fails; out may then hold part of the text.
    UErrorCode status = U_ZERO_ERROR;
    Converter source(ucnv_open(charset, &status));
    if (U_FAILURE(status) || !source) return false;
    // ICU functions do nothing when they are passed a failed status, so each stage begins with a
    // fresh one.
    status = U_ZERO_ERROR;
    Converter target(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status) || !target) return false;
    ucnv_setToUCallBack(source.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &status);
    if (U_FAILURE(status)) return false;

    // Cleared only once both converters are ready, so an unknown charset leaves out untouched.
    out.clear();
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<UChar, 4096> pivot;
    // Both pointers at the start mean an empty pivot. They live outside the loop because UTF-16
    // units that did not fit into one chunk wait there for the next round; resetting them would
    // lose text.
    UChar* pivot_source = pivot.data();
    UChar* pivot_target = pivot.data();
    std::array<char, 8192> chunk;
    const char* input = bytes.data();
    const char* input_end = bytes.data() + bytes.size();
    for (;;) {
        // The chunk is reused from its start in each round, while input keeps the position ICU has
        // reached.
        char* output = chunk.data();
        status = U_ZERO_ERROR;
        ucnv_convertEx(target.get(), source.get(), &output, chunk.data() + chunk.size(), &input,
                       input_end, pivot.data(), &pivot_source, &pivot_target,
                       pivot.data() + pivot.size(), /*reset=*/false, /*flush=*/true, &status);
        // Before the status check, since a full chunk is reported as an overflow and its bytes
        // count all the same.
        out.append(chunk.data(), static_cast<std::size_t>(output - chunk.data()));
        // Overflow only says that the chunk is full; go on from where input and the pivot stand.
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        // ICU's warnings count as success here.
        return U_SUCCESS(status);
    }
}

}  // namespace

namespace {

// Length of the well-formed UTF-8 character at the start of rest, or 0 when it is malformed.
std::size_t next_char(std::string_view rest) {
    // U8_NEXT reads the first byte without a check, so rest must not be empty; both callers make
    // sure of that.
    const auto* s = reinterpret_cast<const uint8_t*>(rest.data());
    // No UTF-8 character is longer than four bytes. Cutting first also keeps the cast within
    // range, however long the text is.
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(rest.size(), 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT marks malformed input with a negative code point. That covers overlong forms,
    // encoded surrogates and characters cut off at the end.
    return c < 0 ? 0 : static_cast<std::size_t>(i);
}

}  // namespace

// Walks character by character and stops at the first malformed one. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        // ASCII needs no decoding, which makes the common case quick.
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

// Keeps the well-formed characters and puts one U+FFFD in place of each malformed sequence: "a",
// the byte 0xFF and "b" become "a", U+FFFD and "b".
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
            // Decodes the same place again, because next_char answers 0 for malformed input and
            // does not tell how far it got.
            int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size() - offset, 4));
            int32_t i = 0;
            UChar32 c;
            U8_NEXT(s, i, length, c);
            // For 0xE2 0x82 followed by "a", i is 2: the cut-off character gives one U+FFFD and
            // the "a" is kept. The minimum of 1 guarantees that the loop moves on.
            offset += static_cast<std::size_t>(std::max<int32_t>(i, 1));
        } else {
            out.append(text.substr(offset, n));
            offset += n;
        }
    }
    return out;
}

// Tries the declared charset first and guesses only where it is missing or unknown to ICU, so some
// text comes back in every case.
std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
    std::string label = lower_trimmed(charset);
    if (label.empty() || is_utf8_label(label)) {
        // Bytes that already are valid UTF-8 are returned unchanged, whether that was declared or
        // the label was empty.
        if (is_valid_utf8(bytes)) return std::string(bytes);
        // Declared UTF-8 with errors is repaired and not guessed at: a lone 0xE9 becomes U+FFFD
        // here, but "é" when nothing was declared.
        if (!label.empty()) return valid_utf8(bytes);
        label = "windows-1252";
    } else if (reads_as_windows_1252(label)) {
        label = "windows-1252";
    }
    std::string out;
    // Any other label goes to ICU under its own name, so names outside the tables below can work
    // here too.
    if (convert(bytes, label.c_str(), out)) return valid_utf8(out);
    // A label ICU does not know: the same guess as for undeclared text.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    if (convert(bytes, "windows-1252", out)) return valid_utf8(out);
    // Reached only if ICU cannot even supply windows-1252; the ASCII part at least stays readable.
    return valid_utf8(bytes);
}

// The root locale keeps the result independent of the user's language: "I" becomes "i" even on a
// Turkish system. The length in bytes can change, so offsets into text do not carry over to the
// result.
std::string lower_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// ---- WHATWG encodings ----

namespace {

// Both views refer to string literals, so an encoding name handed out from the table stays valid
// for the whole run.
struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The labels of the Encoding Standard, sorted by label for the binary search below.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// Searched from front to back, so the order of the rows does not matter to the lookup.
struct CodePage {
    std::uint16_t page;
    std::string_view encoding;
};

// Windows code pages as Outlook and Exchange write them into TNEF headers and message
// properties. Pages whose encoding the web refuses to decode (ISO-2022-KR, ISO-2022-CN, HZ)
// map to "replacement", so their text shows as one U+FFFD instead of being misread.
constexpr CodePage kCodePages[] = {
    {866, "IBM866"},
    {874, "windows-874"},
    {932, "Shift_JIS"},
    {936, "GBK"},
    {949, "EUC-KR"},
    {950, "Big5"},
    {951, "Big5"},
    {1200, "UTF-16LE"},
    {1201, "UTF-16BE"},
    {1250, "windows-1250"},
    {1251, "windows-1251"},
    {1252, "windows-1252"},
    {1253, "windows-1253"},
    {1254, "windows-1254"},
    {1255, "windows-1255"},
    {1256, "windows-1256"},
    {1257, "windows-1257"},
    {1258, "windows-1258"},
    {10000, "macintosh"},
    {10007, "x-mac-cyrillic"},
    {10017, "x-mac-cyrillic"},
    {20866, "KOI8-R"},
    {20932, "EUC-JP"},
    {20936, "GBK"},
    {20949, "EUC-KR"},
    {21010, "UTF-16LE"},
    {21866, "KOI8-U"},
    {28591, "windows-1252"},
    {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},
    {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},
    {28599, "windows-1254"},
    {28600, "ISO-8859-10"},
    {28601, "windows-874"},
    {28603, "ISO-8859-13"},
    {28604, "ISO-8859-14"},
    {28605, "ISO-8859-15"},
    {28606, "ISO-8859-16"},
    {38598, "ISO-8859-8-I"},
    {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},
    {50222, "ISO-2022-JP"},
    {50225, "replacement"},
    {50227, "replacement"},
    {51936, "GBK"},
    {51949, "EUC-KR"},
    {52936, "replacement"},
    {54936, "gb18030"},
    {65001, "UTF-8"},
};

struct IcuName {
    // Compared exactly, case included, so it must be spelled as in kLabels and kCodePages. A name
    // without a row here would be read as windows-1252.
    std::string_view encoding;
    // Null when ICU has no converter; build_byte_table then fills the table from our own data.
    const char* converter;
    // True sends the text through a table of 256 code points, false through the converter. Only
    // encodings where each byte stands for itself may set it.
    bool single_byte;
};

// The ICU converter behind each WHATWG encoding. Where the web's decoder is a superset of the
// named legacy set (GBK reads as gb18030, Big5 as HKSCS, Shift_JIS as Windows-31J, EUC-KR as
// Windows-949), the converter is that superset.
constexpr IcuName kIcuNames[] = {
    {"UTF-8", "UTF-8", false},
    {"UTF-16LE", "UTF-16LE", false},
    {"UTF-16BE", "UTF-16BE", false},
    {"IBM866", "ibm-866_P100-1995", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true},
    {"ISO-8859-8", "ISO-8859-8", true},
    {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true},
    {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", nullptr, true},  // not in ICU's data: our own table below
    {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-U", true},
    {"macintosh", "macos-0_2-10.2", true},
    {"windows-874", "windows-874", true},
    {"windows-1250", "windows-1250", true},
    {"windows-1251", "windows-1251", true},
    {"windows-1252", "windows-1252", true},
    {"windows-1253", "windows-1253", true},
    {"windows-1254", "windows-1254", true},
    {"windows-1255", "windows-1255", true},
    {"windows-1256", "windows-1256", true},
    {"windows-1257", "windows-1257", true},
    {"windows-1258", "windows-1258", true},
    {"x-mac-cyrillic", "macos-7_3-10.2", true},
    {"GBK", "gb18030", false},
    {"gb18030", "gb18030", false},
    {"Big5", "Big5-HKSCS", false},
    {"EUC-JP", "EUC-JP", false},
    {"ISO-2022-JP", "ISO-2022-JP", false},
    {"Shift_JIS", "windows-31j", false},
    {"EUC-KR", "windows-949", false},
};

// Null for a name without a row, which includes "replacement" and "x-user-defined"; decode_whatwg
// handles those two beforehand.
const IcuName* icu_name(std::string_view encoding) {
    for (const IcuName& name : kIcuNames) {
        if (name.encoding == encoding) return &name;
    }
    return nullptr;
}

// Every malformed or unmapped input becomes U+FFFD (ICU's own substitution may write U+001A,
// the substitution character of some tables). With a non-null context (the gb18030 decoder)
// a lone byte 0x80 is the euro sign, as the web reads GBK.
void substitute_fffd(const void* context, UConverterToUnicodeArgs* args, const char* units,
                     int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
    // The higher reasons are reset, close and clone notices with no input to replace. For the
    // others the status has to be cleared, or the converter would stop at this input.
    if (reason > UCNV_IRREGULAR) return;
    *status = U_ZERO_ERROR;
    UChar replacement = 0xFFFD;
    // Only whether context is null counts; what it points to is never read.
    if (context && length == 1 && static_cast<unsigned char>(units[0]) == 0x80) {
        replacement = 0x20AC;
    }
    // Written through ICU's helper, which deals with a target that has no room left.
    ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

// Decodes the whole input in one call. Bad bytes do not make it fail, since the callback replaces
// them; false means that the converter could not be opened or set up, or that ICU reported another
// error.
bool icu_to_utf16(std::string_view bytes, const char* converter_name, std::u16string& out) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(converter_name, &status));
    if (U_FAILURE(status) || !converter) return false;
    // Exists only for its address, which serves as the non-null context; being static, it outlives
    // the converter.
    static const bool euro = true;
    // Goes by the converter name, so GBK and gb18030, which share this converter, both read a lone
    // 0x80 as the euro sign.
    const void* context = std::string_view(converter_name) == "gb18030" ? &euro : nullptr;
    ucnv_setToUCallBack(converter.get(), substitute_fffd, context, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return false;
    out.clear();
    std::array<UChar, 4096> chunk;
    const char* input = bytes.data();
    const char* input_end = bytes.data() + bytes.size();
    for (;;) {
        UChar* output = chunk.data();
        // Must be renewed in each round: with the overflow of the last round still set, ICU would
        // return without converting.
        status = U_ZERO_ERROR;
        // flush is true because all the input is at hand. A character cut off at the end is then
        // reported as malformed instead of being held back for more bytes.
        ucnv_toUnicode(converter.get(), &output, chunk.data() + chunk.size(), &input, input_end,
                       nullptr, /*flush=*/true, &status);
        // Taken over before the status is looked at, because an overflow comes with a full chunk
        // of good text.
        out.append(reinterpret_cast<const char16_t*>(chunk.data()),
                   static_cast<std::size_t>(output - chunk.data()));
        // More output is waiting; input has moved on, so the next round continues behind it.
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        return U_SUCCESS(status);
    }
}

// Encodes one code point in one to four bytes. It does not check for surrogates or values above
// U+10FFFF, so callers must not pass them.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // The euro sign U+20AC takes this branch: 0xE0 | 0x2, 0x80 | 0x02 and 0x80 | 0x2C give E2
        // 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-16 from ICU to UTF-8; an unpaired surrogate (which ICU's substitution never leaves, but
// cheap to guard) becomes U+FFFD.
std::string utf16_to_utf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate counts only with a low one right behind it; the bounds check sends one
        // at the very end to the branch below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            // The low half is used up; without this step it would come round again as an unpaired
            // surrogate and add a U+FFFD.
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

using ByteTable = std::array<char32_t, 256>;

// ISO-8859-16 from 0xA0 on; below that it is Latin-1.
constexpr char16_t kIso8859_16[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// A single-byte encoding as a table of 256 code points, built from ICU once and then held:
// the web's tables differ from ICU's in a few places, which are set right here. The bytes
// below 0x80 are ASCII in every one of them (ICU's IBM866 moves three control codes).
ByteTable build_byte_table(const IcuName& name) {
    // Asks ICU for each byte first and corrects the result afterwards; the corrections look for
    // the U+FFFD left by the first step, so the order matters.
    ByteTable table{};
    if (!name.converter) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            // The table starts at 0xA0: byte 0xA4 is entry 4, the euro sign U+20AC.
            table[byte] = byte < 0xA0 ? byte : kIso8859_16[byte - 0xA0];
        }
        return table;
    }
    for (unsigned byte = 0; byte < 256; ++byte) {
        // Each byte is decoded alone with a newly opened converter, which works because these
        // encodings carry no state from byte to byte. It is slow, which is why byte_table keeps
        // the result.
        char input = static_cast<char>(byte);
        std::u16string decoded;
        if (byte < 0x80) {
            table[byte] = byte;
        } else if (icu_to_utf16(std::string_view(&input, 1), name.converter, decoded) &&
                   decoded.size() == 1) {
            // A single UTF-16 unit is a complete code point here. A byte that ICU cannot map also
            // arrives this way, as the U+FFFD written by substitute_fffd.
            table[byte] = decoded[0];
        } else {
            // If ICU lacks the converter, every byte from 0x80 up ends here, while ASCII is still
            // readable.
            table[byte] = 0xFFFD;
        }
    }
    std::string_view encoding = name.encoding;
    // The prefix covers windows-874 as well as windows-1250 to windows-1258.
    if (encoding.starts_with("windows-")) {
        // Windows itself reads the unassigned bytes of 0x80..0x9F as the C1 controls of the
        // same number (windows-1252 0x81 is U+0081), and the web follows it.
        for (unsigned byte = 0x80; byte < 0xA0; ++byte) {
            // Fills gaps only: what ICU has mapped stays, and unassigned bytes from 0xA0 up remain
            // U+FFFD.
            if (table[byte] == 0xFFFD) table[byte] = byte;
        }
    }
    if (encoding == "KOI8-U") {
        // The web's KOI8-U is KOI8-RU: Belarusian short u in place of two box-drawing signs.
        table[0xAE] = 0x045E;
        // The capital letter; the entry before it is the small one.
        table[0xBE] = 0x040E;
    }
    return table;
}

// Returns a reference that callers use after the lock is gone. That holds because a std::map does
// not move its entries when it grows, and entries are neither changed nor removed once they are
// in.
const ByteTable& byte_table(const IcuName& name) {
    static std::mutex mutex;
    // The keys are views of the literals in kIcuNames, so they live as long as the map.
    static std::map<std::string_view, ByteTable> tables;
    // Held while a table is built too, so a second thread waits for it instead of building the
    // same one.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = tables.find(name.encoding);
    // Only the first request for an encoding pays for the build.
    if (found == tables.end()) found = tables.emplace(name.encoding, build_byte_table(name)).first;
    return found->second;
}

}  // namespace

// Normalises the label and looks it up: " Latin1" with a trailing line break becomes latin1 and
// gives windows-1252. Unlike lower_trimmed it does not strip quotes, so a quoted label is not
// found.
std::optional<std::string_view> whatwg_encoding(std::string_view label) {
    auto is_space = [](char c) {
        return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
    };
    while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
    // Every label in the table is shorter than this, so longer input is turned away before it is
    // copied.
    if (label.empty() || label.size() > 32) return std::nullopt;
    std::string lower(label);
    for (char& c : lower) {
        // Folds ASCII letters only and ignores the locale, so a non-ASCII character is never
        // turned into one that matches.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const Label* end = std::end(kLabels);
    // Compares byte by byte, so a new label has to go into the table in that order: "-" sorts
    // before digits, digits before ":", then "_", then letters. A row out of place could make
    // labels impossible to find.
    const Label* found = std::lower_bound(
        std::begin(kLabels), end, lower,
        [](const Label& entry, const std::string& key) { return entry.label < key; });
    // The search yields the first label not smaller than the key, which need not be equal:
    // "latin7" lands on "logical" and counts as unknown.
    if (found == end || found->label != lower) return std::nullopt;
    return found->encoding;
}

// 28591 gives windows-1252, for example. An unlisted page gives no value, and the choice of a
// fallback stays with the caller.
std::optional<std::string_view> code_page_encoding(std::uint16_t code_page) {
    for (const CodePage& entry : kCodePages) {
        if (entry.page == code_page) return entry.encoding;
    }
    return std::nullopt;
}

// Expects the exact encoding name, not a label: "latin1" is not resolved here. The two names
// without a converter come first, then valid UTF-8, the single-byte tables and finally ICU.
std::string decode_whatwg(std::string_view bytes, std::string_view encoding) {
    if (encoding == "replacement") {
        // The encodings behind this name could smuggle markup past a reader; the web shows
        // nothing of them but one replacement character.
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    }
    if (encoding == "x-user-defined") {
        std::string out;
        out.reserve(bytes.size() * 2);
        for (char byte : bytes) {
            auto b = static_cast<unsigned char>(byte);
            // ASCII stays as it is, and the upper half moves into the private use area: 0x80
            // becomes U+F780 and 0xFF becomes U+F7FF, so the original byte can be recovered.
            append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
        }
        return out;
    }
    const IcuName* name = icu_name(encoding);
    // An unknown name is read as windows-1252. That row exists in kIcuNames, so name is not null
    // from here on.
    if (!name) name = icu_name("windows-1252");
    // Valid UTF-8 is copied without a detour through UTF-16; malformed UTF-8 goes on to ICU, which
    // puts in the U+FFFD.
    if (name->encoding == "UTF-8" && is_valid_utf8(bytes)) return std::string(bytes);
    if (name->single_byte) {
        // One lookup serves the whole text, so the mutex is taken once and not per byte.
        const ByteTable& table = byte_table(*name);
        std::string out;
        out.reserve(bytes.size() + bytes.size() / 2);
        // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
        for (char byte : bytes) append_utf8(out, table[static_cast<unsigned char>(byte)]);
        return out;
    }
    std::u16string decoded;
    if (!icu_to_utf16(bytes, name->converter, decoded)) {
        // ICU lacks the converter (a stripped data build): never misread, mark the text.
        return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    }
    // The code points were settled by ICU and the callback; this only changes the form from UTF-16
    // to UTF-8.
    return utf16_to_utf8(decoded);
}

}  // namespace quill::platform::text
