// The mail steps of a pass: each account's INBOX on a connection of its own (never under
// mail_lock, so the window's mail requests go on meanwhile), the team mailboxes through the
// account server, and at most one detached INBOX refresh per mail store.
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "background/background_pass_steps.hpp"
#include "background/idle_supervisor.hpp"
#include "mail/mail.hpp"
#include "platform/text/charset.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "store/mail_store.hpp"

namespace quill::background_pass {

namespace detail {

namespace {

// Only UIDs above the stored one count: an open range "n:*" also matches the highest message
// when that lies below n. The first check and a new UIDVALIDITY count nothing.
std::uint64_t count_new(const std::optional<records::Cursor>& cursor,
                        const mail::InboxState& inbox) {
    if (!cursor || cursor->validity != inbox.validity || inbox.ids.empty()) return 0;
    return static_cast<std::uint64_t>(std::count_if(
        inbox.ids.begin(), inbox.ids.end(), [&](std::uint32_t uid) { return uid > cursor->uid; }));
}

// A refresh is wanted only while the store is unlocked and already has its mail-cache key: the
// background never creates one.
bool refresh_wanted(const AppState& account_state) {
    auto guard = account_state.store->lock();
    return guard && **guard && !(**guard)->data.mail_cache_key.empty();
}

// Puts the key into the set; true when it was not there. An unusable set starts nothing.
bool enter_refresh(RefreshSet& refreshes, const std::string& key) {
    auto guard = refreshes.lock();
    return guard && (*guard)->insert(key).second;
}

void leave_refresh(RefreshSet& refreshes, const std::string& key) {
    if (auto guard = refreshes.lock()) (*guard)->erase(key);
}

void start_refresh(const Pass& pass, const AppState& account_state) {
    if (!refresh_wanted(account_state)) return;
    auto account = app_store::require_unlocked_store(account_state);
    if (!account) return;
    RefreshSet& refreshes =
        pass.seams.refreshes ? *pass.seams.refreshes : running_inbox_refreshes();
    std::string key = platform::text::valid_utf8(account_state.data_dir.string()) + ":" +
                      mail_store::mail_cache_id(*account);
    if (!enter_refresh(refreshes, key)) return;
    auto body = [state = account_state, key, mail_request = pass.hooks.mail_request,
                 &refreshes]() mutable {
        refresh_inbox_list(std::move(state), std::move(key), mail_request, refreshes);
    };
    bool started = false;
    try {
        started = pass.seams.start_thread(std::move(body));
    } catch (...) {
    }
    // A thread that never ran must not keep its store out of every later refresh.
    if (!started) leave_refresh(refreshes, key);
}

void check_account(Pass& pass, const AppState& account_state) {
    if (pass.hooks.customer_mail_export) (void)pass.hooks.customer_mail_export(account_state);
    auto account = outlook_auth::refresh_outlook_token(account_state, pass.seams.outlook);
    if (!account) return;
    const std::string id = app_store::account_id_for_email(account->email);
    std::optional<records::Cursor> cursor;
    if (auto it = pass.stored.cursors.find(id); it != pass.stored.cursors.end())
        cursor = it->second;

    auto session = mail::connect_imap(*account, pass.seams.imap);
    if (!session) return;
    auto inbox =
        mail::read_inbox_state(*session, "INBOX", cursor, mail::no_limit, true, pass.badge_days);
    (void)session->logout();
    if (!inbox) return;

    if (const std::uint64_t count = count_new(cursor, *inbox); count != 0) {
        start_refresh(pass, account_state);
        pass.notices.push_back(notice(new_mail_title, count_body(count)));
    }
    // Every successful check moves on to UIDNEXT - 1, so mail read elsewhere meanwhile is
    // never announced later.
    pass.stored.cursors[id] = records::Cursor{inbox->validity, inbox->last_uid};
}

// A "count" that is no non-negative integer counts nothing.
std::uint64_t team_count(const Json& answer) {
    if (!answer.is_object()) return 0;
    auto it = answer.find("count");
    if (it == answer.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::optional<records::Cursor> team_cursor(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find("cursor");
    if (it == answer.end() || !it->is_object()) return std::nullopt;
    auto cursor = codec::read_value<records::Cursor>(*it);
    if (!cursor) return std::nullopt;
    return *cursor;
}

}  // namespace

void check_accounts(Pass& pass) {
    for (const AppState& account_state : idle_supervisor::snapshot_accounts(pass.state))
        check_account(pass, account_state);
}

void check_team_mailboxes(Pass& pass) {
    const auto& request = pass.hooks.cloud_team_request;
    if (!request) return;
    auto list = request(pass.state, Json{{"operation", "list"}});
    if (!list || !list->is_array()) return;
    for (const Json& mailbox : *list) {
        if (!mailbox.is_object()) continue;
        auto id_member = mailbox.find("id");
        if (id_member == mailbox.end() || !id_member->is_string()) continue;
        const std::string id = id_member->get<std::string>();
        auto stored = pass.stored.cursors.find(id);
        Json payload{{"operation", "notifications"},
                     {"id", id},
                     {"cursor", stored == pass.stored.cursors.end()
                                    ? Json(nullptr)
                                    : Json{{"validity", stored->second.validity},
                                           {"uid", stored->second.uid}}},
                     {"badgeDays", pass.badge_days}};
        auto answer = request(pass.state, payload);
        if (!answer) continue;
        if (const std::uint64_t count = team_count(*answer); count != 0)
            pass.notices.push_back(notice(team_mail_title, count_body(count)));
        if (auto cursor = team_cursor(*answer)) pass.stored.cursors[id] = *cursor;
    }
}

}  // namespace detail

void refresh_inbox_list(AppState state, std::string key, const Operation& mail_request,
                        RefreshSet& refreshes) {
    try {
        // Waits like a mail request of the window; an unusable lock skips the request.
        if (auto held = state.mail_lock->lock(); held && mail_request)
            (void)mail_request(state, "list", Json{{"folder", "INBOX"}});
    } catch (...) {
        // Nobody hears of the refresh's outcome; the key must still leave the set.
    }
    detail::leave_refresh(refreshes, key);
}

}  // namespace quill::background_pass
