/*
 * Walks the MIME tree of a message, sorts out the leaves that may hold calendar data and passes
 * their decoded bodies to the attachment reader. The InvitationScan travels by reference through
 * the whole walk, so its visit and byte counters limit the message as a whole and not a single
 * branch. Findings come back through preview_invitations and problems through
 * add_invitation_issue, which both drop repeats and cap their lists. The type tests at the end
 * decide by MIME type or by file name, as senders often get one of the two wrong.
 */
#include "invitations/invitations.hpp"

#include <optional>

#include "invitations/invitation_attachment.hpp"
#include "platform/mime/mime.hpp"
#include "platform/text/charset.hpp"

namespace quill::invitations {

namespace {

namespace mime = platform::mime;

constexpr std::string_view kTooLarge = "Der Anhang ist für die automatische Terminprüfung zu groß.";
constexpr std::string_view kUndecodable = "Der Mailteil konnte nicht dekodiert werden.";
constexpr std::string_view kTooManyItems =
    "Weitere Termine vorhanden: Die Vorschau zeigt höchstens 100 Termine pro Mail.";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// `suffix` must already be lower case, because only the name is folded: "Anfrage.MSG" ends with
// ".msg".
bool name_ends_with(std::string_view name, std::string_view suffix) {
    return ascii_lower(name).ends_with(suffix);
}

// The disposition's "filename", else the Content-Type's "name"; empty counts as none. The
// parser's decoding may leave bytes that are not UTF-8, and the label goes into JSON.
std::string file_name(GMimeObject* part) {
    std::optional<std::string> name = mime::disposition_parameter(part, "filename");
    if (!name || name->empty()) name = mime::content_type_parameter(part, "name");
    if (!name) return {};
    return platform::text::valid_utf8(*name);
}

// Either the type or the name is enough: an image/png named "termin.ics" is examined, one named
// "logo.png" is not.
bool examined(std::string_view type, std::string_view name) {
    return (type.size() >= 5 && type.starts_with("text/")) || type == "message/rfc822" ||
           type == "application/octet-stream" || is_calendar_part(type, name) ||
           is_tnef_part(type, name) || is_msg_part(type, name) || name_ends_with(name, ".eml");
}

}  // namespace

void scan_invitation_parts(InvitationScan& scan, GMimeObject* part, std::string_view label,
                           unsigned depth) {
    // The recursion below passes on whatever GMime returns for a child, so null is accepted and
    // yields nothing.
    if (!part) return;
    std::string name = file_name(part);
    // A file "a.ics" directly under "Mailinhalt" becomes "Mailinhalt › a.ics"; unnamed containers
    // add nothing to the label.
    std::string here = name.empty() ? std::string(label) : std::string(label) + " \u203A " + name;
    if (GMIME_IS_MULTIPART(part)) {
        // Counted before the test, so the 256th visit is still allowed and the 257th is refused;
        // likewise depth 8 is entered and depth 9 is not.
        ++scan.visits;
        if (depth > kMaxDepth || scan.visits > kMaxVisits || scan.budget > kMaxBudget) {
            add_invitation_issue(scan, here, "Datei", kLimitedSentence);
            return;
        }
        GMimeMultipart* multipart = GMIME_MULTIPART(part);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) {
            scan_invitation_parts(scan, g_mime_multipart_get_part(multipart, i), here, depth + 1);
        }
        return;
    }

    // Parts that cannot hold calendar data are passed over before their bodies are decoded.
    std::string type = mime::mime_type(part);
    if (!examined(type, name)) return;
    // Checked before decoding, so an oversized part is never unpacked. The limit applies to the
    // raw form: 16,000,000 bytes of base64 hold at most 12,000,000 bytes of content.
    if (mime::raw_size(part) > kMaxPartBytes) {
        add_invitation_issue(scan, here, "Datei", kTooLarge);
        return;
    }
    std::optional<std::string> body = mime::strict_content(part);
    // Only a failed decoding is an issue; an empty body is still handed on.
    if (!body) {
        add_invitation_issue(scan, here, "Datei", kUndecodable);
        return;
    }
    std::optional<std::string> charset = mime::content_type_parameter(part, "charset");
    std::optional<std::string> method = mime::content_type_parameter(part, "method");
    invitation_attachment::read_outlook_invitation(scan, *body, name, type, charset, method, here,
                                                   depth);
}

void preview_invitations(InvitationScan& scan, nlohmann::json item, std::string_view source,
                         std::string_view format) {
    // Compared member by member rather than on copies: a calendar may hold thousands of events,
    // each one checked against every item listed.
    auto same = [&item](const nlohmann::json& existing) {
        std::size_t own =
            existing.size() - existing.contains("source") - existing.contains("format");
        if (own != item.size()) return false;
        for (auto member = item.begin(); member != item.end(); ++member) {
            if (member.key() == "source" || member.key() == "format") return false;
            auto found = existing.find(member.key());
            if (found == existing.end() || *found != member.value()) return false;
        }
        return true;
    };
    for (const nlohmann::json& existing : scan.items) {
        if (same(existing)) return;
    }
    // Placed after the search for duplicates, so a repeat of a listed item adds no issue even when
    // the list is full.
    if (scan.items.size() >= kMaxItems) {
        add_invitation_issue(scan, source, format, kTooManyItems);
        return;
    }
    // The labels are added only now, as the comparison above needs the item without them.
    item["source"] = source;
    item["format"] = format;
    scan.items.push_back(std::move(item));
}

void add_invitation_issue(InvitationScan& scan, std::string_view source, std::string_view format,
                          std::string_view message) {
    nlohmann::json issue = {{"source", source}, {"format", format}, {"message", message}};
    // A full list drops further issues silently, before any comparison is made.
    if (scan.issues.size() >= kMaxIssues) return;
    for (const auto& existing : scan.issues) {
        if (existing == issue) return;
    }
    scan.issues.push_back(std::move(issue));
}

bool is_calendar_part(std::string_view type, std::string_view name) {
    if (type == "text/calendar" || type == "text/x-vcalendar" || type == "text/x-vcal" ||
        type == "application/ics" || type == "application/icalendar" ||
        type == "application/calendar") {
        return true;
    }
    std::string lower = ascii_lower(name);
    return lower.ends_with(".ics") || lower.ends_with(".vcs") || lower.ends_with(".ical") ||
           lower.ends_with(".ifb");
}

bool is_tnef_part(std::string_view type, std::string_view name) {
    if (type == "application/ms-tnef" || type == "application/vnd.ms-tnef" ||
        type == "application/x-tnef") {
        return true;
    }
    // The whole name must match here, not just its ending: "WINMAIL.DAT" counts, "my-winmail.dat"
    // does not.
    std::string lower = ascii_lower(name);
    return lower == "winmail.dat" || lower == "win.dat";
}

bool is_msg_part(std::string_view type, std::string_view name) {
    return type == "application/vnd.ms-outlook" || name_ends_with(name, ".msg");
}

}  // namespace quill::invitations
