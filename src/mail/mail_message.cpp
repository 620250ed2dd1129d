/*
 * Turns the raw bytes of one mail into the JSON record of a list preview or a full view, and hands
 * out single attachments as Base64. message_to_json parses the bytes once, then reads headers,
 * body text and, in the full form, attachments, HTML, calendar parts and a hash from the same
 * GMime tree. The body finders and the attachment walk share one test, is_attachment_part, so a
 * part that counts as an attachment is passed over as body text. The order of
 * collect_attachment_parts ties the two entry points together: the ids in a full record are the
 * positions attachment_answer looks up later. The part pointers are borrowed from the parsed
 * message and must not outlive it.
 */
#include "mail/mail_message.hpp"

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "invitations/invitations.hpp"
#include "mail/contacts.hpp"
#include "mail/conversation.hpp"
#include "platform/mime/mime.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/html_text.hpp"
#include "platform/text/white_space.hpp"

namespace quill::mail {

namespace {

namespace mime = platform::mime;
namespace text = platform::text;
using nlohmann::json;

// The first covers bytes that give no message as well as a part whose content does not decode, the
// second a malformed index in the payload, the third a well-formed index beyond the last
// attachment.
constexpr const char* kAttachmentUnreadable = "Anhang konnte nicht gelesen werden.";
constexpr const char* kAttachmentInvalid = "Ungültiger Anhang.";
constexpr const char* kAttachmentMissing = "Der Anhang wurde nicht gefunden.";

// The direct children only, as pointers the multipart keeps owning. A message/rfc822 part is no
// multipart and gives an empty list, so walks built on this stop at an enclosed message and do not
// mix its parts with the outer ones.
std::vector<GMimeObject*> subparts(GMimeObject* part) {
    std::vector<GMimeObject*> result;
    if (!part || !GMIME_IS_MULTIPART(part)) return result;
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    int count = g_mime_multipart_get_count(multipart);
    // GMime answers a negative count on error; cast unclamped it would become a huge reservation.
    result.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        if (GMimeObject* sub = g_mime_multipart_get_part(multipart, i)) result.push_back(sub);
    }
    return result;
}

// With position 0 rfind compares the start of the string only. The comparison is case-sensitive.
bool starts_with_multipart(const std::string& type) {
    return type.rfind("multipart/", 0) == 0;
}

// Blank: nothing left once white space (in the Unicode sense) is trimmed.
bool is_blank(std::string_view value) {
    std::size_t offset = 0;
    while (offset < value.size()) {
        const auto* s = reinterpret_cast<const uint8_t*>(value.data() + offset);
        // A UTF-8 character has at most 4 bytes, so a window of that size is enough and the length
        // fits int32_t for a text of whatever size.
        int32_t length = static_cast<int32_t>(std::min<std::size_t>(value.size() - offset, 4));
        int32_t i = 0;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative value for malformed bytes; these count as content, so a text of
        // broken bytes is not blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
        offset += static_cast<std::size_t>(i);
    }
    return true;
}

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(const std::string& value, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t n = 0; n < count && offset < value.size(); ++n) {
        unsigned char lead = static_cast<unsigned char>(value[offset]);
        // The lead byte alone tells the length, which is why the input has to be valid UTF-8. For
        // "aäb" and a count of 2 the steps are 1 and 2 (lead 0xC3), so 3 bytes are kept and the
        // "ä" is not split.
        std::size_t step = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        offset = std::min(value.size(), offset + step);
    }
    return value.substr(0, offset);
}

json address_json(const contacts::HeaderAddress& address) {
    return json{{"name", address.name}, {"address", address.address}};
}

// Starts from an array, so a header without addresses gives [] and not null.
json address_list(GMimeObject* message, const char* header) {
    json list = json::array();
    for (const auto& address : contacts::parse_header_addresses(message, header)) {
        list.push_back(address_json(address));
    }
    return list;
}

