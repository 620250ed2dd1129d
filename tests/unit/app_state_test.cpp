/*
 * Checks how the shared application state behaves when it is copied, locked and left behind by a
 * holder that failed. Copies of a state point at the same lock objects, so the tests work through
 * one copy and observe the effect through another. Locks are made unusable with
 * fail_while_holding, after which the next user must get an error text that depends on the
 * operation, not on the lock. The last tests cover prepare_account_context, which consults the
 * store lock when an account id is passed and leaves it alone otherwise.
 */
#include "profile/app_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

namespace quill::app {
namespace {

using namespace std::chrono_literals;

TEST(AppState, StartsWithEveryLockFreeAndEverySlotEmpty) {
    // Read before the state is built, so that next_attempt can be bracketed between this and a
    // later reading. The steady clock does not run backwards, so both bounds hold exactly when the
    // time was set during creation.
    auto before = std::chrono::steady_clock::now();
    AppState state = create_app_state("/tmp/quill-daten");
    EXPECT_EQ(state.data_dir, "/tmp/quill-daten");
    EXPECT_FALSE(state.account_id);
    // The first star opens the optional guard, the second reaches the guarded slot. The guard is a
    // temporary and releases the lock at the end of the statement, which is why the following
    // lines can lock again.
    EXPECT_FALSE(**state.store->lock());
    EXPECT_FALSE(state.customer_mail_state->lock().value()->error);
    EXPECT_FALSE(state.semantic_state->lock().value()->last_error);
    EXPECT_GE(state.semantic_state->lock().value()->next_attempt, before);
    EXPECT_LE(state.semantic_state->lock().value()->next_attempt, std::chrono::steady_clock::now());
    EXPECT_TRUE(state.incoming_state->lock().value()->empty());
    EXPECT_FALSE(**state.outlook_login->lock());
    for (auto* lock : {state.mail_lock.get(), state.mail_store_lock.get(),
                       state.profile_files_lock.get(), state.kb_lock.get(), state.sync_lock.get()})
        EXPECT_EQ(lock->try_lock().first, AreaLock<>::TryState::acquired);
}

TEST(AppState, CopiesShareTheLocksButNotTheRequestAccount) {
    AppState registered = create_app_state("/daten");
    AppState copy = registered;
    // The account id is a plain value in the state, so setting it for one request leaves the
    // registered state as it was.
    copy.account_id = "mailbox-abc";
    EXPECT_FALSE(registered.account_id);

    // A lock taken through the copy holds off a user of the original until it is released.
    auto held = copy.mail_lock->lock();
    // The launch policy matters: a deferred task would run inside get() on this thread, and
    // wait_for would report deferred instead of timeout.
    auto other = std::async(std::launch::async, [&] {
        auto guard = registered.mail_lock->lock();
        return guard.has_value();
    });
    EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
    // Must come before get(), which would otherwise wait for a thread that is itself waiting for
    // this lock.
    held.reset();
    EXPECT_TRUE(other.get());

    // Data behind a lock is the same object in every copy.
    copy.incoming_state->lock().value()->emplace("k", 1);
    EXPECT_EQ(registered.incoming_state->lock().value()->count("k"), 1u);
}

// Leaves a lock unusable the way a failing holder does: by an exception while holding it.
template <class T>
void fail_while_holding(AreaLock<T>& lock) {
    try {
        // The guard is destroyed while the exception unwinds the stack, and that is what marks the
        // lock unusable. The catch below then swallows the exception, so the state of the lock is
        // the one trace left.
        auto guard = lock.lock();
        throw std::runtime_error("Fehler mitten in der Arbeit");
    } catch (const std::runtime_error&) {
    }
}

TEST(AppState, AnUnusableLockGivesEachCallerItsOwnSentence) {
    // Pairs one way to break a lock with one way to use the same lock, plus the sentence the use
    // must then return.
    struct Case {
        std::function<void(AppState&)> poison;
        std::function<Result<void>(AppState&)> use;
        std::string_view sentence;
    };
    // Generic because the member pointers have different types, one for each kind of guarded data.
    // The std::function fields hide that difference so the cases fit into one vector.
    auto via = [](auto member, std::string_view sentence) {
        return Case{[member](AppState& s) { fail_while_holding(*(s.*member)); },
                    [member, sentence](AppState& s) -> Result<void> {
                        QUILL_TRY(lock_area(*(s.*member), sentence));
                        return {};
                    },
                    sentence};
    };
    // The same lock appears with several sentences, for example the store lock with three: the
    // text is chosen by the caller and passed to lock_area, not stored in the lock.
    std::vector<Case> cases{
        via(&AppState::store, sentences::store_locked),
        via(&AppState::store, sentences::store_is_busy),
        via(&AppState::store, sentences::store_busy),
        via(&AppState::mail_lock, sentences::mail_locked),
        via(&AppState::mail_lock, sentences::mail_busy),
        via(&AppState::mail_store_lock, sentences::mail_store_is_busy),
        via(&AppState::mail_store_lock, sentences::view_busy),
        via(&AppState::profile_files_lock, sentences::calendar_busy),
        via(&AppState::profile_files_lock, sentences::settings_busy),
        via(&AppState::kb_lock, sentences::ridgenote_busy),
        via(&AppState::kb_lock, sentences::analysis_busy),
        via(&AppState::semantic_state, sentences::search_index_busy),
        via(&AppState::outlook_login, sentences::outlook_login_busy),
        via(&AppState::sync_lock, sentences::sync_busy),
        via(&AppState::sync_lock, sentences::calendar_sync_busy),
    };
    for (const auto& c : cases) {
        // An unusable lock stays unusable, so each case needs a fresh state.
        AppState registered = create_app_state("/daten");
        AppState failing = registered;
        AppState later = registered;
        // Shows that the use succeeds before the failure, so the error below comes from the
        // poisoning alone.
        EXPECT_TRUE(c.use(later).ok());
        c.poison(failing);
        auto result = c.use(later);
        ASSERT_FALSE(result.ok()) << c.sentence;
        EXPECT_EQ(result.error(), c.sentence);
    }
}

TEST(PrepareAccountContext, WithoutAnAccountItNeitherTestsNorLocks) {
    AppState registered = create_app_state("/daten");
    // Another thread holds the store lock: a call that took it would hang here.
    auto held = registered.store->lock();
    auto prepared = std::async(std::launch::async,
                               [&] { return prepare_account_context(registered, std::nullopt); });
    ASSERT_EQ(prepared.wait_for(5s), std::future_status::ready);
    auto copy = prepared.get();
    ASSERT_TRUE(copy.ok());
    EXPECT_FALSE(copy->account_id);
    // Compares the pointers: the prepared context shares the store lock itself, not an equal copy
    // of it.
    EXPECT_EQ(copy->store, registered.store);
    // Needed before the next step, because fail_while_holding locks the store from this same
    // thread.
    held.reset();

    // A store lock left unusable does not matter either.
    fail_while_holding(*registered.store);
    EXPECT_TRUE(prepare_account_context(registered, std::nullopt).ok());
}

TEST(PrepareAccountContext, WithAnAccountTheStoreMustBeUnlocked) {
    AppState registered = create_app_state("/daten");
    // An empty id still counts as a given id, unlike nullopt, so it must be refused as well.
    for (std::string id : {"mailbox-" + std::string(64, 'a'), std::string()}) {
        auto prepared = prepare_account_context(registered, id);
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(prepared.error(), "Bitte verbinde oder entsperre dein Mailkonto.");
    }
    EXPECT_FALSE(registered.account_id);
    EXPECT_EQ(registered.store->try_lock().first, AreaLock<StoreSlot>::TryState::acquired)
        << "the store lock is released after the test";
}

TEST(PrepareAccountContext, AnUnusableStoreLockGivesItsSentence) {
    AppState registered = create_app_state("/daten");
    fail_while_holding(*registered.store);
    // The store is also empty here, so without the poisoning this call would ask the user to
    // connect or unlock the account. The broken lock is reported first.
    auto prepared = prepare_account_context(registered, "mailbox-1");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), "App-Speicher ist gesperrt.");
}

}  // namespace
}  // namespace quill::app
