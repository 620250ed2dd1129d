// The steps of one background pass, shared by its source files: the mail steps and the calendar
// steps work on the pass's state and notices.
#pragma once

#include <cstdint>
#include <vector>

#include "background/background_pass.hpp"

namespace quill::background_pass::detail {

struct Pass {
    const AppState& state;
    const PassHooks& hooks;
    const PassSeams& seams;
    std::uint64_t badge_days = 0;
    NotificationState& stored;
    std::vector<Json>& notices;
};

Json notice(std::string_view title, Json body);
// "<n> neue Nachricht(en)."
std::string count_body(std::uint64_t count);

// The INBOX of every account of snapshot_accounts, one after the other.
void check_accounts(Pass& pass);
// The team mailboxes of the cloud account, in the account server's order.
void check_team_mailboxes(Pass& pass);
// The synchronisation trigger and the reminders due at `now`; a failure fails the pass.
Result<void> run_calendar_steps(Pass& pass, std::chrono::system_clock::time_point now);

}  // namespace quill::background_pass::detail
