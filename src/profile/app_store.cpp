#include "profile/app_store.hpp"

#include "profile/files.hpp"
#include "profile/mail_accounts.hpp"

namespace quill::app_store {
namespace {

std::shared_ptr<const UnlockedStore> make_store(records::Data data, SecretString password) {
    return std::make_shared<const UnlockedStore>(
        UnlockedStore{std::move(data), std::move(password)});
}

// The whole file over the other through the atomic writer, so that a stop half way leaves the
// other file as it was; false at the first failing step.
bool copy_file(files::FileSystem& fs, const std::filesystem::path& from,
               const std::filesystem::path& to) {
    files::FileRead source = fs.read(from);
    if (source.state != files::FileRead::State::read) return false;
    return files::replace_file_atomic(to, source.bytes, fs).ok();
}

nlohmann::json active_summary(const records::Data& data) {
    return data.account ? mail::account_summary_json(*data.account) : nlohmann::json();
}

}  // namespace

std::filesystem::path credentials_path(const AppState& state) {
    return state.data_dir / "credentials.json";
}

bool profile_on_disk(const AppState& state) {
    return files::target_or_backup_exists(credentials_path(state));
}

Result<nlohmann::json> unlock_app_store(AppState state, SecretString password) {
    const auto path = credentials_path(state);
    // What the slot held before the file was read: if a save or another unlock swaps it while the
    // key is derived outside the lock, the file is read again under the lock, so a profile older
    // than a finished save never replaces it.
    std::shared_ptr<const UnlockedStore> before;
    if (auto g = state.store->lock()) before = **g;

    std::optional<std::string> notice;
    auto opened = envelope::decrypt_store(path, password, &notice);
    if (!opened) {
        password.wipe();
        return std::move(opened).take_error();
    }
    auto guard = state.store->lock();
    if (!guard) {
        password.wipe();
        return fail(std::string(app::sentences::store_locked));
    }
    if (**guard != before) {
        opened = envelope::decrypt_store(path, password, &notice);
        if (!opened) {
            password.wipe();
            return std::move(opened).take_error();
        }
    }
    nlohmann::json answer = active_summary(*opened);
    // Said once: the damaged file is out of the way now, and the next unlock reads the backup.
    if (notice && answer.is_object()) answer["warning"] = *notice;
    **guard = make_store(std::move(opened).value(), std::move(password));
    return answer;
}

Result<nlohmann::json> change_store_password(const AppState& state, const SecretString& current,
                                             const SecretString& next, files::FileSystem& fs) {
    const std::size_t characters = envelope::count_characters(next.view());
    if (next.size() > 500 || characters < 8)
        return fail("Das neue App-Passwort braucht mindestens 8 Zeichen und höchstens 500 Bytes.");
    auto guard = state.store->lock();
    if (!guard) return fail(std::string(app::sentences::store_is_busy));
    if (!**guard) return fail("Bitte zuerst die App entsperren.");
    const auto path = credentials_path(state);
    if (!envelope::decrypt_store(path, current).ok())
        return fail("Das bisherige App-Passwort stimmt nicht.");
    QUILL_TRY(envelope::store_encrypt(path, (**guard)->data, next));
    **guard = make_store((**guard)->data, next);

    nlohmann::json answer = nlohmann::json::object();
    answer["changed"] = true;
    answer["warning"] = nullptr;
    if (!copy_file(fs, path, files::sibling(path, "bak")))
        answer["warning"] =
            "Passwort geändert. Die alte Sicherung konnte nicht erneuert werden; bitte den lokalen "
            "Speicher prüfen.";
    return answer;
}

Result<records::AccountConfig> require_unlocked_store(const AppState& state) {
    auto guard = state.store->lock();
    if (!guard) return fail(std::string(app::sentences::store_locked));
    if (!**guard) return fail(std::string(app::sentences::connect_or_unlock));
    const records::AccountConfig* account = mail::find_account(state.account_id, (**guard)->data);
    if (!account) return fail(std::string(app::sentences::connect_or_unlock));
    return *account;
}

bool holds_request_account(const UnlockedStore& store, std::string_view account_id) {
    return mail::find_account(std::string(account_id), store.data) != nullptr;
}

namespace detail {

Result<void> save_and_swap(const AppState& state, StoreGuard& guard, records::Data&& copy) {
    QUILL_TRY(envelope::store_encrypt(credentials_path(state), copy, (*guard)->password));
    *guard = make_store(std::move(copy), (*guard)->password);
    return {};
}

}  // namespace detail

}  // namespace quill::app_store
