/*
 * Builds the snapshot exchanged with the account server and checks snapshots before they are
 * stored. The way out goes from the record through profile_snapshot, which strips the device's own
 * members, to snapshot_digest. The way back goes through validate_profile, which turns the JSON
 * into a record and can alter it in doing so. held_snapshot joins the two ways and thereby
 * predicts what the device will hold, so digests can be compared before anything is written.
 */
#include "cloud/profile.hpp"

#include <utility>

#include "assistant/ai.hpp"
#include "calendar/caldav.hpp"
#include "calendar/calendar.hpp"
#include "calendar/calendar_file.hpp"
#include "knowledge/ridgenote.hpp"
#include "mail/mail_account_rules.hpp"
#include "profile/account_id.hpp"
#include "profile/addressbook.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "profile/shared_preferences.hpp"

namespace quill::profile {

namespace {

constexpr const char* kInvalidProfile = "Ungültiges Profil.";

}  // namespace

Result<Snapshot> profile_snapshot(const records::Data& data, Json calendar) {
    Json credentials = codec::write_value(data);
    if (!credentials.is_object()) return fail("Profil konnte nicht gelesen werden.");
    // Erased by name from the JSON, so a new member of the record travels to other devices unless
    // it is added to this list.
    for (std::string_view member : device_local_members) credentials.erase(std::string(member));
    // The codec writes a set as an array in the set's order, which is byte order already.
    Snapshot snapshot;
    snapshot.version = snapshot_version;
    snapshot.credentials = std::move(credentials);
    snapshot.calendar = std::move(calendar);
    return snapshot;
}

Result<Snapshot> local_snapshot(const app::AppState& state) {
    // The calendar is read before the store lock is taken. A write between the two reads can pair
    // an older calendar with a newer record, which is why apply_profile_snapshot rebuilds the pair
    // under its locks before comparing digests.
    Json calendar = QUILL_TRY(calendar_file::load_calendar(state));
    auto held = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
    if (!*held) return fail("Bitte den App-Speicher entsperren.");
    return profile_snapshot((*held)->data, std::move(calendar));
}

std::string snapshot_digest(const Snapshot& snapshot) {
    return records::snapshot_fingerprint(snapshot);
}

Result<records::Data> validate_profile(const Snapshot& snapshot) {
    if (snapshot.version != snapshot_version) return fail("Unbekannte Profilversion.");
    QUILL_TRY(calendar::validate_calendar_events(snapshot.calendar));

    // Read from a copy: the snapshot stays as it was. The device's own members are absent and so
    // take their empty defaults.
    auto read = records::read_data(Json(snapshot.credentials));
    if (!read) return fail(kInvalidProfile);
    records::Data data = std::move(read).value();

    if (data.ai) QUILL_TRY(ai::validate_ai_config(*data.ai));
    // The limits are inclusive: ten examples pass and an eleventh fails. The size below counts
    // bytes, so 15000 allows 7500 letters that take two bytes each in UTF-8.
    if (data.managed_ai_examples.size() > max_managed_examples)
        return fail("Ungültige KI-Schreibbeispiele im Profil.");
    for (const std::string& example : data.managed_ai_examples)
        if (example.size() > max_managed_example_bytes)
            return fail("Ungültige KI-Schreibbeispiele im Profil.");
    QUILL_TRY(shared_preferences::validate_shared_preferences(data.ui_preferences));
    // Precedes the account checks so that a legacy account filed under `accounts` is covered by
    // the limit and the identifier check too.
    mail::migrate_legacy_account(data);
    QUILL_TRY(addressbook::validate_contacts(data.address_book));

    if (data.calendars.size() > max_profile_calendars)
        return fail("Zu viele Kalenderverbindungen.");
    for (const records::Source& source : data.calendars)
        QUILL_TRY(caldav::check_calendar_url(source));

    if (data.accounts.size() > max_profile_accounts) return fail("Zu viele Postfächer im Profil.");
    for (const auto& [id, account] : data.accounts) {
        QUILL_TRY(mail::validate_account_config(account));
        // The key must be the one derived from the address, so an entry filed under another key is
        // refused, even if its settings are valid.
        if (id != app_store::account_id_for_email(account.email))
            return fail("Ungültige Postfachkennung.");
    }
    if (data.account) QUILL_TRY(mail::validate_account_config(*data.account));
    if (data.ridge_note) QUILL_TRY(ridgenote::validate_kb_config(*data.ridge_note));

    auto text = records::write_data_json(data);
    // Measures the record as JSON text; the calendar is not part of this figure.
    if (text.size() > max_profile_bytes) return fail("Das Profil ist zu groß.");
    return data;
}

Result<Snapshot> held_snapshot(const Snapshot& snapshot) {
    const records::Data data = QUILL_TRY(validate_profile(snapshot));
    // The calendar passes through unchanged. The credentials may differ even for valid input: a
    // snapshot with only the legacy single account comes back with that account under `accounts`
    // as well, and so with another digest.
    return profile_snapshot(data, snapshot.calendar);
}

}  // namespace quill::profile
