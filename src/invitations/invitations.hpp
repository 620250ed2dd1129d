// Calendar invitations found in mail: the scan that the message reader runs on every opened
// message, and the one result it fills.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

typedef struct _GMimeObject GMimeObject;

namespace quill::invitations {

// The state of one message's scan, created empty by the caller.
struct InvitationScan {
    nlohmann::json items = nlohmann::json::array();   // invitation items in order found
    nlohmann::json issues = nlohmann::json::array();  // {"source", "format", "message"}
    std::uint64_t budget = 0;                         // body bytes examined; saturates
    std::uint64_t visits = 0;                         // containers entered plus bodies examined
};

// What one message may cost the scan; the attachment reader shares them.
inline constexpr unsigned kMaxDepth = 8;
inline constexpr std::uint64_t kMaxVisits = 256;
inline constexpr std::uint64_t kMaxBudget = 32'000'000;
inline constexpr std::uint64_t kMaxPartBytes = 16'000'000;  // raw, per MIME part
inline constexpr std::size_t kMaxItems = 100;
inline constexpr std::size_t kMaxIssues = 20;

// The issue of a container or body met at a limit.
inline constexpr std::string_view kLimitedSentence =
    "Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum "
    "Speichern verfügbar.";

// Walks a part and its subparts depth first for calendar data and records what it finds in the
// scan; never fails. `label` is the source label of the part's parent ("Mailinhalt" for the
// whole message); a part with a file name extends it by " › " and the name. Containers beyond
// the nesting, visit or byte limits are not entered; leaves that may hold calendar data go to
// the attachment reader with their decoded bodies.
void scan_invitation_parts(InvitationScan& scan, GMimeObject* part, std::string_view label,
                           unsigned depth);

// Adds one item (an object without "source" and "format") under that source and format label,
// unless an item equal to it apart from those two is already listed; beyond 100 items an issue
// instead.
void preview_invitations(InvitationScan& scan, nlohmann::json item, std::string_view source,
                         std::string_view format);

// Adds one issue unless the list is full or already holds the same one.
void add_invitation_issue(InvitationScan& scan, std::string_view source, std::string_view format,
                          std::string_view message);

// What a part may be by its lower-case MIME type (no parameters) and its file name (possibly
// empty): calendar data, a TNEF container, an Outlook item.
bool is_calendar_part(std::string_view type, std::string_view name);
bool is_tnef_part(std::string_view type, std::string_view name);
bool is_msg_part(std::string_view type, std::string_view name);

}  // namespace quill::invitations
