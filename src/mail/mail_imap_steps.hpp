// The IMAP steps that sending, drafts and the mail operations share: opening a folder, message
// ids of the interface, the draft check and removal. The connection, the folder list and the Sent copy are in mail.hpp.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/imap/session.hpp"
#include "platform/result.hpp"

namespace quill::mail {

// Opens the folder (EXAMINE when read-only, else SELECT) and gives its UIDVALIDITY.
Result<std::uint32_t> open_folder(platform::imap::Session& session, std::string_view folder,
                                  bool read_only);

// "<uidvalidity>:<uid>" against the open folder's UIDVALIDITY.
Result<std::uint32_t> parse_message_id(std::string_view id, std::uint32_t uidvalidity);

// Whether the FETCH answer holds that UID with \Draft among its flags.
bool has_draft_flag(const std::vector<platform::imap::FetchData>& fetched, std::uint32_t uid);

// UID STORE <set> +FLAGS.SILENT (\Deleted) in the selected folder.
Result<void> mark_deleted(platform::imap::Session& session, std::string_view uid_set);

}  // namespace quill::mail
