#include "background/background_pass.hpp"

#include <utility>
#include <vector>

#include "background/background_pass_steps.hpp"
#include "profile/files.hpp"
#include "profile/preferences.hpp"

namespace quill::background_pass {

namespace {

// A state file that is not there, nor its backup, starts the empty state. A save stopped between
// its two renames leaves only the backup, whose cursors still hold.
Result<NotificationState> read_state(const std::filesystem::path& path) {
    if (!files::target_or_backup_exists(path)) return NotificationState{};
    std::string text = QUILL_TRY(files::read_file_or_backup(path));
    return read_notification_state(text);
}

}  // namespace

namespace detail {

Json notice(std::string_view title, Json body) {
    return Json{{"title", std::string(title)}, {"body", std::move(body)}};
}

std::string count_body(std::uint64_t count) {
    return std::to_string(count) + " neue Nachricht(en).";
}

}  // namespace detail

Result<NotificationState> read_notification_state(std::string_view text) {
    auto state = codec::read_json<NotificationState>(text);
    if (!state) return fail(std::string(sentences::state_unreadable));
    return std::move(state).value();
}

std::string write_notification_state(const NotificationState& state) {
    return codec::write_json(state);
}

platform::AreaLock<>& background_pass_lock() {
    // Never destroyed: a pass on the blocking pool may still run while the program ends.
    static auto* lock = new platform::AreaLock<>();
    return *lock;
}

RefreshSet& running_inbox_refreshes() {
    // Never destroyed: detached refresh threads may outlive everything else.
    static auto* set = new RefreshSet();
    return *set;
}

Result<Json> run_background_check(const AppState& state, const PassHooks& hooks,
                                  const PassSeams& seams) {
    platform::AreaLock<>& pass_lock = seams.pass_lock ? *seams.pass_lock : background_pass_lock();
    auto held = QUILL_TRY(app::lock_area(pass_lock, sentences::pass_busy));

    auto preferences = QUILL_TRY(preferences::load_preferences(state.data_dir));
    if (!preferences.background_enabled) return Json{{"notifications", Json::array()}};

    const std::filesystem::path path = state.data_dir / state_file_name;
    NotificationState stored = QUILL_TRY(read_state(path));
    std::vector<Json> notices;
    detail::Pass pass{state, hooks, seams, preferences.badge_days, stored, notices};

    if (hooks.register_mailbox) (void)hooks.register_mailbox(state);
    if (preferences.poll_seconds != 0) {
        detail::check_accounts(pass);
        detail::check_team_mailboxes(pass);
    }
    QUILL_TRY(detail::run_calendar_steps(pass, seams.now()));

    QUILL_TRY(files::write_file_atomic(path, write_notification_state(stored)));
    return Json{{"notifications", Json(std::move(notices))}};
}

}  // namespace quill::background_pass
