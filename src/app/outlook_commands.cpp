#include "app/outlook_commands.hpp"

#include <memory>
#include <utility>

namespace quill::outlook_commands {

using lib::AppState;

void register_outlook_commands(lib::CommandBodies& bodies, outlook_auth::OutlookSeams seams) {
    auto shared = std::make_shared<const outlook_auth::OutlookSeams>(std::move(seams));
    bodies.outlook_begin = [shared](AppState state, lib::OutlookBeginArgs args) -> lib::Outcome {
        return outlook_auth::begin_outlook_login(state, args.config, *shared);
    };
    bodies.outlook_poll = [shared](AppState state, lib::OutlookPollArgs args) -> lib::Outcome {
        return outlook_auth::poll_outlook_login(state, args.login_id, args.master_password,
                                                *shared);
    };
    bodies.outlook_cancel = [](AppState state, lib::OutlookCancelArgs args) -> lib::Outcome {
        return outlook_auth::cancel_outlook_login(state, args.login_id);
    };
}

}  // namespace quill::outlook_commands