// Null both when the header is missing and when no message id can be read from it; when it holds
// several, the first counts.
json first_key(GMimeObject* message, const char* header) {
    std::optional<std::string> value = mime::header_value(message, header);
    if (!value) return nullptr;
    std::vector<std::string> keys = conversation::normalize_message_id(*value);
    if (keys.empty()) return nullptr;
    return keys.front();
}

// Gathers every References field of the message, not just the first, and normalizes them as one
// text in header order. Without such a field the result is an empty array.
json references(GMimeObject* message) {
    std::string joined;
    bool any = false;
    GMimeHeaderList* headers = g_mime_object_get_header_list(message);
    int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = header ? g_mime_header_get_name(header) : nullptr;
        if (!name || g_ascii_strcasecmp(name, "References") != 0) continue;
        const char* value = g_mime_header_get_value(header);
        // The space keeps the last id of one field from running into the first id of the next.
        if (any) joined.push_back(' ');
        joined.append(value ? value : "");
        any = true;
    }
    json list = json::array();
    for (auto& key : conversation::normalize_message_id(joined)) list.push_back(std::move(key));
    return list;
}

// An enclosed message (message/rfc822) that no disposition or name marks as an attachment:
// forwarded mail, the returned message of a bounce, the entries of a digest.
bool is_unmarked_enclosed_message(GMimeObject* part) {
    if (!GMIME_IS_MESSAGE_PART(part)) return false;
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    // An inline disposition does not mark the part by itself; only "attachment" or one of the two
    // names checked below does.
    if (disposition && g_mime_content_disposition_is_attachment(disposition)) return false;
    return !mime::disposition_parameter(part, "filename") &&
           !mime::content_type_parameter(part, "name");
}

// The file name of an enclosed message: its subject with ".eml", "Nachricht.eml" without one.
std::string enclosed_message_name(GMimeObject* part) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    std::optional<std::string> subject =
        inner ? mime::header_value(GMIME_OBJECT(inner), "Subject") : std::nullopt;
    // A subject of white space alone trims to nothing and gets the same fallback name as a missing
    // one.
    std::string name =
        subject ? std::string(platform::text::trim_white_space(text::valid_utf8(*subject)))
                : std::string();
    return (name.empty() ? std::string("Nachricht") : name) + ".eml";
}

// The id is the zero-based position in collect_attachment_parts, the number attachment_answer
// expects back, while the fallback name counts from one: the first nameless part has id "0" and
// the name "Anhang-1".
json attachment_records(GMimeMessage* message) {
    json records = json::array();
    std::vector<GMimeObject*> parts = collect_attachment_parts(message);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        GMimeObject* part = parts[i];
        // Names are tried in order: disposition file name, Content-Type name, the subject of an
        // enclosed message, then the number. The first one present wins.
        std::optional<std::string> name = mime::disposition_parameter(part, "filename");
        if (!name) name = mime::content_type_parameter(part, "name");
        if (!name && is_unmarked_enclosed_message(part)) name = enclosed_message_name(part);
        std::string filename = name ? text::valid_utf8(*name) : "Anhang-" + std::to_string(i + 1);
        // A size that cannot be determined is recorded as 0, so the part stays in the list and the
        // ids after it do not shift.
        records.push_back(json{{"id", std::to_string(i)},
                               {"filename", filename},
                               {"size", mime::strict_content_size(part).value_or(0)},
                               {"contentType", text::valid_utf8(mime::mime_type(part))}});
    }
    return records;
}

// The texts of the inline text/plain parts that a file name makes attachments, in attachment
// order, joined as side-by-side text parts are: some programs send the whole message so.
std::string inline_text_attachments(GMimeMessage* message) {
    std::string joined;
    for (GMimeObject* part : collect_attachment_parts(message)) {
        GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
        // Parts without a Content-Disposition are passed over too, even if a Content-Type name put
        // them in the attachment list.
        if (!disposition || g_mime_content_disposition_is_attachment(disposition)) continue;
        if (mime::mime_type(part) != "text/plain") continue;
        // A part that cannot be decoded becomes an empty piece, which the blank test then drops
        // without a separator.
        std::string piece = decoded_text(part).value_or("");
        if (is_blank(piece)) continue;
        if (!joined.empty()) joined.append("\n\n");
        joined.append(piece);
    }
    return joined;
}

