// The invitation attachment reader: one decoded body that may hold calendar data (a MIME leaf,
// or an attachment inside a TNEF container or an Outlook item), recognised by type, file name
// and leading bytes and handed to the reader it needs. Never fails; problems become issues.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "invitations/invitations.hpp"

namespace quill::invitation_attachment {

inline constexpr std::size_t kMaxBodyBytes = 8'000'000;
inline constexpr std::size_t kMaxCalendarBytes = 2'000'000;
inline constexpr std::size_t kSniffBytes = 256;
inline constexpr unsigned kMaxTnefAttributes = 4097;

// Examines one body at the given depth: `name` and `type` (lower case) may be empty; `charset`
// and `method` are the Content-Type parameters when the body came from a MIME part.
void read_outlook_invitation(invitations::InvitationScan& scan, std::string_view bytes,
                             std::string_view name, std::string_view type,
                             const std::optional<std::string>& charset,
                             const std::optional<std::string>& method, std::string_view source,
                             unsigned depth);

}  // namespace quill::invitation_attachment
