#include "mail/mail.hpp"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "mail/mail_account_rules.hpp"
#include "platform/text/charset.hpp"

namespace quill::mail {

namespace {

using platform::text::lower_case;

namespace sentence {
constexpr const char* folders = "Ordner konnten nicht geladen werden.";
constexpr const char* unseen = "Ungelesene Mails konnten nicht gezählt werden.";
constexpr const char* no_unseen = "Der Server hat keinen Ungelesen-Stand geliefert.";
constexpr const char* unseen_since =
    "Ungelesene Mails im gewählten Zeitraum konnten nicht gezählt werden.";
constexpr const char* badge_period = "Ungültiger Zeitraum für die Android-Anzeige.";
constexpr const char* inbox = "Posteingang konnte nicht geprüft werden.";
constexpr const char* no_validity = "Posteingang hat keine gültige UIDVALIDITY.";
constexpr const char* no_uidnext = "Posteingang hat keine gültige UIDNEXT.";
constexpr const char* new_mail = "Neue Mails konnten nicht geprüft werden.";
constexpr const char* no_sent = "Kein Gesendet-Ordner.";
constexpr const char* copy = "Kopie fehlgeschlagen.";
}  // namespace sentence

constexpr std::uint32_t max_count = std::numeric_limits<std::uint32_t>::max();

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::uint32_t capped(std::uint64_t n) {
    return n > max_count ? max_count : static_cast<std::uint32_t>(n);
}

// The last hierarchy level of a mailbox name; without a delimiter from the server, "/" counts.
std::string_view leaf_of(std::string_view name, const std::optional<std::string>& delimiter) {
    std::string_view d = delimiter && !delimiter->empty() ? std::string_view(*delimiter) : "/";
    std::size_t at = name.rfind(d);
    if (at == std::string_view::npos) return name;
    return name.substr(at + d.size());
}

std::vector<std::string_view> levels_of(std::string_view name,
                                        const std::optional<std::string>& delimiter) {
    std::string_view d = delimiter && !delimiter->empty() ? std::string_view(*delimiter) : "/";
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        std::size_t at = name.find(d, start);
        if (at == std::string_view::npos) {
            out.push_back(name.substr(start));
            return out;
        }
        out.push_back(name.substr(start, at - start));
        start = at + d.size();
    }
}

int entry_rank(const nlohmann::json& entry) {
    auto it = entry.find("type");
    if (it == entry.end() || !it->is_string()) return 4;
    return folder_rank(it->get_ref<const std::string&>());
}

cctz::civil_day civil(const LocalDate& date) {
    return cctz::civil_day(date.year, date.month, date.day);
}

}  // namespace

Result<imap::Session> connect_imap(const records::AccountConfig& account,
                                   const imap::ConnectSeams& seams) {
    QUILL_TRY(validate_account_config(account));
    imap::LoginData login;
    login.host = account.imap_host;
    login.port = account.imap_port;
    login.username = account.username;
    // A Microsoft account never sends LOGIN, whatever password is stored with it.
    if (account.oauth)
        login.access_token = account.oauth->access_token;
    else
        login.password = account.password;
    return imap::connect(login, seams);
}

namespace {

struct RoleRule {
    const char* role;
    std::string_view attribute;             // a part of the lower-cased attribute text
    std::array<std::string_view, 4> names;  // lower-cased names; empty ones match nothing
};

// In order. Servers list "Entwürfe" in modified UTF-7 unless told otherwise; both spellings count.
constexpr std::array<RoleRule, 5> role_rules = {{
    {"sent", "sent", {"sent", "gesendet", "sent messages"}},
    {"drafts", "draft", {"drafts", "entwürfe", "entw&apw-rfe"}},
    {"trash", "trash", {"trash", "deleted items", "papierkorb"}},
    {"archive", "archive", {"archive", "archives", "archiv"}},
    {"junk", "junk", {"junk", "spam"}},
}};

bool named(const RoleRule& rule, std::string_view lower_name) {
    return !lower_name.empty() &&
           std::find(rule.names.begin(), rule.names.end(), lower_name) != rule.names.end();
}

}  // namespace

