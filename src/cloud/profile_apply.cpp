// The write-back of a snapshot as this device's profile and calendar file.
#include <memory>
#include <utility>

#include "calendar/calendar_file.hpp"
#include "cloud/cloud_sync.hpp"
#include "cloud/profile.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/mail_accounts.hpp"

namespace quill::cloud {
namespace {

namespace sentences = app::sentences;

// Cursors of the customer-mail export stay valid only for the same key and the same export state.
bool same_export(const std::optional<ridgenote::Config>& a,
                 const std::optional<ridgenote::Config>& b) {
    // Two missing configurations count as the same export, one missing as a change.
    if (!a || !b) return !a && !b;
    auto exporting = [](const ridgenote::Config& c) {
        return c.knowledge_storage && c.customer_mail_sync;
    };
    // Only the combined state counts. If knowledge_storage is off on both sides, a different
    // customer_mail_sync changes nothing; if it is on, switching customer_mail_sync drops the
    // cursors.
    return a->api_key == b->api_key && exporting(*a) == exporting(*b);
}

// The record to store: the snapshot's, with what belongs to this device taken from `local`.
records::Data with_device_members(records::Data next, const records::Data& local,
                                  const Snapshot& snapshot) {
    // An empty object in the snapshot clears the preferences; a missing member keeps them.
    if (!snapshot.credentials.is_object() || !snapshot.credentials.contains("ui_preferences"))
        next.ui_preferences = local.ui_preferences;
    // The snapshot lacks these members, so `next` has only their defaults. Without the copies, a
    // write-back would lose the device's keys, cursors, pending work and cloud settings.
    next.cloud = local.cloud;
    next.incoming_cursors = local.incoming_cursors;
    next.search_key = local.search_key;
    next.mail_cache_key = local.mail_cache_key;
    next.embedding_pending = local.embedding_pending;
    next.embedding_failures = local.embedding_failures;
    if (same_export(local.ridge_note, next.ridge_note))
        next.customer_mail_cursors = local.customer_mail_cursors;
    else
        next.customer_mail_cursors.clear();
    // Both sets are united, so a snapshot can add entries but not remove any: local {a, b} and
    // incoming {b, c} give {a, b, c}. The same holds for auto_summary_suppressed.
    next.knowledge_exclusions.insert(local.knowledge_exclusions.begin(),
                                     local.knowledge_exclusions.end());
    next.auto_summary_suppressed.insert(local.auto_summary_suppressed.begin(),
                                        local.auto_summary_suppressed.end());
    return next;
}

}  // namespace

Result<void> apply_profile_snapshot(const AppState& state, const Snapshot& snapshot,
                                    std::string_view expected, files::FileSystem& fs) {
    // Validated before any lock is taken, so a bad snapshot fails without touching the files or
    // waiting for other work.
    records::Data next = QUILL_TRY(profile::validate_profile(snapshot));

    // The three guards stay alive until the return, so the comparison, both file writes and the
    // swap in memory belong together. local_snapshot cannot be called in here: it takes two of
    // these locks itself, and they are not re-entrant.
    auto kb = QUILL_TRY(app::lock_area(*state.kb_lock, sentences::analysis_busy));
    auto profile_files =
        QUILL_TRY(app::lock_area(*state.profile_files_lock, sentences::calendar_busy));
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    app::StoreSlot& slot = *guard;
    if (!slot) return fail("Bitte den App-Speicher entsperren.");

    // The decision of the caller holds only if nothing changed since its snapshot.
    Json calendar =
        QUILL_TRY(calendar_file::read_calendar_locked(state, "Ungültiger lokaler Kalender."));
    // Built by the same function as the caller's snapshot, which makes the digests comparable.
    auto current = QUILL_TRY(profile::profile_snapshot(slot->data, std::move(calendar)));
    if (profile::snapshot_digest(current) != expected)
        return fail(std::string(changed_during_apply));

    // Uses the record in memory now, not the caller's snapshot. Cursors that moved in the meantime
    // do not alter the digest, and their current values are kept.
    records::Data record = with_device_members(std::move(next), slot->data, snapshot);
    const auto credentials = app_store::credentials_path(state);
    QUILL_TRY(envelope::store_encrypt(credentials, record, slot->password));
    auto written = files::write_file_atomic(calendar_file::calendar_path(state),
                                            codec::dump(snapshot.calendar), fs);
    // The slot has not been replaced yet, so its data is still the old profile. If saving that
    // succeeds, the caller gets the original write error; if not, the two files may no longer
    // match and partly_saved is answered.
    if (!written.ok()) {
        // The profile file goes back to the record still in memory.
        if (!envelope::store_encrypt(credentials, slot->data, slot->password).ok())
            return fail(std::string(partly_saved));
        return written;
    }
    // Memory follows only after both files are written. The slot gets a new object instead of a
    // change in place, so a holder of the old pointer keeps a consistent record.
    slot = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{std::move(record), slot->password});
    return {};
}

// Doubtful shapes give false. In the login, true for the server means that the local profile is
// uploaded without a merge, so a profile that cannot be read as empty has to go through the merge.
bool profile_is_empty(const Snapshot& snapshot) {
    if (!snapshot.calendar.is_array() || !snapshot.calendar.empty()) return false;
    const Json& c = snapshot.credentials;
    if (!c.is_object()) return false;
    auto missing_or_null = [&](const char* key) {
        auto it = c.find(key);
        return it == c.end() || it->is_null();
    };
    auto is_true = [&](const char* key) {
        auto it = c.find(key);
        return it != c.end() && it->is_boolean() && it->get<bool>();
    };
    // Missing, null or {} preferences do not count as content; an object with at least one member
    // does.
    auto prefs = c.find("ui_preferences");
    if (prefs != c.end() && prefs->is_object() && !prefs->empty()) return false;
    // These single members may be absent or null in an empty profile, unlike the collections
    // below, which must be present and empty.
    for (const char* key : {"account", "ai", "ridge_note"})
        if (!missing_or_null(key)) return false;
    // Only a boolean true counts; a missing or false flag leaves the profile empty.
    if (is_true("managed_ai") || is_true("ai_disabled")) return false;
    auto accounts = c.find("accounts");
    if (accounts == c.end() || !accounts->is_object() || !accounts->empty()) return false;
    for (const char* key : {"address_book", "calendars", "managed_ai_examples", "ridge_note_jobs",
                            "knowledge_exclusions", "auto_summary_suppressed"}) {
        auto it = c.find(key);
        if (it == c.end() || !it->is_array() || !it->empty()) return false;
    }
    return true;
}

nlohmann::json account_config_json(const records::AccountConfig& account) {
    return mail::account_summary_json(account);
}

}  // namespace quill::cloud
