// The app store: the decrypted profile held in memory while the program is unlocked, together
// with the app password that every save encrypts with. Unlocking, the password change, the account
// a request means, and the one copy-on-write update through which every subsystem changes the
// profile.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/envelope.hpp"
#include "profile/files.hpp"
#include "profile/records.hpp"

namespace quill::app_store {

using app::AppState;
using platform::crypto::SecretString;

struct UnlockedStore {
    records::Data data;
    SecretString password;  // wiped when the store is dropped or replaced
};

// The data folder joined with credentials.json.
std::filesystem::path credentials_path(const AppState& state);

// Whether a profile is stored on this device: credentials.json, or failing that its backup. A
// locked store is made anew only when this is false.
bool profile_on_disk(const AppState& state);

// Opens the profile with the password and puts it into the store; the active account's summary,
// or null. The password ends in the store or wiped. When the profile had to be opened from its
// backup (decrypt_store), the summary carries that sentence as "warning".
Result<nlohmann::json> unlock_app_store(AppState state, SecretString password);

// Proves the current password against the file, saves with the new one, then renews the backup.
// {"changed":true,"warning":null or the sentence}.
// `fs` is the file layer of the backup copy (tests fail it there).
Result<nlohmann::json> change_store_password(const AppState& state, const SecretString& current,
                                             const SecretString& next,
                                             files::FileSystem& fs = files::system_files());

// A full copy of the account the request means, with its passwords and tokens.
Result<records::AccountConfig> require_unlocked_store(const AppState& state);

// Whether the profile holds the request's account (the rule of `require_unlocked_store`).
bool holds_request_account(const UnlockedStore& store, std::string_view account_id);

// What an update answers when it cannot start; callers in other areas bring their own words.
struct UpdateSentences {
    std::string_view unusable = "App-Speicher ist gesperrt.";
    std::string_view locked = "Bitte anmelden oder den App-Speicher entsperren.";
};

using StoreGuard = platform::AreaLock<app::StoreSlot>::Guard;

namespace detail {
// Encrypts and saves the copy with the held password; on success the copy replaces the profile.
Result<void> save_and_swap(const AppState& state, StoreGuard& guard, records::Data&& copy);
}  // namespace detail

// The copy-on-write update: under the store lock, copy the profile, let `change` edit the copy
// (returning Result<R>), encrypt and save it with the held password, and only after a successful
// save put the copy in place. Any failure leaves the profile in memory and the file as they were.
template <class F>
auto update_store(const AppState& state, F&& change, UpdateSentences sentences = {})
    -> std::invoke_result_t<F&, records::Data&> {
    using R = std::invoke_result_t<F&, records::Data&>;
    auto guard = state.store->lock();
    if (!guard) return fail(std::string(sentences.unusable));
    if (!**guard) return fail(std::string(sentences.locked));
    records::Data copy = (**guard)->data;
    R result = change(copy);
    if (!result.ok()) return result;
    auto saved = detail::save_and_swap(state, *guard, std::move(copy));
    if (!saved.ok()) return std::move(saved).take_error();
    return result;
}

}  // namespace quill::app_store
