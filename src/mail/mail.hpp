// Mail access over IMAP: the checked connection of an account, the folder list with roles, order,
// unread counts and the inbox badge, the inbox state that finds new mail, the copy of a sent
// message in the Sent folder, and the choice of folders the contact search reads. Blocking; each
// function runs on the thread that owns the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imap/session.hpp"
#include "platform/result.hpp"
#include "profile/records.hpp"

namespace quill::mail {

namespace imap = platform::imap;

// The account's rules first (their sentence unchanged, nothing sent), then TLS from the first byte
// and LOGIN, or XOAUTH2 with the stored access token when the account carries Microsoft tokens.
// `seams` is for test code only.
Result<imap::Session> connect_imap(const records::AccountConfig& account,
                                   const imap::ConnectSeams& seams = {});

// "inbox", "sent", "drafts", "trash", "archive", "junk" or "folder", from the full mailbox name and
// the text of its LIST attributes; when neither gives a role, from the name's last level after
// the server's delimiter (and after the personal namespace prefix, when one is given).
std::string folder_role(std::string_view name, std::string_view attributes,
                        const std::optional<std::string>& delimiter = std::nullopt,
                        std::string_view personal_prefix = {});

// Sort key of the folder list: inbox 0, sent 1, drafts 2, archive 3, other 4, trash 5, junk 6.
int folder_rank(std::string_view role);

// A calendar date of the local time zone.
struct LocalDate {
    int year = 1970;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
};
LocalDate local_today();
// IMAP's date form for SEARCH: "07-Mar-2025".
std::string imap_date(const LocalDate& date);

// The badge period of a payload: its `badgeDays` when that is an integer of 0 or more, else 0.
std::uint64_t badge_days_of(const nlohmann::json& payload);

// The folder entries of LIST "" * (see the interface's folder tree): path, name, type, unread,
// unreadKnown, and on the first inbox badgeUnread/badgeKnown; \Noselect mailboxes left out;
// stably sorted by rank. Only a failing LIST fails: "Ordner konnten nicht geladen werden.".
Result<nlohmann::json> list_folders(imap::Session& session, std::uint64_t badge_days);
Result<nlohmann::json> list_folders(imap::Session& session, std::uint64_t badge_days,
                                    const LocalDate& today);

// The UNSEEN count of one mailbox from STATUS.
Result<std::uint32_t> status_unseen(imap::Session& session, std::string_view mailbox);

// Unseen, undeleted messages of the selected folder since today minus (days - 1) for days 1, 3,
// 7, 14 and 30; for 0 the STATUS count of INBOX.
Result<std::uint32_t> count_unseen_since(imap::Session& session, std::uint64_t days,
                                         const LocalDate& today);

struct InboxState {
    std::vector<std::uint32_t> ids;  // new UIDs since the cursor, ascending, at most the limit
    bool count_known = false;
    std::uint32_t unread = 0;  // meaningful only when count_known
    std::uint32_t validity = 0;
    std::uint32_t last_uid = 0;  // UIDNEXT - 1
    bool reset = false;          // no cursor, or one of another UIDVALIDITY; ids are then empty
};

inline constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

// Examines the folder and reports what is new since the cursor; stores nothing.
Result<InboxState> read_inbox_state(imap::Session& session, std::string_view folder,
                                    const std::optional<records::Cursor>& cursor, std::size_t limit,
                                    bool count_unread, std::uint64_t badge_days);
Result<InboxState> read_inbox_state(imap::Session& session, std::string_view folder,
                                    const std::optional<records::Cursor>& cursor, std::size_t limit,
                                    bool count_unread, std::uint64_t badge_days,
                                    const LocalDate& today);

// In a session of their own: the state of INBOX, or of the given folder, with limit 2 and no
// counting. For the mail intake of the knowledge-base client.
Result<InboxState> read_inbox_unread_status(const records::AccountConfig& account,
                                            const std::optional<records::Cursor>& cursor,
                                            const imap::ConnectSeams& seams = {});
Result<InboxState> open_inbox_state(const records::AccountConfig& account, std::string_view folder,
                                    const std::optional<records::Cursor>& cursor,
                                    const imap::ConnectSeams& seams = {});

// The copy of a delivered message in the first Sent folder, flagged \Seen, in a session of its
// own; nothing at all when the payload's storeSentCopy is false.
Result<void> store_sent_copy(const nlohmann::json& payload, const records::AccountConfig& account,
                             std::string_view message, const imap::ConnectSeams& seams = {});

// A folder the contact search may read.
struct ContactFolder {
    enum Kind { inbox = 0, sent = 1, archive = 2, other = 3 };
    std::string path;
    Kind kind = other;
    bool sent_flag = false;
};

// The folders of one LIST reply worth reading for contacts, in the server's order: no \Noselect,
// junk, drafts or trash folder, nor one below such a folder.
std::vector<ContactFolder> collect_folder_names(const std::vector<imap::ListEntry>& entries);

}  // namespace quill::mail
