// Invitation mail for tests: iCalendar texts, MIME entities and messages written out as mail
// programs write them, and the Outlook containers (winmail.dat, .msg) of a meeting request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

// One VEVENT with UID, DTSTART (2024-03-18 10:00 in Berlin) and SUMMARY, then `extra` lines.
std::string ics_event(std::string_view uid, std::string_view summary, std::string_view extra = "");
// One VCALENDAR (VERSION 2.0) around the events; no METHOD line when `method` is empty.
std::string ics_calendar(std::string_view method, std::string_view events);

// Base64 in lines of 76 characters, each ended by CR LF.
std::string base64_lines(std::string_view bytes);

// A MIME entity: its header lines (without line ends), a blank line and the body.
std::string mime_entity(const std::vector<std::string>& headers, std::string_view body);
// A multipart entity of that subtype around the entities; `extra` header lines are added.
std::string mime_multipart(std::string_view subtype, std::string_view boundary,
                           const std::vector<std::string>& entities,
                           const std::vector<std::string>& extra = {});
// A whole message: From, To, Subject, Date, Message-ID and MIME-Version, then the entity.
std::string mail_message(std::string_view subject, std::string_view entity,
                         std::string_view message_id = "invite@example.test");

// TNEF attribute and MAPI names the fixtures use.
inline constexpr std::uint32_t kAttMessageClass = 0x00078008;
inline constexpr std::uint32_t kAttSubject = 0x00018004;
inline constexpr std::uint32_t kAttDateSent = 0x00038005;
inline constexpr std::uint32_t kAttMsgProps = 0x00069003;
inline constexpr std::uint32_t kAttAttachRendData = 0x00069002;
inline constexpr std::uint32_t kAttAttachTitle = 0x00018010;
inline constexpr std::uint32_t kAttAttachData = 0x0006800F;
inline constexpr std::uint32_t kAttAttachment = 0x00069005;

// 2024-05-01T08:00:00Z as a FILETIME, and its 8 bytes.
inline constexpr std::uint64_t kMay1Filetime = 133'590'240'000'000'000;
std::string filetime_bytes(std::uint64_t filetime);

// The attMsgProps list of a meeting request: subject, start, end at 09:00, location, the clean
// global object id 01 02 03 04.
std::string tnef_request_properties(std::string_view subject);

// winmail.dat of a meeting request: attMessageClass, attMsgProps, then one attachment per
// (name, content) pair.
std::string tnef_meeting_request(
    std::string_view subject,
    const std::vector<std::pair<std::string, std::string>>& attachments = {});

// An Outlook .msg meeting request ("Quartalsplanung", 2024-05-01 08:00 UTC) with one attachment
// of that name and content (none when the name is empty).
std::string msg_meeting_request(std::string_view attachment_name = "",
                                std::string_view attachment = "");

}  // namespace quill::test
