// The mail stores of the running program: the key kept in the profile, the store of a request's
// account or of the saved views, and the cached queries behind `mail_store_lock`.
#include "platform/crypto/base64.hpp"
#include "platform/crypto/random.hpp"
#include "profile/app_store.hpp"
#include "store/mail_store.hpp"
#include "store/mail_store_internal.hpp"

namespace quill::mail_store {

namespace crypto = platform::crypto;

namespace {

constexpr std::string_view unlock_first = "Bitte zuerst anmelden oder entsperren.";

// The profile's key text as it is now; empty when none was made yet.
Result<crypto::SecretString> current_key_text(const app::AppState& state) {
    auto guard = state.store->lock();
    if (!guard) return fail(std::string(app::sentences::store_locked));
    if (!**guard) return fail(std::string(unlock_first));
    return (**guard)->data.mail_cache_key;
}

// Makes the key and saves it with the profile; a key another thread made meanwhile is kept.
Result<crypto::SecretString> create_key_text(const app::AppState& state) {
    return app_store::update_store(
        state,
        [](records::Data& copy) -> Result<crypto::SecretString> {
            if (copy.mail_cache_key.empty()) {
                auto bytes = crypto::random_bytes(key_size);
                if (!bytes) return fail(std::string(sentences::unavailable));
                std::string text = crypto::base64_encode(*bytes);
                copy.mail_cache_key = crypto::SecretString(text);
                crypto::wipe_string(text);
            }
            return copy.mail_cache_key;
        },
        {app::sentences::store_locked, "Bitte anmelden oder den App-Speicher entsperren."});
}

}  // namespace

Result<MailStore> open_mail_cache(const app::AppState& state, bool for_account) {
    std::string name(view_state_name);
    if (for_account) name = mail_cache_id(QUILL_TRY(app_store::require_unlocked_store(state)));

    crypto::SecretString text = QUILL_TRY(current_key_text(state));
    if (text.empty()) text = QUILL_TRY(create_key_text(state));

    auto key = crypto::base64_decode(text.view());
    if (!key || key->size() != key_size) return fail(std::string(sentences::unavailable));
    return store_handle(state.data_dir, std::move(name), std::move(key).value());
}

Result<Json> mail_store_query(const app::AppState& state, const Json& payload) {
    if (!is_query_kind(payload)) return fail(std::string(sentences::bad_access));
    auto held =
        QUILL_TRY(app::lock_area(*state.mail_store_lock, app::sentences::mail_store_is_busy));
    MailStore store = QUILL_TRY(open_mail_cache(state, true));
    // A damaged store is answered from the fresh one: as for an account without a cache yet.
    Json answer;
    QUILL_TRY(with_mail_store(store, [&](Connection& connection) -> Result<void> {
        answer = QUILL_TRY(query_store(connection, store, payload));
        return {};
    }));
    return answer;
}

Json lookup_cached_previews(const app::AppState& state, const Json& payload, std::uint32_t validity,
                            std::span<const std::uint32_t> uids) {
    auto held = state.mail_store_lock->lock();
    if (!held) return Json::object();
    auto store = open_mail_cache(state, true);
    if (!store) return Json::object();
    Json found = Json::object();
    auto looked = with_mail_store(*store, [&](Connection& connection) -> Result<void> {
        found = QUILL_TRY(lookup_previews(connection, *store, folder_of(payload), validity, uids));
        return {};
    });
    if (!looked) return Json::object();
    return found;  // moved, not copied as a conditional's operand would be
}

}  // namespace quill::mail_store
