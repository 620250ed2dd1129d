/*
 * Works out what kind of body it has been given and passes it to the matching reader, with results
 * and issues gathered in one shared scan. The tests run from containers to plain text: TNEF,
 * compound item file, attached mail, calendar file, and last calendar blocks inside text.
 * Containers lead back to the same entry point through read_attachment_hook or through the part
 * scanner. The depth handed along and the visit and byte totals in the scan keep that recursion
 * bounded.
 */
#include "invitations/invitation_attachment.hpp"

#include <limits>
#include <variant>

#include "invitations/ical_text.hpp"
#include "invitations/invitation_calendar.hpp"
#include "invitations/outlook_calendar.hpp"
#include "invitations/outlook_msg.hpp"
#include "invitations/outlook_tnef.hpp"
#include "invitations/outlook_values.hpp"
#include "platform/mime/mime.hpp"
#include "platform/text/charset.hpp"

namespace quill::invitation_attachment {

namespace {

using invitations::add_invitation_issue;
using invitations::InvitationScan;
using outlook_values::OutlookProperties;
using outlook_values::OutlookProperty;

constexpr std::string_view kTnefUnreadable =
    "winmail.dat/TNEF erkannt, aber der Inhalt ist beschädigt oder nicht lesbar.";
constexpr std::string_view kTnefPartial =
    "Die Outlook-Datei konnte nur teilweise gelesen werden (ungültiges Attribut oder Prüfsumme).";
constexpr std::string_view kTnefProperties =
    "Ein Teil der Outlook-Termineigenschaften konnte nicht gelesen werden.";
constexpr std::string_view kTnefAttachment =
    "Ein eingebetteter Anhang konnte nur teilweise gelesen werden.";
constexpr std::string_view kMailUnreadable = "Die angehängte Mail konnte nicht gelesen werden.";
constexpr std::string_view kCalendarTooLarge =
    "Die Kalenderdatei ist größer als 2 MB und wird nicht automatisch ausgewertet.";

// Leading bytes that identify the two container formats when type and name do not. A string_view
// built from a literal ends at the first zero byte, so a signature containing one would need an
// explicit length.
constexpr std::string_view kTnefSignature = "\x78\x9F\x3E\x22";
constexpr std::string_view kCompoundSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// The view points into `text`, which has to outlive it. An absent charset stays absent and does
// not become an empty label.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    // The length test has to come first: for a text of 3 bytes and the suffix ".eml", 3 - 4 would
    // wrap to a huge offset and substr would throw.
    return text.size() >= suffix.size() &&
           equal_nocase(text.substr(text.size() - suffix.size()), suffix);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_nocase(text.substr(0, prefix.size()), prefix);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    return line;
}

// A calendar file by its first bytes: BEGIN:VCALENDAR after blank lines and byte-order marks.
bool sniffs_as_calendar(std::string_view bytes, const std::optional<std::string>& charset) {
    // Only the first kSniffBytes are decoded, since this test also runs on large bodies that turn
    // out to be something else. Decoding first lets a UTF-16 calendar be recognised too.
    std::string head = ical_text::decode_text_bytes(bytes.substr(0, kSniffBytes), view(charset));
    std::string_view rest = head;
    for (;;) {
        // Blanks and marks may alternate in any order, so the loop goes on until neither is in
        // front.
        if (!rest.empty() && (rest.front() == '\t' || rest.front() == '\n' ||
                              rest.front() == '\r' || rest.front() == ' ')) {
            rest.remove_prefix(1);
        } else if (rest.starts_with("\xEF\xBB\xBF")) {
            rest.remove_prefix(3);
        } else {
            break;
        }
    }
    return starts_with_nocase(rest, "BEGIN:VCALENDAR");
}

// Every complete BEGIN:VCALENDAR … END:VCALENDAR block of a plain-text body, each on lines of
// its own.
void read_text_blocks(InvitationScan& scan, std::string_view bytes,
                      const std::optional<std::string>& charset,
                      const std::optional<std::string>& method, std::string_view source) {
    std::string text = ical_text::decode_text_bytes(bytes, view(charset));
    std::string_view rest = text;
    // Holds a value only between a BEGIN line and its END line, and so also serves as the state of
    // the loop.
    std::optional<std::string> block;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        // On a last line without a line feed `end` is npos: substr then takes all that is left,
        // and `rest` becomes empty, which ends the loop.
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view bare = trimmed(line);
        if (block) {
            // A block that has grown past the limit is dropped at its end; no need to keep it.
            if (block->size() <= kMaxCalendarBytes) {
                // The untrimmed line is stored, because a leading blank marks a folded
                // continuation that the calendar reader has to see. Only the comparison uses the
                // trimmed form.
                block->append(line);
                block->push_back('\n');
            }
            // A block is read only when this line arrives, so text that ends inside a block yields
            // nothing. A second BEGIN line inside a block is stored like any other line.
            if (equal_nocase(bare, "END:VCALENDAR")) {
                // Tested again because the line just appended may have carried the block past the
                // limit.
                if (block->size() <= kMaxCalendarBytes) {
                    invitation_calendar::read_invitation_calendar(scan, *block, source, method);
                }
                block.reset();
            }
        } else if (equal_nocase(bare, "BEGIN:VCALENDAR")) {
            block.emplace(line);
            block->push_back('\n');
        }
    }
}

