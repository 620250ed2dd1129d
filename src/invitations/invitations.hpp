// Calendar invitations found in mail: the scan that the message reader runs on every opened
// message.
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

inline constexpr unsigned kMaxDepth = 8;
inline constexpr std::uint64_t kMaxVisits = 256;
inline constexpr std::uint64_t kMaxBudget = 32'000'000;
inline constexpr std::size_t kMaxIssues = 20;

// Walks a part and its subparts for calendar data and records what it finds in the scan;
// never fails. `label` is the source label of the part's parent ("Mailinhalt" for the whole
// message). A container beyond the nesting, visit or byte limits is not entered and becomes an
// issue. Recognising calendar bodies (iCalendar, TNEF, Outlook items) belongs to the invitation
// reader; until that exists, leaves are passed over and no items are reported.
void scan_invitation_parts(InvitationScan& scan, GMimeObject* part, std::string_view label,
                           unsigned depth);

// Adds one issue unless the list is full or already holds the same one.
void add_invitation_issue(InvitationScan& scan, std::string_view source, std::string_view format,
                          std::string_view message);

}  // namespace quill::invitations
