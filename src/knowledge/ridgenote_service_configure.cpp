/*
 * Saves new settings for the note service in the encrypted app store and leaves the store
 * unlocked. All changes are made on a copy of the stored data, and the shared slot is replaced
 * only after the file is written, so an error on the way leaves the data in memory as it was. The
 * kb_lock is taken before the store lock.
 */
#include <memory>
#include <utility>

#include "knowledge/ridgenote_service.hpp"
#include "platform/text/white_space.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"

namespace quill::ridgenote_service {

using platform::crypto::SecretString;

Result<void> kb_configure(Config config, SecretString master_password, const AppState& state) {
    // Both locks stay held through the save, the key derivation included.
    auto held = QUILL_TRY(app::lock_area(*state.kb_lock, app::sentences::ridgenote_busy));
    auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
    app::StoreSlot& slot = *guard;

    records::Data working;
    SecretString password;
    if (slot) {
        working = slot->data;
        password = slot->password;
    } else if (app_store::profile_on_disk(state)) {
        // An existing profile is never replaced by a new one.
        return fail("Bitte den bestehenden App-Speicher zuerst entsperren.");
    } else {
        password = std::move(master_password);
    }
    // Refers into working, so each comparison with the old settings must come before the new ones
    // are moved into working.ridge_note.
    const std::optional<Config>& stored = working.ridge_note;

    config.api_key = SecretString(platform::text::trim_white_space(config.api_key.view()));
    // A blank key keeps the stored one, so other settings can change without entering it again.
    if (config.api_key.empty()) {
        if (!stored) return fail("Bitte den Mail-API-Key eingeben.");
        config.api_key = stored->api_key;
    }
    QUILL_TRY(ridgenote::validate_kb_config(config));

    // False on a first configuration, as there is no older key whose jobs would have to go.
    const bool new_key = stored && stored->api_key != config.api_key;
    if (new_key) working.ridge_note_jobs.clear();
    if (!config.knowledge_storage) config.customer_mail_sync = false;
    if (!stored || new_key || stored->customer_mail_sync != config.customer_mail_sync)
        working.customer_mail_cursors.clear();
    config.knowledge_export_allowed = false;
    working.ridge_note = std::move(config);

    QUILL_TRY(envelope::store_encrypt(app_store::credentials_path(state), working, password));
    // A store that was locked is unlocked from now on.
    slot = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{std::move(working), std::move(password)});
    return {};
}

}  // namespace quill::ridgenote_service
