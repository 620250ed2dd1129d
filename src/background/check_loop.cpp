/*
 * Repeats one cycle: a background check on the blocking pool, its notices shown from within that
 * same job, then a wait. The job's arguments sit in one shared constant block, while the wait
 * function and the signal stay with the coroutine. The first check runs before any wait, and a
 * failed check leads to the same wait as a successful one.
 */
#include "background/check_loop.hpp"

#include <memory>
#include <string>
#include <utility>

#include "profile/preferences.hpp"

namespace quill::check_loop {

namespace {

// What every cycle's job gets; shared, so that a job never depends on the loop's frame.
struct Inputs {
    AppHandlePtr handle;
    AppState state;
    background_pass::PassHooks hooks;
    background_pass::PassSeams seams;
};

// A job's value; the outcome alone matters, and a job that did not end normally is ignored.
struct Done {};

// A member of another type, such as a numeric title, gives the fallback instead of a conversion
// exception; an empty string is kept.
std::string text_member(const nlohmann::json& element, const char* name, std::string fallback) {
    if (!element.is_object()) return fallback;
    auto it = element.find(name);
    if (it == element.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

}  // namespace

Task<bool> wait_for_wakeup(const WakeSignal& wakeup, std::chrono::seconds limit) {
    co_return co_await wakeup.wait_for(limit);
}

std::chrono::seconds poll_wait(const std::filesystem::path& data_dir) {
    auto preferences = preferences::load_preferences(data_dir);
    if (!preferences || preferences->poll_seconds == 0) return fallback_wait;
    // Compared unsigned, before the cast: from 3153600000 seconds up the cap is returned, so a
    // huge stored value cannot turn negative below.
    if (preferences->poll_seconds >= static_cast<std::uint64_t>(longest_wait.count()))
        return longest_wait;
    return std::chrono::seconds(static_cast<std::int64_t>(preferences->poll_seconds));
}

void show_notifications(AppHandle& handle, const nlohmann::json& value) {
    if (!value.is_object()) return;
    auto list = value.find("notifications");
    if (list == value.end() || !list->is_array()) return;
    for (const nlohmann::json& element : *list) {
        // An element that is no object still shows a notification, with the default title and an
        // empty body.
        handle.notify(text_member(element, "title", std::string(default_title)),
                      text_member(element, "body", std::string()));
    }
}

void notify_background_results(const AppHandlePtr& handle, const AppState& state,
                               const background_pass::PassHooks& hooks,
                               const background_pass::PassSeams& seams) {
    auto result = background_pass::run_background_check(state, hooks, seams);
    // Background work tells nobody of its failures.
    if (!result) return;
    show_notifications(*handle, *result);
}

Task<> background_check_loop(Runtime& runtime, AppHandlePtr handle, AppState state,
                             WakeSignal wakeup, background_pass::PassHooks hooks, LoopSeams seams) {
    // Only the pass member is moved out of seams; its wait function is still called in every
    // cycle.
    auto inputs = std::make_shared<const Inputs>(
        Inputs{std::move(handle), std::move(state), std::move(hooks), std::move(seams.pass)});
    for (;;) {
        auto job = runtime.blocking([inputs] {
            notify_background_results(inputs->handle, inputs->state, inputs->hooks, inputs->seams);
            return Done{};
        });
        (void)co_await job;
        // Asked again after each pass, so a changed interval applies from the next wait on.
        const std::chrono::seconds limit = poll_wait(inputs->state.data_dir);
        (void)co_await seams.wait(wakeup, limit);
    }
}

}  // namespace quill::check_loop
