// Mail operations over one IMAP session: the dispatcher of the named operations (list, get,
// attachment, flags, move and the rest) with their payload rules, the folder's message list with
// search, paging and stored previews, and reading a whole message in pieces. Blocking; everything
// runs on the thread that owns the session. Listing and reading never change \Seen: lists open
// the folder with EXAMINE and message data is fetched with BODY.PEEK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail_send.hpp"
#include "platform/imap/session.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::mail {

namespace imap = platform::imap;

// Stored preview records of one folder by message id ("<validity>:<uid>"), for the UIDs asked.
// A source that fails answers an empty object.
using PreviewSource =
    std::function<nlohmann::json(std::uint32_t validity, std::span<const std::uint32_t> uids)>;

// The previews of the account's local mail store, for a listing of that payload's folder.
PreviewSource store_previews(const app::AppState& state, const nlohmann::json& payload);

// The stored previews of the page a refresh names by its loaded ids, looked up on a thread of
// their own from the moment this is made, so that the look-up runs while the session is opened.
// Looks up nothing for a payload that names no such page. Waits for the look-up when it goes.
class PageLookup {
  public:
    PageLookup(const nlohmann::json& payload, PreviewSource previews);
    PageLookup(const PageLookup&) = delete;
    PageLookup& operator=(const PageLookup&) = delete;

  private:
    friend Result<nlohmann::json> list_messages(imap::Session&, const nlohmann::json&,
                                                std::string_view, const PreviewSource&,
                                                PageLookup*);
    std::uint32_t validity_ = 0;
    std::vector<std::uint32_t> uids_;
    PreviewSource previews_;
    // Last, so that it is the first to go: its end waits for the thread that uses the above.
    std::future<nlohmann::json> found_;
};

// ---------------------------------------------------------------------------------------------
// The dispatcher

// The form the mail request handler runs for the interface: "list" reuses the previews of the
// account's local mail store, and those of `early` when a refresh's look-up has been started.
Result<nlohmann::json> mail_operation_cached(std::string_view operation, imap::Session& session,
                                             const nlohmann::json& payload,
                                             const records::AccountConfig& account,
                                             const app::AppState& state,
                                             PageLookup* early = nullptr);

// The form for the program's internal users; `previews` maps message ids to preview records
// (internal users pass an empty object, so every listed message is fetched).
Result<nlohmann::json> mail_operation(std::string_view operation, imap::Session& session,
                                      const nlohmann::json& payload,
                                      const records::AccountConfig& account,
                                      const nlohmann::json& previews);

// One operation in a session of its own, ended with LOGOUT. The answer of a "list" keeps its
// "_sync" member. "send" and "draft" go to send_message, which opens its own sessions and keeps
// its receipts in `mail_dir`, the account's mail folder (account_mail_dir). `seams` is for test
// code only.
Result<nlohmann::json> run_mail_operation(const records::AccountConfig& account,
                                          std::string_view operation, const nlohmann::json& payload,
                                          const std::filesystem::path& mail_dir,
                                          const MailSeams& seams = {});

// ---------------------------------------------------------------------------------------------
// Payload rules

// The member when it is a JSON string, else "Das Feld <name> fehlt.".
Result<std::string> require_field(const nlohmann::json& payload, std::string_view name);

// "<validity>:<uid>" against the UIDVALIDITY of the open folder: each part an unsigned 32-bit
// decimal with an optional "+", the UID not 0.
Result<std::uint32_t> parse_message_id(std::string_view id, std::uint32_t validity);

// parse_message_id over a JSON array in order; an element that is no string reads as "".
Result<std::vector<std::uint32_t>> parse_message_ids(const nlohmann::json& ids,
                                                     std::uint32_t validity);

// The message id of a UID in a folder of that UIDVALIDITY.
std::string message_id_text(std::uint32_t validity, std::uint32_t uid);

// ---------------------------------------------------------------------------------------------
// Helpers on the selected folder

// Whether the FETCH answer holds an item for that UID whose flags include \Draft.
bool has_draft_flag(const std::vector<imap::FetchData>& fetched, std::uint32_t uid);

// "UID STORE <set> +FLAGS.SILENT (\Deleted)".
Result<void> mark_deleted(imap::Session& session, std::string_view uid_set);

// "UID SEARCH UNDELETED": the UIDs of the folder without \Deleted, as the server gives them.
Result<std::vector<std::uint32_t>> search_undeleted(imap::Session& session);

// ---------------------------------------------------------------------------------------------
// The message list

inline constexpr std::size_t kPageSize = 100;
inline constexpr std::size_t kMaxPageSize = 1000;
inline constexpr std::size_t kMaxLoadedIds = 1000;
inline constexpr std::size_t kMaxQueryChars = 500;  // Unicode scalar values, after trimming
inline constexpr std::size_t kPreviewTextBytes = 4096;

// One page of the folder's list, newest first: "messages", "total", "next", "validity",
// "completeLoaded" and, for the store, "_sync" {"all", "stored", "selected"}, each a binary value
// of 32-bit little-endian UIDs. Opens the folder with EXAMINE. A refresh's stored previews come
// from `early` when given (made for the same payload), else from a look-up of its own.
Result<nlohmann::json> list_messages(imap::Session& session, const nlohmann::json& payload,
                                     std::string_view folder, const PreviewSource& previews,
                                     PageLookup* early = nullptr);

// ---------------------------------------------------------------------------------------------
// Reading a message (the folder selected)

inline constexpr std::uint64_t kMaxMessageBytes = 100'000'000;
inline constexpr std::uint64_t kPieceBytes = 1'000'000;

// The whole message by UID, in pieces of at most 1,000,000 bytes into one buffer reserved for
// the announced size; messages over 100,000,000 bytes are refused before any piece.
Result<std::string> fetch_message_bytes(imap::Session& session, std::uint32_t uid);

// "get": the full message record with the message's current \Seen and \Flagged.
Result<nlohmann::json> get_message(imap::Session& session, std::uint32_t uid, std::string_view id,
                                   std::string_view folder);

// "attachment": {"base64", "contentType"} of the attachment at the payload's "index".
Result<nlohmann::json> get_attachment(imap::Session& session, std::uint32_t uid,
                                      const nlohmann::json& payload);

}  // namespace quill::mail