std::string sha256_hex(std::string_view raw) {
    // Thread-safe and idempotent; SHA-256 itself works whatever it answers.
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(raw.data()),
                       raw.size());
    // One char more than the 64 hex digits, because sodium_bin2hex also writes a terminating zero;
    // the returned string leaves it out.
    std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex;
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

// Walks depth first in document order and does not descend into a part once it is taken, so a
// multipart with a file name is one attachment, not several. Changing this order changes the
// meaning of the ids in the records.
void collect_attachments(GMimeObject* part, std::vector<GMimeObject*>& out) {
    if (!part) return;
    if (is_attachment_part(part)) {
        out.push_back(part);
        return;
    }
    for (GMimeObject* sub : subparts(part)) collect_attachments(sub, out);
}

// RFC 2822 date-time --------------------------------------------------------------------------

class DateScanner {
  public:
    // Owns its text and moves a cursor forward only. A failed digits() may leave the cursor inside
    // the run it was reading, so callers give up on the whole date instead of trying another
    // reading.
    explicit DateScanner(std::string text) : text_(std::move(text)) {}

    // Line breaks count as space, so a folded header value scans like an unfolded one.
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\n')) {
            ++pos_;
        }
    }
    bool at_end() {
        skip_space();
        return pos_ >= text_.size();
    }
    // On a mismatch only white space is consumed, so the caller can go on with another reading;
    // the optional seconds depend on this.
    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // A run of ASCII letters, lower-cased.
    std::string word() {
        // Returns an empty string when no letter follows, which the month, day-name and zone
        // checks all reject.
        skip_space();
        std::string out;
        while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) {
            out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_]))));
            ++pos_;
        }
        return out;
    }
    // A run of digits of the given length range; its value and length.
    std::optional<std::pair<int, int>> digits(int min, int max, bool skip = true) {
        if (skip) skip_space();
        int length = 0;
        int value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            // A longer run is refused, not split: "12345" with a maximum of 4 gives nothing. The
            // small maximum also keeps the value from overflowing.
            if (length == max) return std::nullopt;
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++length;
        }
        if (length < min) return std::nullopt;
        return std::make_pair(value, length);
    }
    // Skips white space before looking, so it does move the cursor. The '\0' at the end of the
    // text matches neither a letter nor a sign.
    char peek() {
        skip_space();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    // Unchecked: call it only after peek() has shown a character, or the cursor passes the end.
    void advance() { ++pos_; }

  private:
    std::string text_;
    std::size_t pos_ = 0;
};

// Removes RFC 5322 comments (nested, with quoted pairs); nothing when one is not closed.
std::optional<std::string> without_comments(std::string_view value) {
    std::string out;
    int depth = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (depth > 0) {
            if (c == '\\') {
                // Skips the quoted character, so an escaped parenthesis does not change the depth.
                // A backslash at the very end leaves the comment open and the value is refused
                // below.
                ++i;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                --depth;
                // An outermost comment becomes one space, so its neighbours stay separate tokens:
                // "5(x)Mar" turns into "5 Mar".
                if (depth == 0) out.push_back(' ');
            }
            continue;
        }
        if (c == '(') {
            depth = 1;
        } else {
            out.push_back(c);
        }
    }
    if (depth != 0) return std::nullopt;
    return out;
}

// Expects the lower-cased output of DateScanner::word. Only the three-letter form matches; a full
// month name gives 0, which means no month.
int month_number(const std::string& name) {
    static constexpr std::array<std::string_view, 12> months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t i = 0; i < months.size(); ++i) {
        if (name == months[i]) return static_cast<int>(i) + 1;
    }
    return 0;
}

