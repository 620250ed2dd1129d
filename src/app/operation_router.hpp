// The core operation router behind the command app_request: 34 named operations, each with the
// payload members it reads, the locks the router itself takes and the subsystem that does the
// work. The account of a request comes from the payload's `accountId` and is checked before the
// operation's name is looked at.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_dispatch.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/records.hpp"

namespace quill::operation_router {

using Json = nlohmann::json;
using app::AppState;
using platform::crypto::SecretString;

// The subsystems the router and the account commands hand work to, one member per subsystem
// call. `default_services()` fills each with its subsystem's code as far as this build has it;
// tests bring their own. A member left empty answers "Diese Funktion ist noch nicht verfügbar.".
struct Services {
    // The account's rules, without network.
    std::function<Result<void>(const records::AccountConfig&)> validate_account;
    // A real IMAP login and SMTP session against the account's servers.
    std::function<Result<void>(const records::AccountConfig&)> verify_account;

    // preferences.json: the six members as an object (the defaults when there is no file).
    std::function<Result<Json>(const AppState&)> load_preferences;
    // Checks and writes the value; the saved preferences object.
    std::function<Result<Json>(const AppState&, const Json& value)> save_preferences;
    // The keys and values of a shared interface preferences patch.
    std::function<Result<void>(const std::map<std::string, Json>&)> validate_shared_preferences;

    // The local mail store's read of a "cached" request; no server, no mail-access lock.
    std::function<Result<Json>(const AppState&, const Json& payload)> mail_store_query;
    // Every other mail operation; the caller holds the mail-access lock.
    std::function<Result<Json>(const AppState&, std::string_view operation, Json payload)>
        handle_mail_request;
    // The per-device mail view (the whole payload).
    std::function<Result<Json>(const AppState&, const Json& payload)> parse_saved_view;
    std::function<Result<Json>(const AppState&, std::string_view operation, const Json& payload)>
        addressbook_operation;

    // The Microsoft device-code sign-in.
    std::function<Result<Json>(const AppState&, records::Login)> begin_outlook_login;
    std::function<Result<Json>(const AppState&, std::string_view login_id,
                               const SecretString& app_password)>
        poll_outlook_login;
    std::function<Result<Json>(const AppState&, std::string_view login_id)> cancel_outlook_login;

    // Operations whose steps come with their own subsystems; each is given the operation's name
    // and the payload as it came.
    using Operations =
        std::function<Result<Json>(const AppState&, std::string_view operation, Json payload)>;
    Operations calendar;           // calendar_* operations
    Operations invitations;        // invitation_action
    Operations assistant;          // ai_* operations
    Operations semantic_search;    // semantic_request
    Operations knowledge_service;  // rn_* operations
};

// Calls a member of Services, or answers that its subsystem is not in this build yet.
template <class R, class... Params, class... Args>
R call_seam(const std::function<R(Params...)>& seam, Args&&... args) {
    if (!seam) return fail(std::string(app::sentences::not_yet_available));
    return seam(std::forward<Args>(args)...);
}

// What this build has of each subsystem.
const Services& default_services();

// The 34 operation names in byte order.
const std::array<std::string_view, 34>& operation_names();

// Runs one operation: the request account of the payload is set on a copy of the state (and
// checked) first, then the name is matched, then the operation reads its members and works. The
// payload is taken over.
Result<Json> core_dispatch(const AppState& state, std::string_view operation, Json payload,
                           const Services& services = default_services());

// Fills the body of app_request.
void register_core_commands(app::CommandBodies& bodies,
                            const Services& services = default_services());

}  // namespace quill::operation_router
