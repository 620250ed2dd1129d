/*
 * Signs an Outlook account in with Microsoft's device code flow and later renews its access token.
 * Begin puts a pending sign-in into a slot in the app state; repeated polls take it through
 * waiting, tokens received, account tested and account stored, and then empty the slot, while
 * cancel empties it early. Renewal works on the stored account and does not touch the slot. Where
 * both locks are held, the sign-in lock is taken before the store lock. Separately, the position
 * of the customer mail intake is saved in the same store.
 */
#include "mail/outlook_auth.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "mail/mail_account_rules.hpp"
#include "mail/mail_address.hpp"
#include "mail/mail_verify.hpp"
#include "platform/text/url.hpp"
#include "platform/text/uuid.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/files.hpp"
#include "profile/mail_accounts.hpp"
#include "profile/store_updates.hpp"

namespace quill::outlook_auth {

namespace {

namespace sentences = app::sentences;
using platform::net::FormPair;
using Clock = std::chrono::steady_clock;

constexpr std::size_t max_answer_bytes = 256000;

constexpr std::string_view restart_sentence = "Bitte die Microsoft-Anmeldung neu starten.";
constexpr std::string_view unlock_first = "Bitte zuerst den vorhandenen App-Speicher entsperren.";

// The steady clock times polls and the code's expiry inside the running program, so changing the
// system time neither ends a sign-in early nor speeds up polling.
Clock::time_point steady_now(const OutlookSeams& seams) {
    return seams.steady_now ? seams.steady_now() : Clock::now();
}

// Wall-clock seconds, because a token's expires_at is saved with the account and must still make
// sense after a restart, which a steady_clock value would not.
std::int64_t unix_now(const OutlookSeams& seams) {
    if (seams.unix_now) return seams.unix_now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A JSON integer as a signed value; unsigned values beyond the range saturate.
std::optional<std::int64_t> integer_of(const json& answer, const char* name) {
    auto it = answer.find(name);
    if (!answer.is_object() || it == answer.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // Converting 2^63 or more could turn the value negative; the largest signed value instead
        // fails the callers' upper bounds for expires_in, or is cut to 60 as a poll interval.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::numeric_limits<std::int64_t>::max();
        return static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

// Null when the answer is no object, or the member is missing or not a string. The pointer leads
// into the answer, so it is valid only as long as that value lives unchanged.
const std::string* string_of(const json& answer, const char* name) {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(name);
    if (it == answer.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

FormPair pair(std::string name, std::string_view value) {
    return {std::move(name), SecretString(value)};
}

// One lock per stored account, for its token renewals.
std::mutex& renewal_mutex(const AppState& state, std::string_view email) {
    // guard covers only the map lookup, not a renewal, so accounts do not wait for each other's
    // network requests. Entries are never erased, which keeps the returned reference valid after
    // guard is released.
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> hold(guard);
    auto& lock = locks[state.data_dir.string() + "\n" + app_store::account_id_for_email(email)];
    if (!lock) lock = std::make_unique<std::mutex>();
    return *lock;
}

// A lone backup counts as an existing store too, so a new store is not started beside it.
bool store_file_exists(const AppState& state) {
    std::error_code ec;
    auto path = app_store::credentials_path(state);
    return std::filesystem::exists(path, ec) ||
           std::filesystem::exists(files::sibling(path, "bak"), ec);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Splits the scope at whitespace and compares only what follows the last slash, so "x/SMTP.Send"
// and "SMTP.Send" both count; the comparison is case-sensitive. One permission alone gives false.
bool has_both_permissions(std::string_view scope) {
    bool imap = false, smtp = false;
    std::size_t i = 0;
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    };
    while (i < scope.size()) {
        while (i < scope.size() && space(scope[i])) ++i;
        std::size_t start = i;
        while (i < scope.size() && !space(scope[i])) ++i;
        std::string_view part = scope.substr(start, i - start);
        if (part.empty()) continue;
        auto slash = part.rfind('/');
        std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
        imap = imap || name == "IMAP.AccessAsUser.All";
        smtp = smtp || name == "SMTP.Send";
    }
    return imap && smtp;
}

// The address is handed on for the user to open, so the host must match exactly: another
// subdomain, an IP address, plain http or a user name in front of the host is refused.
bool accepted_verification_host(const platform::text::Url& url) {
    return url.scheme == "https" && !url.has_credentials() &&
           url.host_kind == platform::text::Url::HostKind::domain &&
           (url.host == "login.microsoftonline.com" || url.host == "microsoft.com" ||
            url.host == "www.microsoft.com");
}

// The waiting answers of the token endpoint; anything else ends the sign-in.
std::optional<json> device_poll_pending(app::PendingOutlookLogin& pending, const json& answer,
                                        Clock::time_point now) {
    const std::string* error = string_of(answer, "error");
    if (!error) return std::nullopt;
    // With an interval of 5, slow_down makes it 10 and authorization_pending leaves it at 5;
    // repeated slow_down stops at 120. The wait is counted from the arrival of the answer,
    // replacing the time set before the request.
    if (*error == "slow_down")
        pending.interval = std::min<std::uint32_t>(pending.interval + 5, 120);
    else if (*error != "authorization_pending")
        return std::nullopt;
    pending.next_poll_at = now + std::chrono::seconds(pending.interval);
    return json{{"status", "pending"}, {"interval", pending.interval}};
}

// The password fields are not filled in, since the tokens in oauth take their place;
// login.personal only decides the SMTP host.
records::AccountConfig account_of(const records::Login& login, const records::Tokens& tokens) {
    records::AccountConfig a;
    a.name = login.name;
    a.email = login.email;
    a.username = login.email;
    a.imap_host = std::string(mail::microsoft_imap_host);
    a.imap_port = mail::microsoft_imap_port;
    a.smtp_host = std::string(login.personal ? mail::microsoft_smtp_host_personal
                                             : mail::microsoft_smtp_host_work);
    a.smtp_port = mail::microsoft_smtp_port;
    a.oauth = tokens;
    return a;
}

// Under the held sign-in lock: stores the account in the unlocked store, or in a new store made
// with the master password when no store file exists yet.
Result<void> store_account(const AppState& state, const records::AccountConfig& account,
                           const SecretString& master_password) {
    // The change goes into a copy, then to disk, and only then into memory, so a failed upsert or
    // save leaves the unlocked store as it was. The old object is replaced, not edited, so code
    // still holding it keeps a consistent view.
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_is_busy));
    records::Data copy;
    SecretString password;
    if (*guard) {
        copy = (*guard)->data;
        password = (*guard)->password;
    } else {
        // Asked again although begin checked it, because a store file may have appeared since then
        // and must not be replaced by a new store.
        if (store_file_exists(state)) return fail(std::string(unlock_first));
        password = master_password;
    }
    QUILL_TRY(mail::upsert_account(copy, account));
    QUILL_TRY(envelope::store_encrypt(app_store::credentials_path(state), copy, password));
    *guard = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{std::move(copy), std::move(password)});
    return {};
}

}  // namespace

// Only transport failures and bodies that are not JSON become errors here. A reply with a status
// such as 400 is returned as an answer, because the token endpoint reports "authorization_pending"
// that way and poll has to read it.
Result<MicrosoftAnswer> post_microsoft_form(std::string_view tenant, std::string_view endpoint,
                                            const std::vector<FormPair>& pairs,
                                            const OutlookSeams& seams) {
    std::string url =
        seams.identity_base + "/" + std::string(tenant) + "/oauth2/v2.0/" + std::string(endpoint);
    platform::net::HttpFormOptions options;
    options.max_body_bytes = max_answer_bytes;
    options.ca_file = seams.ca_file;
    auto outcome = platform::net::post_form(url, pairs, options);
    if (!outcome.reply) {
        switch (outcome.failure) {
            case platform::net::HttpFailure::unreachable:
                return fail("Microsoft ist gerade nicht erreichbar. Bitte erneut versuchen.");
            case platform::net::HttpFailure::read:
                return fail("Microsoft-Antwort konnte nicht gelesen werden.");
            case platform::net::HttpFailure::too_large:
                return fail("Microsoft-Antwort ist zu groß.");
        }
    }
    json body = json::parse(outcome.reply->body.view(), nullptr, false);
    if (body.is_discarded()) return fail("Microsoft hat eine ungültige Antwort geliefert.");
    return MicrosoftAnswer{outcome.reply->status, std::move(body)};
}

// The error code picks the sentence and nothing else from the reply reaches the user; a missing or
// unknown code gets the general one at the end.
std::string microsoft_error_text(const json& answer) {
    const std::string* error = string_of(answer, "error");
    std::string_view e = error ? std::string_view(*error) : std::string_view();
    if (e == "access_denied" || e == "authorization_declined")
        return "Die Microsoft-Anmeldung wurde abgelehnt.";
    if (e == "expired_token" || e == "invalid_grant" || e == "bad_verification_code")
        return "Die Microsoft-Anmeldung ist abgelaufen oder wurde widerrufen. Bitte erneut "
               "verbinden.";
    if (e == "invalid_scope") return "Der Microsoft-App fehlen die Freigaben für IMAP und SMTP.";
    if (e == "invalid_client" || e == "unauthorized_client")
        return "Die Microsoft-App-ID ist nicht für diese Anmeldung freigegeben. Bitte "
               "App-Registrierung und öffentliche Clientflows prüfen.";
    return "Microsoft konnte die Anmeldung nicht abschließen. Bitte App-Freigabe und "
           "Kontorichtlinien prüfen.";
}

Result<records::Tokens> parse_token_response(std::string_view client_id, std::string_view tenant,
                                             const json& answer,
                                             std::optional<std::string_view> previous_refresh,
                                             std::int64_t now_unix) {
    const std::string* type = string_of(answer, "token_type");
    if (!type || !equals_ignoring_ascii_case(*type, "bearer"))
        return fail("Microsoft hat keinen gültigen Zugang geliefert.");
    // A reply without a scope passes; one that names scopes must name both, since the same tokens
    // serve IMAP and SMTP.
    if (const std::string* scope = string_of(answer, "scope");
        scope && !has_both_permissions(*scope))
        return fail("Bitte sowohl IMAP- als auch SMTP-Zugriff bei Microsoft freigeben.");
    auto expires_in = integer_of(answer, "expires_in");
    if (!expires_in || *expires_in < 1 || *expires_in > 86400)
        return fail("Ungültige Microsoft-Gültigkeitsdauer.");
    records::Tokens tokens;
    tokens.client_id = std::string(client_id);
    tokens.tenant = std::string(tenant);
    if (const std::string* access = string_of(answer, "access_token"))
        tokens.access_token = SecretString(*access);
    // A renewal reply may omit the refresh token, in which case the previous one stays in use. At
    // the first sign-in there is no previous one, and the field stays empty for validate_tokens to
    // judge.
    if (const std::string* refresh = string_of(answer, "refresh_token"))
        tokens.refresh_token = SecretString(*refresh);
    else if (previous_refresh)
        tokens.refresh_token = SecretString(*previous_refresh);
    // With now_unix 1000 and expires_in 3600 this is 4600; refresh_outlook_token then renews from
    // 4480 on, when 4480 + 120 is no longer below 4600.
    tokens.expires_at = now_unix + *expires_in;
    QUILL_TRY(mail::validate_tokens(tokens));
    return tokens;
}

// The slot is written only at the end, so a failure on the way leaves an earlier pending sign-in
// in place; success replaces it, and polls with the old id are then told to start again.
Result<json> begin_outlook_login(const AppState& state, const records::Login& login,
                                 const OutlookSeams& seams) {
    QUILL_TRY(mail::validate_client_id(login.client_id, login.tenant));
    if (!mail::is_addr_spec(login.email)) return fail("Bitte die Outlook-E-Mail-Adresse angeben.");
    if (login.name.size() > 200) return fail("Der Absendername ist zu lang.");
    {
        // Released at the end of the block, before the sign-in lock is taken: poll takes these two
        // in the opposite order, and holding both here could leave each waiting for the other.
        auto store = QUILL_TRY(app::lock_area(*state.store, sentences::store_is_busy));
        if (!*store && store_file_exists(state)) return fail(std::string(unlock_first));
    }
    // Held across the request, so a poll or cancel meanwhile sees the new sign-in or the old one.
    auto slot = QUILL_TRY(app::lock_area(*state.outlook_login, sentences::outlook_login_busy));
    auto answer = QUILL_TRY(post_microsoft_form(
        login.tenant, "devicecode", {pair("client_id", login.client_id), pair("scope", scope_text)},
        seams));
    if (answer.status != 200) return fail(microsoft_error_text(answer.body));
    const json& body = answer.body;
    const std::string* device_code = string_of(body, "device_code");
    const std::string* user_code = string_of(body, "user_code");
    if (!device_code || device_code->empty() || device_code->size() > 63999 || !user_code ||
        user_code->empty() || user_code->size() > 99)
        return fail("Microsoft-Anmeldecode fehlt.");
    const std::string* uri = string_of(body, "verification_uri");
    if (!uri) return fail("Microsoft-Anmeldeadresse fehlt.");
    auto url = platform::text::parse_url(*uri);
    if (!url) return fail("Ungültige Microsoft-Anmeldeadresse.");
    if (!accepted_verification_host(*url)) return fail("Unbekannte Microsoft-Anmeldeadresse.");
    auto expires_in = integer_of(body, "expires_in");
    if (!expires_in || *expires_in < 1 || *expires_in > 3600)
        return fail("Ungültige Code-Gültigkeit.");
    std::int64_t interval = integer_of(body, "interval").value_or(5);
    // Missing, zero, negative and small values become 5 and large ones 60: 0 gives 5, 10 stays 10,
    // 300 gives 60.
    interval = interval < 6 ? 5 : std::min<std::int64_t>(interval, 60);

    app::PendingOutlookLogin pending;
    pending.login_id = platform::text::new_uuid_v4();
    pending.login = login;
    pending.device_code = SecretString(*device_code);
    auto now = steady_now(seams);
    pending.code_expires_at = now + std::chrono::seconds(*expires_in);
    pending.interval = static_cast<std::uint32_t>(interval);
    pending.next_poll_at = now + std::chrono::seconds(interval);
    json result{{"loginId", pending.login_id},
                {"userCode", *user_code},
                {"verificationUri", *uri},
                {"interval", interval},
                {"expiresIn", *expires_in}};
    *slot = std::move(pending);
    return result;
}

Result<json> poll_outlook_login(const AppState& state, std::string_view login_id,
                                const SecretString& master_password, const OutlookSeams& seams) {
    // Held for the whole poll, the request to Microsoft, the account test and the save included.
    auto slot = QUILL_TRY(app::lock_area(*state.outlook_login, sentences::outlook_login_busy));
    if (!*slot || (*slot)->login_id != login_id) return fail(std::string(restart_sentence));
    auto& pending = **slot;
    auto now = steady_now(seams);
    if (now > pending.code_expires_at) {
        slot->reset();
        return fail("Der Microsoft-Code ist abgelaufen. Bitte erneut anmelden.");
    }
    {
        // With no unlocked store, this password will encrypt the new one, so its length is checked
        // before Microsoft is asked; with an unlocked store it is not used.
        auto store = QUILL_TRY(app::lock_area(*state.store, sentences::store_is_busy));
        if (!*store && envelope::count_characters(master_password.view()) < 8)
            return fail("Bitte ein App-Passwort mit mindestens 8 Zeichen festlegen.");
    }
    if (!pending.tokens) {
        // A poll that comes too early is answered here without a request, so the caller cannot ask
        // Microsoft faster than the interval allows.
        if (now < pending.next_poll_at)
            return json{{"status", "pending"}, {"interval", pending.interval}};
        // Moved on before the request, so a request that fails without a reply also delays the
        // next one.
        pending.next_poll_at = now + std::chrono::seconds(pending.interval);
        const records::Login& login = pending.login;
        auto answer = QUILL_TRY(post_microsoft_form(login.tenant, "token",
                                                    {pair("client_id", login.client_id),
                                                     pair("grant_type", device_code_grant),
                                                     {"device_code", pending.device_code}},
                                                    seams));
        if (answer.status != 200) {
            if (auto waiting = device_poll_pending(pending, answer.body, steady_now(seams)))
                return *waiting;
            // login refers into the slot and dangles after the reset, so it must not be used from
            // here on.
            slot->reset();
            return fail(microsoft_error_text(answer.body));
        }
        pending.tokens = QUILL_TRY(parse_token_response(login.client_id, login.tenant, answer.body,
                                                        std::nullopt, unix_now(seams)));
    }
    // From here on the tokens stay with the sign-in until the account is stored, so a failed
    // test or save is retried by the next poll without asking Microsoft again.
    records::AccountConfig account = account_of(pending.login, *pending.tokens);
    QUILL_TRY(mail::validate_account_config(account));
    QUILL_TRY(mail::verify_account(account, seams.mail));
    QUILL_TRY(store_account(state, account, master_password));
    // Emptied only after the save; account is a copy of its own, so the summary below can still be
    // built.
    slot->reset();
    return json{{"status", "completed"}, {"account", mail::account_summary_json(account)}};
}

// Answers the same whether or not something was cancelled; the id test keeps a late cancel from
// ending a newer sign-in.
Result<json> cancel_outlook_login(const AppState& state, std::string_view login_id) {
    auto slot = QUILL_TRY(app::lock_area(*state.outlook_login, sentences::outlook_login_busy));
    if (*slot && (*slot)->login_id == login_id) slot->reset();
    return json{{"cancelled", true}};
}

Result<records::AccountConfig> refresh_outlook_token(const AppState& state,
                                                     const OutlookSeams& seams) {
    // The account as stored; nothing more to do when it signs in with a password or its access
    // token is still good for more than two minutes.
    auto stored = [&](bool& done) -> Result<records::AccountConfig> {
        auto account = QUILL_TRY(app_store::require_unlocked_store(state));
        done = !account.oauth;
        if (done) return account;
        QUILL_TRY(mail::validate_tokens(*account.oauth));
        done = unix_now(seams) + 120 < account.oauth->expires_at;
        return account;
    };
    bool done = false;
    auto account = QUILL_TRY(stored(done));
    if (done) return account;
    // A second renewal waits for the first and then takes its token: asking Microsoft with the
    // refresh token the first one has just used up would fail that mail request.
    std::lock_guard<std::mutex> renewing(renewal_mutex(state, account.email));
    account = QUILL_TRY(stored(done));
    if (done) return account;
    const records::Tokens& old = *account.oauth;
    auto answer = QUILL_TRY(post_microsoft_form(old.tenant, "token",
                                                {pair("client_id", old.client_id),
                                                 pair("grant_type", "refresh_token"),
                                                 {"refresh_token", old.refresh_token},
                                                 pair("scope", scope_text)},
                                                seams));
    if (answer.status != 200) return fail(microsoft_error_text(answer.body));
    auto fresh = QUILL_TRY(parse_token_response(old.client_id, old.tenant, answer.body,
                                                old.refresh_token.view(), unix_now(seams)));
    // The new tokens are saved before they are returned, so a failed save fails the request
    // instead of carrying on with a refresh token that exists only in memory.
    QUILL_TRY(store_updates::store_update_account_tokens(state, account.email,
                                                         old.refresh_token.view(), fresh));
    // old refers to the tokens replaced here, so this must stay after its last use.
    account.oauth = std::move(fresh);
    return account;
}

Result<void> save_customer_mail_cursor(const AppState& state, std::string_view api_key,
                                       std::string_view source_key, std::uint32_t uid,
                                       std::uint32_t validity) {
    // The check and the write share one hold of the store lock, so a position never lands after
    // a saved change that switched the intake off.
    return app_store::update_store(state, [&](records::Data& data) -> Result<void> {
        // The stored api_key must equal the one the caller passes, so a position that belongs to
        // an earlier configuration is refused, as is one whose intake is off.
        const auto& kb = data.ridge_note;
        if (!kb || kb->api_key.view() != api_key || !kb->knowledge_storage ||
            !kb->customer_mail_sync)
            return fail("Kundenwissen wurde deaktiviert.");
        // Replaces any position already stored for this source, lower or higher; UID and validity
        // are written together.
        data.customer_mail_cursors[std::string(source_key)] =
            records::Cursor{.validity = validity, .uid = uid};
        return {};
    });
}

}  // namespace quill::outlook_auth
