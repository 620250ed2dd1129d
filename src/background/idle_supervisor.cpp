#include "background/idle_supervisor.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "profile/preferences.hpp"

namespace quill::idle_supervisor {

namespace {

// A table entry: set by the watcher thread as its last act; the supervisor only reads it.
using Ended = std::shared_ptr<std::atomic<bool>>;

bool watching_wanted(const AppState& state) {
    auto preferences = preferences::load_preferences(state.data_dir);
    return preferences && preferences->background_enabled && preferences->poll_seconds != 0;
}

using SharedWatchSeams = std::shared_ptr<const inbox_watcher::WatchSeams>;

// Starts the watcher's thread; false when the thread could not be started.
bool start_watcher(const platform::runtime::ThreadStarter& start_thread,
                   const SharedWatchSeams& watch, inbox_watcher::WatchContext context,
                   const Ended& ended) {
    auto body = [context = std::move(context), ended, watch]() mutable {
        try {
            inbox_watcher::watch_inbox_idle(std::move(context), *watch);
        } catch (...) {
            // An exception has nobody to go to; the watcher simply ends.
        }
        ended->store(true);
    };
    try {
        return start_thread(std::move(body));
    } catch (...) {
        return false;
    }
}

}  // namespace

std::vector<AppState> snapshot_accounts(const AppState& state) {
    auto guard = state.store->lock();
    if (!guard || !**guard) return {};
    // Only the two account members take part in the carry-over of the older single account.
    records::Data copy;
    copy.account = (**guard)->data.account;
    copy.accounts = (**guard)->data.accounts;
    mail::migrate_legacy_account(copy);
    std::vector<AppState> contexts;
    contexts.reserve(copy.accounts.size());
    for (const auto& entry : copy.accounts) {
        AppState context = state;
        context.account_id = entry.first;
        contexts.push_back(std::move(context));
    }
    return contexts;
}

void supervise_idle_watchers(AppState state, AppHandlePtr handle, WakeSignal wakeup,
                             const SupervisorSeams& seams) {
    // Each watcher shares the seams, so a watcher may outlive this thread in test code.
    const auto watch = std::make_shared<const inbox_watcher::WatchSeams>(seams.watch);
    std::map<std::string, Ended> watchers;
    for (;;) {
        std::erase_if(watchers, [](const auto& entry) { return entry.second->load(); });
        if (watching_wanted(state)) {
            for (AppState& context : snapshot_accounts(state)) {
                const std::string id = *context.account_id;
                if (watchers.contains(id)) continue;
                Ended ended = std::make_shared<std::atomic<bool>>(false);
                // A refused thread leaves no entry; the next cycle tries again.
                if (start_watcher(seams.start_thread, watch, {std::move(context), handle, wakeup},
                                  ended))
                    watchers.emplace(id, std::move(ended));
            }
        }
        if (!watch->sleep(cycle)) return;
    }
}

void supervise_idle_watchers(AppState state, AppHandlePtr handle, WakeSignal wakeup) {
    supervise_idle_watchers(std::move(state), std::move(handle), std::move(wakeup),
                            SupervisorSeams{});
}

}  // namespace quill::idle_supervisor