// Text of a TNEF attribute in the container's code page.
std::string oem_text(std::string_view data, std::uint16_t code_page) {
    std::optional<std::string_view> encoding = platform::text::code_page_encoding(code_page);
    // An unknown code page falls back to windows-1252. The zero bytes that end stored strings are
    // cut off afterwards, since they would otherwise become part of the class or subject.
    std::string text = platform::text::decode_whatwg(data, encoding.value_or("windows-1252"));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// Fits the entry point to the hook signature used by the container readers. An embedded attachment
// has no Content-Type parameters, so charset and method are passed as absent.
void read_attachment_hook(InvitationScan& scan, std::string_view data, std::string_view name,
                          std::string_view mime, std::string_view label, unsigned depth) {
    read_outlook_invitation(scan, data, name, mime, std::nullopt, std::nullopt, label, depth);
}

// Reads the attributes in stream order into two property maps, one for the message and one for the
// attachment being gathered. An attachment has no end mark of its own: it is handed on when the
// next one begins or when the loop is over. The message itself is mapped last.
void read_tnef(InvitationScan& scan, std::string_view bytes, std::string_view source,
               unsigned depth) {
    using namespace outlook_tnef;
    TnefOpened opened = TnefReader::open(bytes);
    if (!std::holds_alternative<TnefReader>(opened)) {
        add_invitation_issue(scan, source, "TNEF", kTnefUnreadable);
        return;
    }
    TnefReader& reader = std::get<TnefReader>(opened);
    // Cut to 16 bits because the code page lookup takes a number of that width.
    auto code_page = static_cast<std::uint16_t>(reader.code_page() & 0xFFFF);

    OutlookProperties message;
    OutlookProperties attachment;
    std::string message_class;
    std::string subject;
    for (unsigned read = 0; read < kMaxTnefAttributes; ++read) {
        TnefStep step = reader.next_attribute();
        if (std::holds_alternative<TnefEnd>(step)) break;
        // Damage ends the reading but not the work: the attachment and message properties gathered
        // so far are still used after the loop.
        if (std::holds_alternative<TnefFailure>(step)) {
            add_invitation_issue(scan, source, "TNEF", kTnefPartial);
            break;
        }
        const TnefAttribute& attribute = std::get<TnefAttribute>(step);
        if (attribute.level == TnefLevel::Message) {
            switch (attribute.kind) {
                case message_kind::kMessageClass:
                case message_kind::kOriginalMessageClass:
                    // Both class attributes write the same variable, so the later one in the
                    // stream counts.
                    message_class = oem_text(attribute.data, code_page);
                    break;
                case message_kind::kSubject:
                    subject = oem_text(attribute.data, code_page);
                    break;
                case message_kind::kMsgProps:
                    if (!read_tnef_property_list(attribute.data, message)) {
                        add_invitation_issue(scan, source, "TNEF", kTnefProperties);
                    }
                    break;
                default:
                    break;
            }
            // Message attributes must not reach the switch below, which reads the same field as an
            // attachment kind.
            continue;
        }
        switch (attribute.kind) {
            case attachment_kind::kAttachRendData:
                // This attribute opens a new attachment, so the one gathered before it is handed
                // on and the map emptied. With two attachments the calls are: an empty map at the
                // first opening, the first attachment at the second opening, and the second after
                // the loop.
                read_msg_attachment(attachment, code_page, source, depth, scan,
                                    read_attachment_hook);
                attachment.clear();
                break;
            case attachment_kind::kAttachData:
                // Plain attributes go into the same map as the entries of a property list, so
                // read_msg_attachment gets one form for both. The bytes are copied because the
                // step they came from ends with this pass of the loop.
                attachment["p3701"] =
                    OutlookProperty{outlook_values::kPtBinary, std::string(attribute.data)};
                break;
            case attachment_kind::kAttachTitle:
            case attachment_kind::kAttachTransportFilename:
                // The name is stored undecoded; the code page goes along with the map later. Title
                // and transport file name share this key, so the later one replaces the earlier.
                attachment["p3707"] =
                    OutlookProperty{outlook_values::kPtString8, std::string(attribute.data)};
                break;
            case attachment_kind::kAttachment:
                if (!read_tnef_property_list(attribute.data, attachment)) {
                    add_invitation_issue(scan, source, "TNEF", kTnefAttachment);
                }
                break;
            default:
                break;
        }
    }
    // The last attachment has no opening attribute after it, so it is handed on here. Without this
    // call it would be lost.
    read_msg_attachment(attachment, code_page, source, depth, scan, read_attachment_hook);
    outlook_calendar::map_outlook_item(scan, message, message_class, subject, code_page, source,
                                       "TNEF");
}

}  // namespace

