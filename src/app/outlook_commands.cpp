/*
 * Binds the three Microsoft sign-in commands to the sign-in code, handing each the state and its
 * arguments.
 */
#include "app/outlook_commands.hpp"

#include <memory>
#include <utility>

namespace quill::outlook_commands {

using app::AppState;

void register_outlook_commands(app::CommandBodies& bodies, outlook_auth::OutlookSeams seams) {
    // Begin and poll both hold this pointer, so one read-only set of seams lives as long as either
    // body, without a copy per call.
    auto shared = std::make_shared<const outlook_auth::OutlookSeams>(std::move(seams));
    bodies.outlook_begin = [shared](AppState state, app::OutlookBeginArgs args) -> app::Outcome {
        return outlook_auth::begin_outlook_login(state, args.config, *shared);
    };
    bodies.outlook_poll = [shared](AppState state, app::OutlookPollArgs args) -> app::Outcome {
        return outlook_auth::poll_outlook_login(state, args.login_id, args.master_password,
                                                *shared);
    };
    // Cancelling takes no seams, so this body captures nothing.
    bodies.outlook_cancel = [](AppState state, app::OutlookCancelArgs args) -> app::Outcome {
        return outlook_auth::cancel_outlook_login(state, args.login_id);
    };
}

}  // namespace quill::outlook_commands
