/*
 * Ties a folder's UIDVALIDITY to the message ids built on it. A caller opens the folder first and
 * passes the returned validity to the id parser, which yields a bare UID for later commands.
 * Flagging for deletion needs the folder opened with read_only false.
 */
#include "mail/mail_imap_steps.hpp"

#include <algorithm>
#include <optional>

namespace quill::mail {
namespace {

namespace imap = platform::imap;

// An unsigned 32-bit decimal, optionally after one "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text:
        // 4294967295 passes, 4294967296 fails at its last digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<std::uint32_t> open_folder(imap::Session& session, std::string_view folder,
                                  bool read_only) {
    auto state = read_only ? session.examine(folder) : session.select(folder);
    if (!state) return fail("Der Mailordner konnte nicht geöffnet werden.");
    if (!state->uidvalidity) return fail("Der Server liefert keine gültige Ordnerkennung.");
    return *state->uidvalidity;
}

Result<std::uint32_t> parse_message_id(std::string_view id, std::uint32_t uidvalidity) {
    std::size_t colon = id.find(':');
    if (colon == std::string_view::npos) return fail("Ungültige Nachrichten-ID.");
    auto validity = parse_u32(id.substr(0, colon));
    // An unreadable validity counts as a changed folder too: with 7 open, "6:12" and "x:12" both
    // end here.
    if (!validity || *validity != uidvalidity)
        return fail("Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
    auto uid = parse_u32(id.substr(colon + 1));
    if (!uid || *uid == 0) return fail("Ungültige Nachrichten-ID.");
    return *uid;
}

bool has_draft_flag(const std::vector<imap::FetchData>& fetched, std::uint32_t uid) {
    return std::any_of(fetched.begin(), fetched.end(), [uid](const imap::FetchData& f) {
        // The UID must match because a server may add unsolicited answers about other messages.
        return f.uid && *f.uid == uid && f.has_flag("\\Draft");
    });
}

Result<void> mark_deleted(imap::Session& session, std::string_view uid_set) {
    // This only sets the flag; the message stays until an expunge.
    return session.uid_store(uid_set, "+FLAGS.SILENT", "(\\Deleted)");
}

}  // namespace quill::mail
