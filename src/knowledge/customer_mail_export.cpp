// The customer-mail export pass: the due check and pacing per account, and one run over the
// account's inbox and sent folders.
#include <algorithm>

#include "assistant/ai.hpp"
#include "knowledge/customer_mail.hpp"
#include "knowledge/ridgenote_service.hpp"
#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "platform/crypto/sha256.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/json_member.hpp"
#include "profile/mail_accounts.hpp"
#include "profile/preferences.hpp"
#include "profile/record_codec.hpp"
#include "store/mail_store.hpp"

namespace quill::customer_mail {

namespace {

using Clock = std::chrono::steady_clock;
using ridgenote_service::exclusion_key;

// These sentences travel unchanged through the failure result into the entry's `last_error` and
// from there into the combined state, so their wording is what the status can show.
constexpr std::string_view store_gone = "App-Speicher gesperrt.";
constexpr std::string_view mail_busy = "Mailzugriff beschäftigt.";
constexpr std::string_view no_sent_folder =
    "Gesendet-Ordner fehlt; bisher werden nur neue Eingänge geprüft.";

// The pointer reaches into `value`, which has to outlive it. The type is tested first because
// `get_ref` throws on a mismatch; a missing member and one of another type both give null.
const std::string* string_member(const Json& value, std::string_view name) {
    const Json* member = find_member(value, name);
    return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// Exact, case-sensitive match. `customer_mail_sync` dereferences the folder's "type" without a
// null check, relying on this test having passed.
bool exported_type(const Json& folder) {
    const std::string* type = string_member(folder, "type");
    return type && (*type == "inbox" || *type == "sent");
}

// The combined counters the status reads, from the per-account entries.
void combine(app::CustomerMailState& state) {
    // The sources are a maximum and the stored messages a sum: two accounts with 3 sources each
    // and 4 and 5 stored messages give 3 sources and 9 stored. Everything is reset first, so an
    // error that its account has since cleared disappears here too; of several errors the first in
    // map order is shown.
    state.sources = 0;
    state.stored = 0;
    state.error.reset();
    for (const auto& [id, entry] : state.accounts) {
        state.sources = std::max(state.sources, entry.sources);
        state.stored += entry.stored;
        if (!state.error && entry.last_error) state.error = entry.last_error;
    }
}

// The folder's stored position; a locked store counts as none.
Result<std::optional<records::Cursor>> stored_cursor(const AppState& state,
                                                     const std::string& key) {
    // A store that cannot be locked is a failure and ends the run, whereas a locked profile or an
    // unknown key is a valid result without a position.
    auto guard = state.store->lock();
    if (!guard) return fail(std::string(store_gone));
    const app::StoreSlot& slot = **guard;
    if (!slot) return std::optional<records::Cursor>();
    auto found = slot->data.customer_mail_cursors.find(key);
    if (found == slot->data.customer_mail_cursors.end()) return std::optional<records::Cursor>();
    return std::optional<records::Cursor>(found->second);
}

// One operation under the mail-access lock, held only for that operation.
Result<Json> locked_mail_operation(const AppState& state, const records::AccountConfig& account,
                                   std::string_view operation, const Json& payload,
                                   const FeederSeams& seams) {
    // The lock lives until the return, so it covers finding the directory and the whole operation.
    // Callers take it anew for each message, which lets other mail work in between two fetches.
    auto held = QUILL_TRY(app::lock_area(*state.mail_lock, mail_busy));
    const auto mail_dir = QUILL_TRY(mail::account_mail_dir(state));
    return mail::run_mail_operation(account, operation, payload, mail_dir, seams.mail);
}

Result<Json> folder_list(const AppState& state, const records::AccountConfig& account,
                         const FeederSeams& seams) {
    // The stored folder list is preferred, which spares a mail session; the server is asked only
    // when the store has no array to offer.
    Json query = Json::object();
    query["kind"] = "folders";
    const Json cached = QUILL_TRY(mail_store::mail_store_query(state, query));
    if (const Json* value = find_member(cached, "value"); value && value->is_array()) return *value;
    Json listed =
        QUILL_TRY(locked_mail_operation(state, account, "folders", Json::object(), seams));
    // A reply of another type becomes an empty list, which the caller then reports as a missing
    // folder instead of iterating over a non-array.
    return listed.is_array() ? listed : Json::array();
}

// What one run carries from step to step. The references belong to the caller, so a `Run` must not
// outlive `customer_mail_sync`. `settings` is the configuration at the start of the run, against
// which `excluded_now` compares the current one; `sources`, `account` and `account_id` stay empty
// until their steps have succeeded.
struct Run {
    const AppState& state;
    app::CustomerMailEntry& entry;
    const FeederSeams& seams;
    ridgenote::Config settings;
    Json sources;
    records::AccountConfig account;
    std::string account_id;
};

// Under the store lock: still the run's key with both switches on, and whether the user keeps
// the message out of the knowledge.
Result<bool> excluded_now(const Run& run, const std::string& stable_id) {
    // Read anew for each covered message, since the user may change the key, a switch or an
    // exclusion while the run is busy with the network. A changed key or switch is a failure, not
    // an exclusion: it ends the run and leaves the cursor before the message, while an exclusion
    // lets the cursor move on.
    auto guard = run.state.store->lock();
    if (!guard || !**guard) return fail(std::string(store_gone));
    const records::Data& data = (**guard)->data;
    const auto& kb = data.ridge_note;
    if (!kb || kb->api_key.view() != run.settings.api_key.view() || !kb->customer_mail_sync ||
        !kb->knowledge_storage)
        return fail("Die Speicherfreigabe wurde geändert.");
    return ridgenote_service::is_knowledge_excluded(exclusion_key(run.account_id, stable_id), data);
}

// Writes `stored` only when it returns true. A count of 0 is still a confirmation and adds
// nothing; a negative number, a fraction or a number sent as text is none.
bool upload_confirmed(const Json& reply, std::uint64_t& stored) {
    const std::string* version = string_member(reply, "apiVersion");
    const Json* count = find_member(reply, "stored");
    if (!version || *version != "1" || !count) return false;
    if (count->is_number_unsigned()) {
        stored = count->get<std::uint64_t>();
        return true;
    }
    // The JSON library keeps signed and unsigned integers apart, so a non-negative count held as
    // signed is accepted here after its sign is checked.
    if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
        stored = static_cast<std::uint64_t>(count->get<std::int64_t>());
        return true;
    }
    return false;
}

Result<void> save_cursor(const Run& run, const std::string& key, std::uint32_t validity,
                         std::uint32_t uid) {
    // The argument order changes here: this function takes validity before uid, the callee uid
    // before validity. Both are plain 32-bit numbers, so the compiler would not notice a swap.
    return outlook_auth::save_customer_mail_cursor(run.state, run.settings.api_key.view(), key, uid,
                                                   validity);
}

// One new message of a folder: fetched, tested, uploaded when covered and not excluded, and
// passed by the cursor whatever the outcome; a failure leaves the cursor before it.
Result<void> export_message(Run& run, const std::string& path, bool sent, const std::string& key,
                            std::uint32_t validity, std::uint32_t uid) {
    // A uid identifies a message only together with the folder's validity value, so the id is
    // built from both.
    Json payload = Json::object();
    payload["folder"] = path;
    payload["id"] = mail::message_id_text(validity, uid);
    const Json message =
        QUILL_TRY(locked_mail_operation(run.state, run.account, "get", payload, run.seams));
    // A message that no source covers skips the whole block and goes straight to the cursor; only
    // covered ones need a stable id, as the exclusion is looked up by it.
    if (is_customer_mail(message, sent, run.sources, run.account.email)) {
        const std::string* stable_id = string_member(message, "stableId");
        if (!stable_id) return fail("Stabile Mailkennung fehlt.");
        // Asked after the fetch and directly before the upload, to keep the time short in which a
        // withdrawn permission could go unnoticed.
        if (!QUILL_TRY(excluded_now(run, *stable_id))) {
            // A body that is blank or too long fails here, so the cursor stays and later runs meet
            // the same message again: the folder halts instead of silently losing a customer mail.
            Json record = QUILL_TRY(customer_message_json(run.account.email, message, sent));
            auto reply =
                QUILL_TRY(ridgenote::kb_request(run.settings, "POST", "/api/mail/customer-messages",
                                                record, std::nullopt, run.seams.kb));
            std::uint64_t stored = 0;
            if (!upload_confirmed(reply.value, stored))
                return fail("Übernahme ins Kundenwissen wurde nicht bestätigt.");
            run.entry.stored += stored;
        }
    }
    // Must stay last. With uids 41 and 42, a failed upload of 42 leaves the cursor at 41. If only
    // this write fails, the message is uploaded once more, with the same "messageId", as that is a
    // hash of its content.
    return save_cursor(run, key, validity, uid);
}

}  // namespace

Clock::time_point FeederSeams::now() const {
    return steady_now ? steady_now() : Clock::now();
}

std::string customer_cursor_key(std::string_view api_key, const records::AccountConfig& account,
                                std::string_view folder_path) {
    // A JSON array keeps the parts apart, so that "ab","c" and "a","bc" give different keys. A
    // change of API key, account, user name, server, port or path leads to a key without a stored
    // position, and the folder starts afresh.
    Json parts = Json::array({platform::crypto::sha256_hex(api_key),
                              app_store::account_id_for_email(account.email), account.username,
                              account.imap_host, account.imap_port, std::string(folder_path)});
    return platform::crypto::sha256_hex(codec::dump(parts));
}

Result<void> customer_mail_sync(const AppState& state, app::CustomerMailEntry& entry,
                                const FeederSeams& seams) {
    // The checks run from cheap to costly: switch, permissions, source list, and only then token,
    // folders and messages. Every failing step returns at once, so a failure in one folder also
    // leaves the folders after it for a later run.
    QUILL_TRY(ai::require_ai_enabled(state));
    Run run{state,  entry, seams, QUILL_TRY(ridgenote_service::kb_capabilities(state, seams.kb)),
            Json(), {},    {}};
    if (!run.settings.knowledge_export_allowed || !run.settings.customer_mail_sync)
        return fail(
            "Kundenwissen benötigt die Speicherfreigabe deines persönlichen Mail-Schlüssels.");

    auto listed = QUILL_TRY(ridgenote::kb_request(run.settings, "GET", "/api/mail/customer-sources",
                                                  std::nullopt, std::nullopt, seams.kb));
    const std::string* version = string_member(listed.value, "apiVersion");
    if (!version || *version != "1") return fail("Unerwartete Kundenquellen-Antwort.");
    const Json* sources = find_member(listed.value, "sources");
    if (!sources || !sources->is_array()) return fail("Kundenquellen fehlen.");
    // Recorded before the early return, so the status shows 0 once the last source is gone.
    // Without sources the mailbox is not opened and no cursor moves.
    entry.sources = sources->size();
    if (sources->empty()) return {};
    run.sources = *sources;

    // From here on the account returned by the renewal is used; the account id and the cursor keys
    // are derived from it as well.
    run.account = QUILL_TRY(outlook_auth::refresh_outlook_token(state, seams.outlook));
    run.account_id = app_store::account_id_for_email(run.account.email);

    const Json folders = QUILL_TRY(folder_list(state, run.account, seams));
    if (std::none_of(folders.begin(), folders.end(), exported_type))
        return fail(std::string(no_sent_folder));

    bool opened_sent = false;
    for (const Json& folder : folders) {
        if (!exported_type(folder)) continue;
        const std::string* path = string_member(folder, "path");
        if (!path) return fail("Mailordner fehlt.");
        const bool sent = *string_member(folder, "type") == "sent";
        // The path is part of the key, so the inbox and each sent folder advance independently.
        const std::string key =
            customer_cursor_key(run.settings.api_key.view(), run.account, *path);
        const auto cursor = QUILL_TRY(stored_cursor(state, key));

        const auto inbox =
            QUILL_TRY(mail::open_inbox_state(run.account, *path, cursor, seams.mail.imap));
        // Set before the branch below, so a sent folder without new mail counts as present.
        if (sent) opened_sent = true;
        // After a reset, or with nothing new, no message is fetched; the folder's current end
        // simply becomes the position. A stored validity 7, uid 120 against a reported 7, 120
        // writes nothing, against 7, 125 it saves 125.
        if (inbox.reset || inbox.ids.empty()) {
            const records::Cursor now_at{.validity = inbox.validity, .uid = inbox.last_uid};
            if (!cursor || *cursor != now_at)
                QUILL_TRY(save_cursor(run, key, inbox.validity, inbox.last_uid));
            continue;
        }
        for (std::uint32_t uid : inbox.ids)
            QUILL_TRY(export_message(run, *path, sent, key, inbox.validity, uid));
        // Replaces the longer pause set by `customer_mail_export`, so a backlog is worked off in
        // small runs two seconds apart. It is reached only when all ids of the folder went
        // through.
        entry.next_run = seams.now() + std::chrono::seconds(2);
    }
    // Tested after the loop, so new inbox mail is exported even though the run then reports the
    // missing sent folder.
    if (!opened_sent) return fail(std::string(no_sent_folder));
    return {};
}

Result<void> customer_mail_export(const AppState& state, const FeederSeams& seams) {
    {
        // The block ends the store lock before the preferences are read and long before any
        // request.
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
        const app::StoreSlot& slot = *guard;
        if (!slot) return {};
        const records::Data& data = slot->data;
        const bool wanted = !data.ai_disabled && data.ridge_note &&
                            data.ridge_note->knowledge_storage &&
                            data.ridge_note->customer_mail_sync;
        if (!wanted) return {};
    }
    const auto preferences = QUILL_TRY(preferences::load_preferences(state.data_dir));
    // An interval of 0 means no background polling, hence no export either.
    if (preferences.poll_seconds == 0) return {};
    const records::AccountConfig account = QUILL_TRY(app_store::require_unlocked_store(state));
    const std::string account_id = app_store::account_id_for_email(account.email);

    // Tried only: another pass or the registration at work means this one skips.
    auto [tried, guard] = state.customer_mail_state->try_lock();
    if (tried != platform::AreaLock<app::CustomerMailState>::TryState::acquired) return {};
    app::CustomerMailState& progress = **guard;
    // Creates an empty entry on first sight of the account; without a `next_run` it is due at
    // once. The reference is valid only under the guard, which is held to the end of the run.
    app::CustomerMailEntry& entry = progress.accounts[account_id];
    const Clock::time_point now = seams.now();
    if (entry.next_run && now < *entry.next_run) return {};
    // A setting of 10 seconds becomes 30, one of 120 stays 120. The cap of one year below keeps a
    // huge setting from overflowing the clock's time point.
    const std::uint64_t interval = std::max<std::uint64_t>(preferences.poll_seconds, 30);
    // Set before the run, so a failing one also waits the full interval instead of being repeated
    // on the next pass.
    entry.next_run = now + std::chrono::seconds(std::min<std::uint64_t>(interval, 86'400 * 365));

    // The result is kept rather than returned directly, because the entry's error and the combined
    // counters have to be updated after failures too.
    auto result = customer_mail_sync(state, entry, seams);
    if (result.ok())
        entry.last_error.reset();
    else
        entry.last_error = result.error();
    combine(progress);
    return result;
}

}  // namespace quill::customer_mail
