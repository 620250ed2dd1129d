// The IMAP steps that sending, drafts and the account test take on an account: the checked
// connection, the folders with their roles, message ids of the interface, the draft check and
// removal, and the copy of a sent message in the Sent folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/imap/session.hpp"
#include "platform/result.hpp"
#include "records.hpp"

namespace quill::mail {

// The account's rules first (their sentence unchanged, nothing sent), then TLS from the first byte
// and LOGIN, or XOAUTH2 when the account carries Microsoft tokens.
Result<platform::imap::Session> connect_imap(const records::AccountConfig& account,
                                             const platform::imap::ConnectSeams& seams = {});

// "inbox", "sent", "drafts", "trash", "archive", "junk" or "folder", from the full mailbox name and
// the text of its LIST attributes.
std::string folder_role(std::string_view name, std::string_view attributes);

// Sort key of the folder list: inbox, sent, drafts, archive, other, trash, junk.
int folder_rank(std::string_view role);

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

// The copy of a delivered message in the Sent folder (\Seen), in a session of its own; nothing
// when the payload's storeSentCopy is false.
Result<void> store_sent_copy(const nlohmann::json& payload, const records::AccountConfig& account,
                             std::string_view message,
                             const platform::imap::ConnectSeams& seams = {});

}  // namespace quill::mail
