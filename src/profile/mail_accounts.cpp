/*
 * Keeps an account reachable in two places: the map keyed by an id derived from the email address,
 * and the single active account. Saving fills both, lookup tries the map before the active
 * account, and the mail folder is named by the same id, so all of them rest on
 * account_id_for_email.
 */
#include "profile/mail_accounts.hpp"

#include "profile/account_id.hpp"
#include "profile/app_store.hpp"

namespace quill::mail {

nlohmann::json account_summary_json(const records::AccountConfig& account) {
    nlohmann::json out = nlohmann::json::object();
    out["id"] = app_store::account_id_for_email(account.email);
    out["name"] = account.name;
    out["email"] = account.email;
    out["username"] = account.username;
    out["imapHost"] = account.imap_host;
    out["imapPort"] = account.imap_port;
    out["smtpHost"] = account.smtp_host;
    out["smtpPort"] = account.smtp_port;
    out["smtpUsername"] = account.smtp_username;
    out["authType"] = account.oauth ? "microsoft" : "password";
    // Both keys stay in the object for a password account, with null as their value.
    out["clientId"] = account.oauth ? nlohmann::json(account.oauth->client_id) : nlohmann::json();
    out["tenant"] = account.oauth ? nlohmann::json(account.oauth->tenant) : nlohmann::json();
    return out;
}

void migrate_legacy_account(records::Data& data) {
    if (!data.account) return;
    std::string id = app_store::account_id_for_email(data.account->email);
    // An entry already stored under the id wins; the active copy does not overwrite it.
    if (!data.accounts.contains(id)) data.accounts.emplace(std::move(id), *data.account);
}

Result<void> upsert_account(records::Data& data, records::AccountConfig account) {
    // Has to run before the limit check and before the active account is replaced: otherwise an
    // account held only there would go uncounted and then be lost.
    migrate_legacy_account(data);
    std::string id = app_store::account_id_for_email(account.email);
    // With 50 entries, saving a known id still passes, because it replaces and does not add.
    if (!data.accounts.contains(id) && data.accounts.size() >= max_accounts)
        return fail("Es können höchstens 50 Postfächer verbunden werden.");
    // Copies here, since the next line moves from the same object.
    data.accounts.insert_or_assign(std::move(id), account);
    data.account = std::move(account);
    return {};
}

// The pointer leads into `data`, so it must not outlive it or a change to the account it points
// to.
const records::AccountConfig* find_account(const std::optional<std::string>& request_account_id,
                                           const records::Data& data) {
    if (!request_account_id) return data.account ? &*data.account : nullptr;
    if (auto it = data.accounts.find(*request_account_id); it != data.accounts.end())
        return &it->second;
    // Reached by a profile whose active account has not been carried into the map yet.
    if (data.account && app_store::account_id_for_email(data.account->email) == *request_account_id)
        return &*data.account;
    return nullptr;
}

Result<std::filesystem::path> account_mail_dir(const app::AppState& state) {
    auto account = QUILL_TRY(app_store::require_unlocked_store(state));
    return state.data_dir / "mail" / app_store::account_id_for_email(account.email);
}

}  // namespace quill::mail