bool is_day_name(const std::string& name) {
    for (std::string_view day : {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}) {
        if (name == day) return true;
    }
    return false;
}

// The month must be 1 to 12, as it indexes the table. By the leap rule 2000 has a 29 February and
// 1900 has none.
int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// The zone as minutes east of UTC; nothing when it is malformed.
std::optional<int> zone_minutes(DateScanner& scan) {
    char sign = scan.peek();
    if (sign == '+' || sign == '-') {
        scan.advance();
        // No space may stand between the sign and its digits, and there must be exactly four of
        // them.
        auto number = scan.digits(4, 4, /*skip=*/false);
        if (!number) return std::nullopt;
        // The four digits are read as one number and split: "-0330" gives 330, hours 3 and minutes
        // 30, so -210. "-0000" gives plain 0 and is later written as "+00:00".
        int hours = number->first / 100;
        int minutes = number->first % 100;
        // RFC 3339 offsets stop at 23:59.
        if (hours > 23 || minutes > 59) return std::nullopt;
        int total = hours * 60 + minutes;
        return sign == '-' ? -total : total;
    }
    std::string name = scan.word();
    if (name.empty()) return std::nullopt;
    static const std::array<std::pair<std::string_view, int>, 11> named = {{
        {"ut", 0},
        {"gmt", 0},
        {"z", 0},
        {"est", -5 * 60},
        {"edt", -4 * 60},
        {"cst", -6 * 60},
        {"cdt", -5 * 60},
        {"mst", -7 * 60},
        {"mdt", -6 * 60},
        {"pst", -8 * 60},
        {"pdt", -7 * 60},
    }};
    for (const auto& [zone, minutes] : named) {
        if (name == zone) return minutes;
    }
    // Any other alphabetic zone says nothing reliable about the offset: read as -0000.
    if (name.size() <= 5) return 0;
    // A word of six letters or more is not taken as a zone, which makes the whole date unreadable.
    return std::nullopt;
}

}  // namespace

// MIME helpers -------------------------------------------------------------------------------

bool is_attachment_part(GMimeObject* part) {
    if (!part) return false;
    // A file name is enough even when the disposition is inline, so a named inline text is kept
    // out of the body search; message_to_json brings such texts back when no other body is found.
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    if (disposition && g_mime_content_disposition_is_attachment(disposition)) return true;
    if (mime::disposition_parameter(part, "filename")) return true;
    if (mime::content_type_parameter(part, "name").has_value()) return true;
    // An enclosed message is shown nowhere else; as an attachment it can be saved and opened.
    return GMIME_IS_MESSAGE_PART(part);
}

// Positions in this list are the attachment ids. The pointers belong to the message, which has to
// stay alive while they are used.
std::vector<GMimeObject*> collect_attachment_parts(GMimeMessage* message) {
    std::vector<GMimeObject*> parts;
    if (message) collect_attachments(g_mime_message_get_mime_part(message), parts);
    return parts;
}

// The root of a multipart/related: the child whose Content-ID equals the "start" parameter
// character for character, else the first child. Null when there are no children.
GMimeObject* related_start_part(GMimeObject* part) {
    std::vector<GMimeObject*> subs = subparts(part);
    if (subs.empty()) return nullptr;
    if (std::optional<std::string> start = mime::content_type_parameter(part, "start")) {
        for (GMimeObject* sub : subs) {
            std::optional<std::string> id = mime::header_value(sub, "Content-ID");
            if (id && *id == *start) return sub;
        }
    }
    return subs.front();
}

// Only leaf parts have text; multiparts and enclosed messages give nothing. Content is decoded
// leniently here, so that a damaged body can still be shown, whereas attachments are read
// strictly.
std::optional<std::string> decoded_text(GMimeObject* part) {
    if (!part || !GMIME_IS_PART(part)) return std::nullopt;
    std::optional<std::string> bytes = mime::lenient_content(GMIME_PART(part));
    if (!bytes) return std::nullopt;
    std::string charset = mime::content_type_parameter(part, "charset").value_or("");
    return text::decode_to_utf8(*bytes, charset);
}