std::string folder_role(std::string_view name, std::string_view attributes,
                        const std::optional<std::string>& delimiter,
                        std::string_view personal_prefix) {
    std::string n = lower_case(name);
    std::string a = lower_case(attributes);
    if (n == "inbox") return "inbox";
    for (const auto& rule : role_rules)
        if (contains(a, rule.attribute) || named(rule, n)) return rule.role;

    // "INBOX.Sent" of a server that keeps every folder below INBOX. Only the real INBOX is the
    // inbox, so a last level called "Inbox" stays an ordinary folder.
    std::string_view rest = name;
    if (!personal_prefix.empty() && rest.size() > personal_prefix.size() &&
        rest.starts_with(personal_prefix))
        rest.remove_prefix(personal_prefix.size());
    if (delimiter && !delimiter->empty()) rest = leaf_of(rest, delimiter);
    if (rest.size() != name.size()) {
        std::string leaf = lower_case(rest);
        for (const auto& rule : role_rules)
            if (named(rule, leaf)) return rule.role;
    }
    return "folder";
}

int folder_rank(std::string_view role) {
    if (role == "inbox") return 0;
    if (role == "sent") return 1;
    if (role == "drafts") return 2;
    if (role == "archive") return 3;
    if (role == "trash") return 5;
    if (role == "junk") return 6;
    return 4;
}

LocalDate local_today() {
    auto now = cctz::convert(std::chrono::system_clock::now(), cctz::local_time_zone());
    cctz::civil_day day(now);
    return LocalDate{static_cast<int>(day.year()), day.month(), day.day()};
}

std::string imap_date(const LocalDate& date) {
    static constexpr std::array<const char*, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    cctz::civil_day day = civil(date);  // normalised
    char text[32];
    std::snprintf(text, sizeof text, "%02d-%s-%04d", day.day(), months[day.month() - 1],
                  static_cast<int>(day.year()));
    return text;
}

