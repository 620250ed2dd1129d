#include "background/inbox_watcher.hpp"

#include <deque>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "mail/mail_account_rules.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/imap/decode.hpp"
#include "profile/app_store.hpp"
#include "profile/preferences.hpp"
#include "profile/record_codec.hpp"

namespace quill::inbox_watcher {

namespace imap = platform::imap;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// How one connection cycle ended, and so how long the watcher pauses before the next.
enum class Ending { unwanted, failure, no_idle, idle_phase_over };

int pause_steps(Ending ending) {
    switch (ending) {
        case Ending::failure:
            return failure_pause_steps;
        case Ending::no_idle:
            return no_idle_pause_steps;
        default:
            return 0;
    }
}

struct Watch {
    WatchContext& context;
    const WatchSeams& seams;
    Fingerprint fingerprint;

    bool wanted() const { return check_idle_watch_wanted(context.state, fingerprint); }
    void changed() const { emit_inbox_changed(*context.handle, context.wakeup); }
};

bool is_keep_alive(const imap::Response& response) {
    // The parser has taken off the line's CR LF and refuses lines that lack it.
    return imap::equal_ignoring_ascii_case(response.line, "* OK Still here");
}

// Whether responses that came outside the wait itself report anything but keep-alives.
bool reports_change(std::deque<imap::Response>& responses) {
    bool changed = false;
    for (const imap::Response& r : responses) changed = changed || !is_keep_alive(r);
    responses.clear();
    return changed;
}

// One IDLE command: true when the server reported anything but keep-alives, also just before its
// go-ahead or before the completion of DONE, so that a change in that moment is not lost. The
// wait ends after `seams.idle_wait` as a whole, so that a server sending keep-alives more often
// than that cannot hold the watcher away from its checks.
Result<bool> idle_once(imap::Client& client, const WatchSeams& seams) {
    client.unsolicited().clear();
    QUILL_TRY(client.idle_begin());
    bool changed = reports_change(client.unsolicited());
    const auto deadline = steady_clock::now() + seams.idle_wait;
    while (!changed) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds(0)) break;
        auto response = QUILL_TRY(client.idle_wait(left));
        if (!response) break;  // a receive time-out: nothing changed
        changed = !is_keep_alive(*response);
    }
    if (!client.set_receive_timeout(seams.imap.timeouts.receive))
        return fail("Die Wartezeit der Verbindung konnte nicht gesetzt werden.");
    QUILL_TRY(client.idle_end());
    return reports_change(client.unsolicited()) || changed;
}

// Steps of one connection: checked account, TLS connection, login, CAPABILITY, EXAMINE, one event,
// then IDLE until the watcher is no longer wanted, a failure, or the end of the IDLE phase. The
// connection is dropped on return, without LOGOUT.
Ending watch_connection(const Watch& w, const records::AccountConfig& account) {
    if (!mail::validate_account_config(account)) return Ending::failure;
    auto client = imap::open_client(account.imap_host, account.imap_port, w.seams.imap);
    if (!client) return Ending::failure;
    Result<void> login = account.oauth
                             ? imap::authenticate_xoauth2(*client, account.username,
                                                          account.oauth->access_token.view())
                             : imap::login(*client, account.username, account.password.view());
    if (!login) return Ending::failure;
    imap::Session session(std::move(client).value());
    auto capabilities = session.capability();
    if (!capabilities) return Ending::failure;
    if (!imap::has_capability(*capabilities, "IDLE")) return Ending::no_idle;
    if (!session.examine("INBOX")) return Ending::failure;
    if (!w.wanted()) return Ending::unwanted;
    // Changes made while no connection was open are picked up this way.
    w.changed();

    const auto idle_start = w.seams.now();
    for (;;) {
        if (!w.wanted()) return Ending::unwanted;
        if (w.seams.now() - idle_start >= idle_phase) return Ending::idle_phase_over;
        auto changed = idle_once(session.client(), w.seams);
        if (!changed) return Ending::failure;
        if (*changed) {
            if (!w.wanted()) return Ending::unwanted;
            w.changed();
        }
    }
}

// Each step checks, then waits a second; one more check follows the last step.
bool pause(const Watch& w, int steps) {
    for (int i = 0; i < steps; ++i) {
        if (!w.wanted()) return false;
        if (!w.seams.sleep(std::chrono::seconds(1))) return false;
    }
    return w.wanted();
}

}  // namespace

bool sleep_system(milliseconds duration) {
    std::this_thread::sleep_for(duration);
    return true;
}

Fingerprint fingerprint_account(const records::AccountConfig& account) {
    platform::crypto::SecretBytes text;
    codec::write_json(account, text);
    return platform::crypto::sha256(std::span<const std::uint8_t>(text.data(), text.size()));
}

bool check_idle_watch_wanted(const AppState& state, const Fingerprint& fingerprint) {
    auto preferences = preferences::load_preferences(state.data_dir);
    if (!preferences || !preferences->background_enabled || preferences->poll_seconds == 0)
        return false;
    auto account = app_store::require_unlocked_store(state);
    return account && fingerprint_account(*account) == fingerprint;
}

void emit_inbox_changed(AppHandle& handle, WakeSignal& wakeup) {
    wakeup.fire();
    handle.emit(std::string(inbox_changed_event), nullptr);
}

void watch_inbox_idle(WatchContext context, const WatchSeams& seams) {
    for (;;) {
        // A locked store, a removed account or a refused renewal ends the watcher; the
        // supervisor starts a new one while the account is still wanted.
        auto account = outlook_auth::refresh_outlook_token(context.state, seams.outlook);
        if (!account) return;
        const Watch w{context, seams, fingerprint_account(*account)};
        if (!w.wanted()) return;
        const Ending ending = watch_connection(w, *account);
        if (ending == Ending::unwanted) return;
        if (!pause(w, pause_steps(ending))) return;
    }
}

}  // namespace quill::inbox_watcher