std::optional<std::string> find_html_body(GMimeObject* part) {
    if (!part || is_attachment_part(part)) return std::nullopt;
    std::string type = mime::mime_type(part);
    if (type == "text/html") return decoded_text(part);
    // Only the root is followed, so an HTML part that is merely a related resource is not mistaken
    // for the body.
    if (type == "multipart/related") {
        GMimeObject* root = related_start_part(part);
        return root ? find_html_body(root) : std::nullopt;
    }
    if (starts_with_multipart(type)) {
        for (GMimeObject* sub : subparts(part)) {
            // The first child that yields HTML wins, even if that HTML is empty; a part that fails
            // to decode lets the search go on.
            if (auto html = find_html_body(sub)) return html;
        }
    }
    return std::nullopt;
}

// Tries in turn the root of a multipart/related, a text/plain part itself, the preamble of a
// multipart without parts, the joined direct text children, the first child with text at a deeper
// level, and last HTML rendered as text. Returns an empty string when nothing is found.
std::string find_plain_text(GMimeObject* part) {
    if (!part || is_attachment_part(part)) return "";
    std::string type = mime::mime_type(part);
    if (type == "multipart/related") {
        GMimeObject* root = related_start_part(part);
        return root ? find_plain_text(root) : "";
    }
    if (type == "text/plain") return decoded_text(part).value_or("");
    std::vector<GMimeObject*> subs = subparts(part);
    if (subs.empty() && GMIME_IS_MULTIPART(part)) {
        // The boundary is missing or never appears: GMime keeps the whole text as the
        // preamble, which is then the message's text.
        const char* preamble = g_mime_multipart_get_prologue(GMIME_MULTIPART(part));
        return preamble ? text::decode_to_utf8(preamble, "") : "";
    }
    if (!subs.empty()) {
        // Direct text parts side by side (a message in several text pieces) are joined; an
        // attached text file is an attachment and gives no text here.
        std::string joined;
        bool any = false;
        for (GMimeObject* sub : subs) {
            if (mime::mime_type(sub) != "text/plain") continue;
            std::string piece = find_plain_text(sub);
            if (is_blank(piece)) continue;
            if (any) joined.append("\n\n");
            joined.append(piece);
            any = true;
        }
        if (any) return joined;
        // Reached only when no direct text/plain child had text. The recursion renders HTML
        // children, so an alternative with a blank plain part still gives the text of its HTML.
        for (GMimeObject* sub : subs) {
            std::string piece = find_plain_text(sub);
            if (!is_blank(piece)) return piece;
        }
    }
    if (type == "text/html") {
        std::optional<std::string> html = decoded_text(part);
        if (!html) return "";
        Result<std::string> rendered = text::html_to_plain_text(*html, kHtmlTextWidth);
        // A rendering failure counts as no text, so callers can move on to their next source.
        return rendered.ok() ? std::move(rendered).value() : "";
    }
    return "";
}

// Dates --------------------------------------------------------------------------------------

