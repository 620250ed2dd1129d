/*
 * Turns the raw value of a calendar property into readable text. A value passes through
 * quoted-printable decoding, then character-set decoding, then unescaping, and the date walker
 * sends each entry it returns down the same path. Nothing is kept between calls: the position of a
 * walk lives in the caller's cursor.
 */
#include "invitations/ical_text.hpp"

#include "platform/mime/mime.hpp"
#include "platform/text/charset.hpp"

namespace quill::ical_text {

namespace {

namespace text = platform::text;
using calendar::IcalParameter;
using calendar::IcalProperty;

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Only A to Z are folded, so the result does not depend on the locale and other bytes must
        // match exactly.
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The first parameter of that name; its first value, or the empty text when it has none.
std::optional<std::string> first_parameter_value(const IcalProperty& property,
                                                 std::string_view name) {
    if (!property.params) return std::nullopt;
    for (const IcalParameter& parameter : *property.params) {
        if (!ascii_equal_nocase(parameter.name, name)) continue;
        return parameter.values.empty() ? std::string() : parameter.values.front();
    }
    return std::nullopt;
}

}  // namespace

std::string decode_text_bytes(std::string_view bytes, std::optional<std::string_view> label) {
    // The marks are tested before the label, so bytes starting with FF FE are read as UTF-16LE
    // even under a UTF-8 label.
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::decode_whatwg(bytes.substr(3), "UTF-8");
    if (bytes.starts_with("\xFF\xFE")) return text::decode_whatwg(bytes.substr(2), "UTF-16LE");
    if (bytes.starts_with("\xFE\xFF")) return text::decode_whatwg(bytes.substr(2), "UTF-16BE");
    std::optional<std::string_view> encoding;
    if (label) encoding = text::whatwg_encoding(*label);
    // `encoding` is empty both without a label and with one that whatwg_encoding does not know, so
    // one fallback covers both.
    return text::decode_whatwg(bytes, encoding.value_or("UTF-8"));
}

std::string decode_quoted_printable(const IcalProperty& property) {
    std::string value = property.value.value_or("");
    std::optional<std::string> encoding = first_parameter_value(property, "ENCODING");
    // Without this ENCODING the value is taken as it stands and CHARSET is not looked at.
    if (encoding && ascii_equal_nocase(*encoding, "QUOTED-PRINTABLE")) {
        std::optional<std::string> charset = first_parameter_value(property, "CHARSET");
        value =
            decode_text_bytes(platform::mime::decode_quoted_printable_bytes(value),
                              charset ? std::optional<std::string_view>(*charset) : std::nullopt);
    }
    // Unescaping has to come last, because a backslash may itself be encoded: "=5Cn" first becomes
    // "\n" as two characters and only then a line break.
    return calendar::unescape_ics_text(value);
}

std::optional<nlohmann::json> next_date_entry(const std::vector<IcalProperty>& list,
                                              std::size_t& cursor, std::string_view name) {
    while (cursor < list.size()) {
        // The cursor moves before the name is tested, so skipped and returned properties alike are
        // behind it when the next call starts.
        const IcalProperty& property = list[cursor++];
        if (!ascii_equal_nocase(property.name, name)) continue;
        return nlohmann::json{
            {"value", decode_quoted_printable(property)},
            {"timezone",
             calendar::tzid_zone_name(first_parameter_value(property, "TZID").value_or(""))}};
    }
    return std::nullopt;
}

}  // namespace quill::ical_text
