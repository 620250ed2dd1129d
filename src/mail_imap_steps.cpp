/*
 * Covers the IMAP side of mail work: logging in with an account's password or token, giving listed
 * folders a role and an order, checking message ids and changing flags. connect_imap opens the
 * session, folder_entries lists through it and uses folder_role and folder_rank, and
 * store_sent_copy chains both to file a sent message. Failures raised here are finished German
 * sentences meant to be shown.
 */
#include "mail_imap_steps.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "mail_account_rules.hpp"

namespace quill::mail {
namespace {

namespace imap = platform::imap;

// Unicode lowering is needed because names such as "ENTWÜRFE" must match "entwürfe". The root
// locale keeps "INBOX" from gaining a dotless i on a Turkish system.
std::string lower(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// An unsigned 32-bit decimal, optionally after one "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // Only one sign is dropped: "+7" gives 7, while "++7" fails at the second plus and "+" alone
    // is empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot wrap however long the text is;
        // "4294967296" is refused at its last digit.
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<imap::Session> connect_imap(const records::AccountConfig& account,
                                   const imap::ConnectSeams& seams) {
    // The account's rules are checked before a connection is attempted.
    QUILL_TRY(validate_account_config(account));
    imap::LoginData login;
    login.host = account.imap_host;
    login.port = account.imap_port;
    login.username = account.username;
    // Stored tokens take precedence over a password. The access token is used as it stands, so a
    // caller must renew it beforehand.
    if (account.oauth)
        login.access_token = account.oauth->access_token;
    else
        login.password = account.password;
    return imap::connect(login, seams);
}

// Attributes match by substring, names only as a whole, and the first hit wins. Without a telling
// attribute "INBOX/Sent" is therefore a plain "folder", since the entire path is compared.
std::string folder_role(std::string_view name, std::string_view attributes) {
    std::string n = lower(name);
    std::string a = lower(attributes);
    if (n == "inbox") return "inbox";
    if (contains(a, "sent") || n == "sent" || n == "gesendet" || n == "sent messages")
        return "sent";
    if (contains(a, "draft") || n == "drafts" || n == "entwürfe") return "drafts";
    if (contains(a, "trash") || n == "trash" || n == "deleted items" || n == "papierkorb")
        return "trash";
    if (contains(a, "archive") || n == "archive" || n == "archives" || n == "archiv")
        return "archive";
    if (contains(a, "junk") || n == "junk" || n == "spam") return "junk";
    return "folder";
}

int folder_rank(std::string_view role) {
    if (role == "inbox") return 0;
    if (role == "sent") return 1;
    if (role == "drafts") return 2;
    if (role == "archive") return 3;
    if (role == "trash") return 5;
    if (role == "junk") return 6;
    // Plain folders rank between archive and trash, which leaves trash and junk at the end.
    return 4;
}

Result<std::vector<FolderEntry>> folder_entries(imap::Session& session) {
    auto listed = session.list("", "*");
    if (!listed) return fail("Ordner konnten nicht geladen werden.");
    std::vector<FolderEntry> out;
    for (const auto& entry : *listed) {
        std::string attributes = entry.attribute_text();
        if (contains(lower(attributes), "noselect")) continue;
        out.push_back({entry.name, folder_role(entry.name, attributes)});
    }
    // Stability keeps the server's order among folders of equal rank.
    std::stable_sort(out.begin(), out.end(), [](const FolderEntry& x, const FolderEntry& y) {
        return folder_rank(x.type) < folder_rank(y.type);
    });
    return out;
}

// A UID means something only under its UIDVALIDITY. With 17 open, "17:42" gives 42, while "16:42"
// asks the user to refresh the list.
Result<std::uint32_t> parse_message_id(std::string_view id, std::uint32_t uidvalidity) {
    std::size_t colon = id.find(':');
    if (colon == std::string_view::npos) return fail("Ungültige Nachrichten-ID.");
    auto validity = parse_u32(id.substr(0, colon));
    if (!validity || *validity != uidvalidity)
        return fail("Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
    auto uid = parse_u32(id.substr(colon + 1));
    if (!uid || *uid == 0) return fail("Ungültige Nachrichten-ID.");
    return *uid;
}

// The UID is compared because a FETCH answer may also carry other messages.
bool has_draft_flag(const std::vector<imap::FetchData>& fetched, std::uint32_t uid) {
    return std::any_of(fetched.begin(), fetched.end(), [uid](const imap::FetchData& f) {
        return f.uid && *f.uid == uid && f.has_flag("\\Draft");
    });
}

Result<void> mark_deleted(imap::Session& session, std::string_view uid_set) {
    return session.uid_store(uid_set, "+FLAGS.SILENT", "(\\Deleted)");
}

Result<void> store_sent_copy(const nlohmann::json& payload, const records::AccountConfig& account,
                             std::string_view message, const imap::ConnectSeams& seams) {
    if (payload.is_object()) {
        auto it = payload.find("storeSentCopy");
        // Only an explicit false skips the copy, and that counts as success; a missing or
        // non-boolean value still stores it.
        if (it != payload.end() && it->is_boolean() && !it->get<bool>()) return {};
    }
    imap::Session session = QUILL_TRY(connect_imap(account, seams));
    auto folders = QUILL_TRY(folder_entries(session));
    auto sent = std::find_if(folders.begin(), folders.end(),
                             [](const FolderEntry& f) { return f.type == "sent"; });
    if (sent == folders.end()) return fail("Kein Gesendet-Ordner.");
    // Stored as \Seen so that the user's own message does not appear unread. The logout result is
    // ignored, as the append alone decides the outcome.
    auto appended = session.append(sent->path, "(\\Seen)", message);
    (void)session.logout();
    if (!appended) return fail("Kopie fehlgeschlagen.");
    return {};
}

}  // namespace quill::mail
