/*
 * Assembles invitation mails as plain strings, from the inside out. Events go into a calendar, the
 * calendar into a MIME entity, entities into a multipart, and the result into mail_message(). The
 * Outlook variants instead put the same kind of meeting into a TNEF stream or a compound file,
 * whose bytes a test can attach through base64_lines(). The functions share no state, and inputs
 * are inserted without escaping or checks.
 */
#include "support/invitation_mail.hpp"

#include <sodium.h>

#include "invitations/outlook_values.hpp"
#include "support/msg_builder.hpp"
#include "support/tnef_builder.hpp"

namespace quill::test {

// The extra text has to end its own lines with CR LF, because END:VEVENT follows it directly.
std::string ics_event(std::string_view uid, std::string_view summary, std::string_view extra) {
    return "BEGIN:VEVENT\r\nUID:" + std::string(uid) +
           "\r\nDTSTAMP:20240311T083000Z\r\nDTSTART;TZID=Europe/Berlin:20240318T100000\r\n"
           "DTEND;TZID=Europe/Berlin:20240318T110000\r\nSUMMARY:" +
           std::string(summary) + "\r\n" + std::string(extra) + "END:VEVENT\r\n";
}

std::string ics_calendar(std::string_view method, std::string_view events) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Beispiel//Kalender//DE\r\n";
    if (!method.empty()) text += "METHOD:" + std::string(method) + "\r\n";
    return text + std::string(events) + "END:VCALENDAR\r\n";
}

std::string base64_lines(std::string_view bytes) {
    // The length from libsodium includes a terminating zero, which sodium_bin2base64() writes into
    // the buffer as well.
    std::string encoded(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();  // the terminating zero
    std::string out;
    // 100 bytes encode to 136 characters, giving one line of 76 and one of 60. Empty input gives
    // no line at all.
    for (std::size_t at = 0; at < encoded.size(); at += 76) {
        out += encoded.substr(at, 76) + "\r\n";
    }
    return out;
}

std::string mime_entity(const std::vector<std::string>& headers, std::string_view body) {
    std::string out;
    for (const std::string& header : headers) out += header + "\r\n";
    return out + "\r\n" + std::string(body);
}

std::string mime_multipart(std::string_view subtype, std::string_view boundary,
                           const std::vector<std::string>& entities,
                           const std::vector<std::string>& extra) {
    std::vector<std::string> headers{"Content-Type: multipart/" + std::string(subtype) +
                                     "; boundary=\"" + std::string(boundary) + "\""};
    headers.insert(headers.end(), extra.begin(), extra.end());
    std::string body;
    for (const std::string& entity : entities) {
        body += "--" + std::string(boundary) + "\r\n" + entity;
        // A delimiter must start on a new line, so a missing line end is added; an entity that
        // already has one gets no extra blank line.
        if (!entity.ends_with("\r\n")) body += "\r\n";
    }
    body += "--" + std::string(boundary) + "--\r\n";
    return mime_entity(headers, body);
}

// The entity's header lines continue the message header, and the blank line before the body comes
// from the entity too.
std::string mail_message(std::string_view subject, std::string_view entity,
                         std::string_view message_id) {
    return "From: Eva Organisator <eva@example.test>\r\nTo: alice@example.test\r\nSubject: " +
           std::string(subject) + "\r\nDate: Mon, 11 Mar 2024 09:30:00 +0100\r\nMessage-ID: <" +
           std::string(message_id) + ">\r\nMIME-Version: 1.0\r\n" + std::string(entity);
}

// The low half comes first, then the high half.
std::string filetime_bytes(std::uint64_t filetime) {
    return le32(static_cast<std::uint32_t>(filetime)) +
           le32(static_cast<std::uint32_t>(filetime >> 32));
}

std::string tnef_request_properties(std::string_view subject) {
    using outlook_values::kPsetidAppointment;
    using outlook_values::kPsetidMeeting;
    // The end lies 36,000,000,000 ticks after the start: at 100 ns per tick that is 3,600 seconds,
    // one hour.
    return PropertyList()
        .variable(0x0037, 0x001F, utf16le(subject))
        .named(0x8000, kPsetidAppointment, 0x820D, 0x0040, filetime_bytes(kMay1Filetime))
        .named(0x8001, kPsetidAppointment, 0x820E, 0x0040,
               filetime_bytes(kMay1Filetime + 36'000'000'000))
        .named(0x8002, kPsetidAppointment, 0x8208, 0x001F, utf16le("Raum 4"))
        .named(0x8003, kPsetidMeeting, 0x0023, 0x0102, std::string("\x01\x02\x03\x04", 4))
        .bytes();
}

std::string tnef_meeting_request(
    std::string_view subject, const std::vector<std::pair<std::string, std::string>>& attachments) {
    TnefBuilder tnef;
    // The explicit length of 29 keeps the terminating zero after the 28 characters; without it the
    // string would stop before that zero.
    tnef.attribute(1, kAttMessageClass, std::string("IPM.Schedule.Meeting.Request\0", 29))
        .attribute(1, kAttMsgProps, tnef_request_properties(subject));
    for (const auto& [name, content] : attachments) {
        // The rendering data opens each attachment in a TNEF stream, so it must precede the title
        // and content that belong to it.
        tnef.attribute(2, kAttAttachRendData, std::string(14, '\0'))
            .attribute(2, kAttAttachTitle, name + std::string(1, '\0'))
            .attribute(2, kAttAttachData, content);
    }
    return tnef.bytes();
}

std::string msg_meeting_request(std::string_view attachment_name, std::string_view attachment) {
    using outlook_values::Guid;
    auto bytes_of = [](const Guid& guid) { return std::string(guid.begin(), guid.end()); };
    CfbStorage root;
    // The last number of each entry is its index, and the property is then stored under 0x8000
    // plus that index. 0x820E has index 2 and so appears below as 0x8002, unlike in the TNEF list,
    // where it is 0x8001.
    put_named_properties(
        root,
        {bytes_of(outlook_values::kPsetidAppointment), bytes_of(outlook_values::kPsetidMeeting)},
        {{0x820D, 3, false, 0}, {0x0023, 4, false, 1}, {0x820E, 3, false, 2}});
    // Each tag holds the property id in its upper 16 bits and the type in the lower 16: 0x80000040
    // is id 0x8000 with type 0x0040.
    put_properties(root, kRootHeader,
                   {{0x001A001F, utf16le("IPM.Schedule.Meeting.Request")},
                    {0x0037001F, utf16le("Quartalsplanung")},
                    {0x80000040, filetime_bytes(kMay1Filetime)},
                    {0x80010102, std::string("\x04\0\0\0\x82\0\xE0\0", 8)},
                    {0x80020040, filetime_bytes(kMay1Filetime + 36'000'000'000)}});
    // Only the name decides: content without a name is dropped, while a name with empty content
    // still makes an attachment.
    if (!attachment_name.empty()) {
        CfbStorage& storage = root.storage("__attach_version1.0_#00000000");
        put_properties(storage, kAttachmentHeader,
                       {{0x3707001F, utf16le(attachment_name)},
                        {0x370E001E, std::string("text/calendar\0", 14)},
                        {0x37010102, std::string(attachment)}});
    }
    return write_compound_file(root);
}

}  // namespace quill::test