std::uint64_t badge_days_of(const nlohmann::json& payload) {
    if (!payload.is_object()) return 0;
    auto it = payload.find("badgeDays");
    if (it == payload.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return 0;
}

Result<std::uint32_t> status_unseen(imap::Session& session, std::string_view mailbox) {
    session.discard_unsolicited();
    // Values with CR, LF or NUL are refused by the command itself; 8-bit names go as literals.
    auto entries = session.status(mailbox, "(UNSEEN)");
    if (!entries) return fail(sentence::unseen);
    bool inbox = imap::equal_ignoring_ascii_case(mailbox, "INBOX");
    for (const auto& e : *entries) {
        bool same =
            e.mailbox == mailbox || (inbox && imap::equal_ignoring_ascii_case(e.mailbox, "INBOX"));
        if (!same) continue;
        auto it = e.items.find("UNSEEN");
        if (it != e.items.end()) return capped(it->second);
    }
    return fail(sentence::no_unseen);
}

Result<std::uint32_t> count_unseen_since(imap::Session& session, std::uint64_t days,
                                         const LocalDate& today) {
    if (days == 0) return status_unseen(session, "INBOX");
    if (days != 1 && days != 3 && days != 7 && days != 14 && days != 30)
        return fail(sentence::badge_period);
    cctz::civil_day start = civil(today) - static_cast<int>(days - 1);
    LocalDate since{static_cast<int>(start.year()), start.month(), start.day()};
    imap::SearchCriteria criteria;
    criteria.key("UNSEEN").key("UNDELETED").key("SINCE").key(imap_date(since));
    auto uids = session.uid_search(criteria);
    if (!uids) return fail(sentence::unseen_since);
    return capped(uids->size());
}

Result<nlohmann::json> list_folders(imap::Session& session, std::uint64_t badge_days) {
    return list_folders(session, badge_days, local_today());
}

Result<nlohmann::json> list_folders(imap::Session& session, std::uint64_t badge_days,
                                    const LocalDate& today) {
    auto listed = session.list("", "*");
    if (!listed) return fail(sentence::folders);
    std::vector<nlohmann::json> entries;
    std::optional<std::string> personal_prefix;
    for (const auto& mailbox : *listed) {
        std::string attributes = mailbox.attribute_text();
        if (contains(lower_case(attributes), "noselect")) continue;
        nlohmann::json entry = nlohmann::json::object();
        entry["path"] = mailbox.name;
        entry["name"] = std::string(leaf_of(mailbox.name, mailbox.delimiter));
        std::string role = folder_role(mailbox.name, attributes, mailbox.delimiter);
        if (role == "folder") {
            // Asked once, for the first folder that has no role by its own name.
            if (!personal_prefix) {
                auto asked = session.personal_namespace();
                personal_prefix = asked && *asked ? **asked : std::string();
            }
            if (!personal_prefix->empty())
                role = folder_role(mailbox.name, attributes, mailbox.delimiter, *personal_prefix);
        }
        entry["type"] = role;
        // One STATUS per folder; a folder whose count fails still belongs to the list.
        auto unread = status_unseen(session, mailbox.name);
        entry["unread"] = unread ? *unread : 0u;
        entry["unreadKnown"] = unread.ok();
        entries.push_back(std::move(entry));
    }

    auto inbox = std::find_if(entries.begin(), entries.end(),
                              [](const nlohmann::json& e) { return e["type"] == "inbox"; });
    if (inbox != entries.end()) {
        std::optional<std::uint32_t> badge;
        if (badge_days == 0) {
            if ((*inbox)["unreadKnown"].get<bool>())
                badge = (*inbox)["unread"].get<std::uint32_t>();
        } else if (session.examine("INBOX")) {
            auto counted = count_unseen_since(session, badge_days, today);
            if (counted) badge = *counted;
        }
        (*inbox)["badgeUnread"] = badge ? nlohmann::json(*badge) : nlohmann::json();
        (*inbox)["badgeKnown"] = badge.has_value();
    }

    std::stable_sort(entries.begin(), entries.end(),
                     [](const nlohmann::json& x, const nlohmann::json& y) {
                         return entry_rank(x) < entry_rank(y);
                     });
    nlohmann::json out = nlohmann::json::array();
    for (auto& e : entries) out.push_back(std::move(e));
    return out;
}

Result<InboxState> read_inbox_state(imap::Session& session, std::string_view folder,
                                    const std::optional<records::Cursor>& cursor, std::size_t limit,
                                    bool count_unread, std::uint64_t badge_days) {
    return read_inbox_state(session, folder, cursor, limit, count_unread, badge_days,
                            local_today());
}

Result<InboxState> read_inbox_state(imap::Session& session, std::string_view folder,
                                    const std::optional<records::Cursor>& cursor, std::size_t limit,
                                    bool count_unread, std::uint64_t badge_days,
                                    const LocalDate& today) {
    auto examined = session.examine(folder);
    if (!examined) return fail(sentence::inbox);
    if (!examined->uidvalidity) return fail(sentence::no_validity);
    if (!examined->uidnext) return fail(sentence::no_uidnext);
    InboxState state;
    state.validity = *examined->uidvalidity;
    state.last_uid = *examined->uidnext == 0 ? 0 : *examined->uidnext - 1;
    state.reset = !cursor || cursor->validity != state.validity;

    if (count_unread) {
        state.unread = QUILL_TRY(count_unseen_since(session, badge_days, today));
        state.count_known = true;
    }
    if (state.reset || state.last_uid <= cursor->uid) return state;

    // cursor->uid is below last_uid here, so the start of the range cannot overflow.
    imap::SearchCriteria criteria;
    criteria.key("UID").key(std::to_string(cursor->uid + 1) + ":*").key("UNDELETED");
    if (count_unread) criteria.key("UNSEEN");
    auto uids = session.uid_search(criteria);
    if (!uids) return fail(sentence::new_mail);
    // "n:*" also matches the highest UID when it lies below n.
    for (std::uint32_t uid : *uids)
        if (uid > cursor->uid) state.ids.push_back(uid);
    std::sort(state.ids.begin(), state.ids.end());
    state.ids.erase(std::unique(state.ids.begin(), state.ids.end()), state.ids.end());
    if (state.ids.size() > limit) state.ids.resize(limit);
    return state;
}

Result<InboxState> open_inbox_state(const records::AccountConfig& account, std::string_view folder,
                                    const std::optional<records::Cursor>& cursor,
                                    const imap::ConnectSeams& seams) {
    imap::Session session = QUILL_TRY(connect_imap(account, seams));
    auto state = read_inbox_state(session, folder, cursor, 2, false, 0);
    (void)session.logout();
    return state;
}

Result<InboxState> read_inbox_unread_status(const records::AccountConfig& account,
                                            const std::optional<records::Cursor>& cursor,
                                            const imap::ConnectSeams& seams) {
    return open_inbox_state(account, "INBOX", cursor, seams);
}

Result<void> store_sent_copy(const nlohmann::json& payload, const records::AccountConfig& account,
                             std::string_view message, const imap::ConnectSeams& seams) {
    if (payload.is_object()) {
        auto it = payload.find("storeSentCopy");
        if (it != payload.end() && it->is_boolean() && !it->get<bool>()) return {};
    }
    imap::Session session = QUILL_TRY(connect_imap(account, seams));
    auto folders = QUILL_TRY(list_folders(session, badge_days_of(payload)));
    const nlohmann::json* sent = nullptr;
    for (const auto& f : folders) {
        if (f["type"] == "sent") {
            sent = &f;
            break;
        }
    }
    if (!sent || !(*sent)["path"].is_string()) return fail(sentence::no_sent);
    auto appended =
        session.append((*sent)["path"].get_ref<const std::string&>(), "(\\Seen)", message);
    (void)session.logout();
    if (!appended) return fail(sentence::copy);
    return {};
}

std::vector<ContactFolder> collect_folder_names(const std::vector<imap::ListEntry>& entries) {
    static constexpr std::array<std::string_view, 8> skipped_levels = {
        "junk email",       "junk e-mail",        "junk-e-mail",  "deleteditems",
        "deleted messages", "gelöschte elemente", "entw&apw-rfe", "gel&apy-schte elemente"};
    auto skipped_role = [](std::string_view role) {
        return role == "junk" || role == "drafts" || role == "trash";
    };
    std::vector<ContactFolder> out;
    for (const auto& entry : entries) {
        std::string attributes = lower_case(entry.attribute_text());
        if (contains(attributes, "noselect")) continue;
        std::string_view leaf = leaf_of(entry.name, entry.delimiter);
        std::string role = folder_role(leaf, attributes);
        if (skipped_role(role)) continue;
        bool below_skipped = false;
        for (std::string_view level : levels_of(entry.name, entry.delimiter)) {
            std::string l = lower_case(level);
            if (skipped_role(folder_role(l, "")) ||
                std::find(skipped_levels.begin(), skipped_levels.end(), l) !=
                    skipped_levels.end()) {
                below_skipped = true;
                break;
            }
        }
        if (below_skipped) continue;
        std::string leaf_lower = lower_case(leaf);
        ContactFolder folder;
        folder.path = entry.name;
        folder.sent_flag = role == "sent" || leaf_lower == "sent mail" ||
                           leaf_lower == "gesendete elemente" || leaf_lower == "sent items";
        if (imap::equal_ignoring_ascii_case(entry.name, "INBOX"))
            folder.kind = ContactFolder::inbox;
        else if (folder.sent_flag)
            folder.kind = ContactFolder::sent;
        else if (role == "archive")
            folder.kind = ContactFolder::archive;
        else
            folder.kind = ContactFolder::other;
        out.push_back(std::move(folder));
    }
    return out;
}

}  // namespace quill::mail