std::optional<std::string> rfc2822_to_rfc3339(std::string_view value) {
    // Example: "Tue, 5 Mar 24 09:07 -0330" gives day 5, month 3, year 24 + 2000, no seconds and a
    // zone of -210, so "2024-03-05T09:07:00-03:30". The local time and its offset are kept, not
    // converted to UTC. Whatever does not fit gives nothing.
    std::optional<std::string> cleaned = without_comments(value);
    if (!cleaned) return std::nullopt;
    DateScanner scan(std::move(*cleaned));
    // The day name may be missing, but when present it needs its comma. It is not compared with
    // the date.
    if (std::isalpha(static_cast<unsigned char>(scan.peek()))) {
        if (!is_day_name(scan.word()) || !scan.take(',')) return std::nullopt;
    }
    auto day = scan.digits(1, 2);
    if (!day) return std::nullopt;
    int month = month_number(scan.word());
    if (month == 0) return std::nullopt;
    auto year_digits = scan.digits(2, 4);
    if (!year_digits) return std::nullopt;
    int year = year_digits->first;
    // Two digits turn at 50: 49 is 2049 and 50 is 1950. Three digits count from 1900, so 124 is
    // 2024.
    if (year_digits->second == 2) year += year < 50 ? 2000 : 1900;
    if (year_digits->second == 3) year += 1900;
    auto hour = scan.digits(2, 2);
    if (!hour || !scan.take(':')) return std::nullopt;
    auto minute = scan.digits(2, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    if (scan.take(':')) {
        auto s = scan.digits(2, 2);
        if (!s) return std::nullopt;
        second = s->first;
    }
    std::optional<int> zone = zone_minutes(scan);
    // Anything left after the zone makes the date invalid; comments were removed beforehand and do
    // not count.
    if (!zone || !scan.at_end()) return std::nullopt;
    // Checked only now because the length of the month depends on the year. The month is already
    // known to be 1 to 12, as days_in_month requires.
    if (day->first < 1 || day->first > days_in_month(year, month)) return std::nullopt;
    // A second of 60 is let through for leap seconds and appears unchanged in the result.
    if (hour->first > 23 || minute->first > 59 || second > 60) return std::nullopt;

    // The sign is written separately, so the parts are taken from the absolute value; -210 % 60
    // would otherwise print a second minus sign before the minutes.
    int offset = *zone < 0 ? -*zone : *zone;
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", year, month,
                  day->first, hour->first, minute->first, second, *zone < 0 ? '-' : '+',
                  offset / 60, offset % 60);
    return std::string(buffer);
}

std::string now_rfc3339() {
    auto now = std::chrono::system_clock::now();
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    // Whole seconds go to the calendar fields and the rest is padded to six digits, so 42
    // microseconds print as ".000042".
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, fraction);
    return std::string(buffer);
}

// Records ------------------------------------------------------------------------------------

