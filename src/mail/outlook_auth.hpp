// Microsoft accounts: the device-code sign-in (begin, poll, cancel) that turns a confirmed sign-in
// into a stored mail account, the renewal of the access token before mail work, and the save of a
// customer-mail reading position.
//
// For the mail code: call `refresh_outlook_token` before opening an IMAP or SMTP session for the
// request's account; it returns that account with tokens that stay valid for more than two
// minutes (renewed and stored when due), or the account unchanged when it signs in with a
// password. Its sentence is the mail work's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/mail_send.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/net/http_form.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::outlook_auth {

using app::AppState;
using nlohmann::json;
using platform::crypto::SecretString;

// Microsoft's published values, kept next to the mail endpoints of mail_account_rules.hpp.
inline constexpr std::string_view identity_base = "https://login.microsoftonline.com";
inline constexpr std::string_view scope_text =
    "offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
    "https://outlook.office.com/SMTP.Send";
inline constexpr std::string_view device_code_grant =
    "urn:ietf:params:oauth:grant-type:device_code";

// Build parameters of test code; the program uses the defaults.
struct OutlookSeams {
    std::string identity_base{outlook_auth::identity_base};
    std::optional<std::string> ca_file;  // the only trusted root of the identity service
    mail::MailSeams mail;                // the account test of a finished sign-in
    std::function<std::chrono::steady_clock::time_point()> steady_now;  // empty: steady_clock
    std::function<std::int64_t()> unix_now;  // Unix seconds; empty: the system clock
};

struct MicrosoftAnswer {
    long status = 0;
    json body;
};

// POST of the form pairs to "<base>/<tenant>/oauth2/v2.0/<endpoint>"; any status with a JSON body
// is an answer.
Result<MicrosoftAnswer> post_microsoft_form(std::string_view tenant, std::string_view endpoint,
                                            const std::vector<platform::net::FormPair>& pairs,
                                            const OutlookSeams& seams = {});

// The sentence for Microsoft's "error" member; Microsoft's own description is never shown.
std::string microsoft_error_text(const json& answer);

// The tokens of a 200 answer of the token endpoint. Without a new "refresh_token" the previous one
// is kept. `now_unix` is the current time in Unix seconds.
Result<records::Tokens> parse_token_response(std::string_view client_id, std::string_view tenant,
                                             const json& answer,
                                             std::optional<std::string_view> previous_refresh,
                                             std::int64_t now_unix);

// {"expiresIn","interval","loginId","userCode","verificationUri"}; replaces any pending sign-in.
Result<json> begin_outlook_login(const AppState& state, const records::Login& login,
                                 const OutlookSeams& seams = {});

// {"interval","status":"pending"} or {"account": summary,"status":"completed"}. The master
// password counts only while no app store is unlocked; it becomes the password of a new store.
Result<json> poll_outlook_login(const AppState& state, std::string_view login_id,
                                const SecretString& master_password,
                                const OutlookSeams& seams = {});

// {"cancelled":true} always; drops the pending sign-in only when its id matches.
Result<json> cancel_outlook_login(const AppState& state, std::string_view login_id);

// The request's account with usable tokens: renewed at Microsoft and stored once 120 seconds or
// less of the access token's life remain. A failed renewal leaves the stored tokens as they were.
// Renewals of one account run one at a time; one that waited uses the token the other stored.
Result<records::AccountConfig> refresh_outlook_token(const AppState& state,
                                                     const OutlookSeams& seams = {});

// Stores the reading position of one customer-mail source, only while the knowledge service's
// key is still `api_key` and both knowledge storage and customer-mail intake are on.
Result<void> save_customer_mail_cursor(const AppState& state, std::string_view api_key,
                                       std::string_view source_key, std::uint32_t uid,
                                       std::uint32_t validity);

}  // namespace quill::outlook_auth