void read_outlook_invitation(InvitationScan& scan, std::string_view bytes, std::string_view name,
                             std::string_view type, const std::optional<std::string>& charset,
                             const std::optional<std::string>& method, std::string_view source,
                             unsigned depth) {
    // Visits and bytes are counted before the limits are tested, so a refused body uses up its
    // share as well.
    ++scan.visits;
    // The sum stops at the maximum and does not wrap. With a budget 5 below the maximum, 10 more
    // bytes would wrap to 4 and pass the test below; held at the maximum, the budget stays
    // exhausted.
    scan.budget = bytes.size() > std::numeric_limits<std::uint64_t>::max() - scan.budget
                      ? std::numeric_limits<std::uint64_t>::max()
                      : scan.budget + bytes.size();
    // Passing any one limit refuses the body. The limits themselves are still allowed: 8,000,000
    // bytes are read, 8,000,001 are not.
    if (bytes.size() > kMaxBodyBytes || depth > invitations::kMaxDepth ||
        scan.visits > invitations::kMaxVisits || scan.budget > invitations::kMaxBudget) {
        add_invitation_issue(scan, source, "Datei", invitations::kLimitedSentence);
        return;
    }

    // The signature counts as much as type and name, so a container sent under a generic type is
    // still opened.
    if (invitations::is_tnef_part(type, name) || bytes.starts_with(kTnefSignature)) {
        read_tnef(scan, bytes, source, depth);
        return;
    }
    if (invitations::is_msg_part(type, name) || bytes.starts_with(kCompoundSignature)) {
        // The item reader gets its two ways back as functions: one maps the item's properties to
        // an invitation, the other sends attachments through the entry point again.
        outlook_msg::open_outlook_msg(
            scan, bytes, source, depth,
            outlook_msg::OutlookHooks{outlook_calendar::map_outlook_item, read_attachment_hook});
        return;
    }
    // The type is compared exactly because callers pass it in lower case; the file name may come
    // in any case.
    if (type == "message/rfc822" || ends_with_nocase(name, ".eml")) {
        platform::mime::Owned<GMimeMessage> mail = platform::mime::parse_message(bytes);
        if (!mail) {
            add_invitation_issue(scan, source, "EML", kMailUnreadable);
            return;
        }
        // `mail` owns the message and the part is only borrowed from it, so the scan has to finish
        // before `mail` goes out of scope. The attached mail counts as one level deeper.
        invitations::scan_invitation_parts(scan, g_mime_message_get_mime_part(mail.get()), source,
                                           depth + 1);
        return;
    }
    if (invitations::is_calendar_part(type, name) || sniffs_as_calendar(bytes, charset)) {
        // Measured on the raw bytes, so an oversized file is refused before it is decoded. A
        // calendar has a lower limit than other bodies: 2,000,000 bytes against 8,000,000.
        if (bytes.size() > kMaxCalendarBytes) {
            add_invitation_issue(scan, source, "Kalender", kCalendarTooLarge);
            return;
        }
        invitation_calendar::read_invitation_calendar(
            scan, ical_text::decode_text_bytes(bytes, view(charset)), source, method);
        return;
    }
    // Reached by text that does not itself start as a calendar, such as a mail with a block pasted
    // further down. Other types end here without an issue, since an ordinary attachment is no
    // problem to report.
    if (type == "text/plain") read_text_blocks(scan, bytes, charset, method, source);
}

}  // namespace quill::invitation_attachment