Result<nlohmann::json> message_to_json(std::string_view raw, std::string_view id,
                                       std::string_view folder, bool read, bool starred,
                                       MessageForm form) {
    // Owns the tree for the rest of the function; the header, root and part pointers below all
    // point into it. Both ways out return a record, not a failure.
    mime::Owned<GMimeMessage> message = mime::parse_message(raw);
    bool full = form == MessageForm::full;
    if (!message) {
        // No message can be made of the bytes (there are none): a record with the fallbacks of
        // missing fields, so that one such message never hides a folder's list.
        json record = json::object();
        record["id"] = text::valid_utf8(id);
        record["folder"] = text::valid_utf8(folder);
        record["from"] = json{{"name", ""}, {"address", ""}};
        record["to"] = record["cc"] = record["replyTo"] = json::array();
        record["subject"] = "";
        record["date"] = now_rfc3339();
        record["read"] = read;
        record["starred"] = starred;
        record["body"] = "";
        record["attachments"] = json::array();
        record["messageId"] = record["inReplyTo"] = nullptr;
        record["references"] = json::array();
        if (full) {
            record["bodyHtml"] = nullptr;
            record["calendar"] = json{{"items", json::array()}, {"issues", json::array()}};
            record["stableId"] = sha256_hex(raw);
        }
        return record;
    }
    GMimeObject* headers = GMIME_OBJECT(message.get());
    GMimeObject* root = g_mime_message_get_mime_part(message.get());

    // An empty string stands for both a missing and an unreadable Date. Such a message gets the
    // time of this call, so its date differs from one reading to the next.
    std::string date;
    if (auto value = mime::header_value(headers, "Date")) {
        date = rfc2822_to_rfc3339(*value).value_or("");
    }
    if (date.empty()) date = now_rfc3339();

    // The preview form leaves the list empty even when the message has attachments, which saves
    // decoding them for their sizes.
    json attachments = full ? attachment_records(message.get()) : json::array();

    auto from_list = contacts::parse_header_addresses(headers, "From");
    std::string body = find_plain_text(root);
    // A message whose only text came as named inline parts is not shown empty; the parts stay
    // in the attachment list.
    if (is_blank(body)) {
        std::string inline_text = inline_text_attachments(message.get());
        if (!inline_text.empty()) body = std::move(inline_text);
    }
    // Has to come before the cut, since first_scalars relies on valid UTF-8.
    body = text::valid_utf8(body);
    if (!full) body = first_scalars(body, kPreviewBodyChars);

    json record = json::object();
    record["id"] = text::valid_utf8(id);
    record["folder"] = text::valid_utf8(folder);
    // When From names several senders, only the first is recorded.
    record["from"] =
        from_list.empty() ? json{{"name", ""}, {"address", ""}} : address_json(from_list.front());
    record["to"] = address_list(headers, "To");
    record["cc"] = address_list(headers, "Cc");
    record["replyTo"] = address_list(headers, "Reply-To");
    record["subject"] = text::valid_utf8(mime::header_value(headers, "Subject").value_or(""));
    record["date"] = date;
    record["read"] = read;
    record["starred"] = starred;
    record["body"] = std::move(body);
    record["attachments"] = std::move(attachments);
    record["messageId"] = first_key(headers, "Message-ID");
    record["inReplyTo"] = first_key(headers, "In-Reply-To");
    record["references"] = references(headers);
    if (full) {
        std::optional<std::string> html = find_html_body(root);
        // Null means that no HTML part was found; an HTML part without content gives an empty
        // string instead.
        record["bodyHtml"] = html ? json(text::valid_utf8(*html)) : json(nullptr);
        invitations::InvitationScan scan;
        invitations::scan_invitation_parts(scan, root, "Mailinhalt", 0);
        record["calendar"] =
            json{{"items", std::move(scan.items)}, {"issues", std::move(scan.issues)}};
        // Hashes the raw bytes alone, so the value does not depend on the id, folder or flags
        // passed in: the same bytes have the same stableId wherever they are stored.
        record["stableId"] = sha256_hex(raw);
    }
    return record;
}

Result<std::size_t> attachment_index(const nlohmann::json& payload) {
    if (!payload.is_object()) return fail(kAttachmentInvalid);
    auto found = payload.find("index");
    // Only a JSON integer will do; the text "0" and the number 1.0 are both refused, so the string
    // id of an attachment record must be sent as a number.
    if (found == payload.end() || !found->is_number_integer()) return fail(kAttachmentInvalid);
    // Handled before the signed reading, where a value above the int64 range would turn negative.
    if (found->is_number_unsigned()) return static_cast<std::size_t>(found->get<std::uint64_t>());
    std::int64_t index = found->get<std::int64_t>();
    if (index < 0) return fail(kAttachmentInvalid);
    return static_cast<std::size_t>(index);
}

Result<nlohmann::json> attachment_answer(std::string_view raw, std::size_t index) {
    mime::Owned<GMimeMessage> message = mime::parse_message(raw);
    if (!message) return fail(kAttachmentUnreadable);
    std::vector<GMimeObject*> parts = collect_attachment_parts(message.get());
    // The upper bound is checked here because attachment_index does not know how many attachments
    // there are.
    if (index >= parts.size()) return fail(kAttachmentMissing);
    // Strict decoding: damaged content is refused, so that no altered file is handed out as if it
    // were complete.
    std::optional<std::string> content = mime::strict_content(parts[index]);
    if (!content) return fail(kAttachmentUnreadable);
    // The length includes the terminating zero that sodium writes: 5 bytes of content need 8
    // characters and 9 bytes of buffer, and the resize below brings the string back to 8. Empty
    // content needs 1 byte and ends as an empty string.
    std::string encoded(sodium_base64_encoded_len(content->size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(content->data()), content->size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);  // the terminating zero
    return json{{"base64", std::move(encoded)},
                {"contentType", text::valid_utf8(mime::mime_type(parts[index]))}};
}

}  // namespace quill::mail
