/*
 * Binds each cloud command to its function in the cloud layer and holds no logic beyond repacking
 * arguments. The handlers that make requests share one constant set of seams, while the status
 * handler needs none. Payloads are moved through unread, so checking them is left to the called
 * functions.
 */
#include "app/cloud_commands.hpp"

#include <memory>
#include <utility>

#include "cloud/cloud_sync.hpp"

namespace quill::cloud_commands {

using app::AppState;
using app::Outcome;
using platform::crypto::SecretString;

void register_cloud_commands(app::CommandBodies& bodies, cloud::CloudSeams seams) {
    // Each closure keeps a share of the seams, so they live as long as one handler does, and
    // copying a handler copies a pointer, not the seams.
    auto shared = std::make_shared<const cloud::CloudSeams>(std::move(seams));
    bodies.cloud_status = [](const AppState& state, app::NoArguments) -> Outcome {
        return cloud::cloud_status(state);
    };
    // The state is taken by value here and in the other account jobs, so a job works on its own
    // AppState object and not on a reference to the caller's.
    bodies.cloud_touch = [shared](AppState state, app::NoArguments) -> Outcome {
        return cloud::cloud_session_check(state, *shared);
    };
    bodies.cloud_logout = [shared](AppState state, app::NoArguments) -> Outcome {
        return cloud::cloud_logout_body(state, *shared);
    };
    bodies.cloud_team = [shared](AppState state, app::PayloadArgs args) -> Outcome {
        return cloud::cloud_team_request(state, std::move(args.payload), *shared);
    };
    bodies.cloud_managed_ai = [shared](AppState state, app::PayloadArgs args) -> Outcome {
        return cloud::cloud_managed_ai_request(state, std::move(args.payload), *shared);
    };
    bodies.cloud_security = [shared](AppState state, app::PayloadArgs args) -> Outcome {
        return cloud::cloud_security_request(state, std::move(args.payload), *shared);
    };
    bodies.cloud_calendar_preferences = [shared](AppState state, app::PayloadArgs args) -> Outcome {
        return cloud::cloud_command_request(state, std::move(args.payload), *shared);
    };
    bodies.cloud_login = [shared](AppState state, app::CloudLoginArgs args) -> Outcome {
        cloud::LoginRequest request;
        request.url = std::move(args.url);
        request.email = std::move(args.email);
        request.password = SecretString(args.password);
        // Destroying a string does not clear its memory, so the plain password is wiped here. This
        // must come after the line above, or the request would receive the wiped text.
        platform::crypto::wipe_string(args.password);
        request.register_account = args.register_account;
        request.otp = std::move(args.otp);
        return cloud::cloud_login_body(state, request, *shared);
    };
    bodies.cloud_sync = [shared](AppState state, app::CloudSyncArgs args) -> Outcome {
        return cloud::cloud_sync_body(state, args.direction, *shared);
    };
    // No state copy: recovery works while the store is locked and no account is stored.
    bodies.cloud_recover = [shared](app::CloudRecoverArgs args) -> Outcome {
        return cloud::cloud_recover_request(args.url, std::move(args.payload), *shared);
    };
}

}  // namespace quill::cloud_commands
