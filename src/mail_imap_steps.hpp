// The IMAP steps that sending, drafts and the account test take beyond the connection and the
// folder roles of mail.hpp: the folder entries, message ids of the interface, the draft check and
// removal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail.hpp"
#include "platform/imap/session.hpp"
#include "platform/result.hpp"
#include "records.hpp"

namespace quill::mail {

struct FolderEntry {
    std::string path;  // the mailbox name exactly as listed
    std::string type;  // the role
};

// LIST "" * as folders with roles, \Noselect left out, stably sorted by rank. LIST failing:
// "Ordner konnten nicht geladen werden.".
Result<std::vector<FolderEntry>> folder_entries(platform::imap::Session& session);

// "<uidvalidity>:<uid>" against the open folder's UIDVALIDITY.
Result<std::uint32_t> parse_message_id(std::string_view id, std::uint32_t uidvalidity);

// Whether the FETCH answer holds that UID with \Draft among its flags.
bool has_draft_flag(const std::vector<platform::imap::FetchData>& fetched, std::uint32_t uid);

// UID STORE <set> +FLAGS.SILENT (\Deleted) in the selected folder.
Result<void> mark_deleted(platform::imap::Session& session, std::string_view uid_set);

}  // namespace quill::mail
