// The index work queue: identity, order, the limit, cleared failures, and the store update that
// queues one task. (The embedding requests are tested against the fake service in
// tests/integration/semantic_embeddings_test.cpp.)
#include "assistant/semantic_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "support/temp_dir.hpp"

namespace quill::semantic_service {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;
using records::Failure;
using records::Task;

const std::string full = "Die Suchindex-Warteschlange ist voll.";

// The id comes first here because the tests vary it most; Task itself is built as email, folder,
// id, stable id.
Task task(std::string id, std::string email = "a@x.de", std::string folder = "INBOX",
          std::string stable = "") {
    return Task{std::move(email), std::move(folder), std::move(id), std::move(stable)};
}

// The stable id is left out, as it is no part of a task's identity. Tests that depend on it read
// it from the task directly.
std::vector<std::string> ids(const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const Task& t : tasks) out.push_back(t.email + "/" + t.folder + "/" + t.id);
    return out;
}

// The ids run from "1:0" to "1:" plus count - 1. They are pushed straight into the list, past
// enqueue_index_task and its limit, so a full queue is quick to set up.
records::Data pending(std::size_t count) {
    records::Data d;
    for (std::size_t i = 0; i < count; ++i)
        d.embedding_pending.push_back(task("1:" + std::to_string(i)));
    return d;
}

TEST(SemanticQueue, IdentityIsEmailFolderAndIdExactly) {
    EXPECT_TRUE(
        same_task(task("1:1", "a@x.de", "INBOX", "s1"), task("1:1", "a@x.de", "INBOX", "s2")));
    // Email and folder are compared without case folding.
    EXPECT_FALSE(same_task(task("1:1", "a@x.de"), task("1:1", "A@x.de")));
    EXPECT_FALSE(same_task(task("1:1", "a@x.de", "INBOX"), task("1:1", "a@x.de", "inbox")));
    EXPECT_FALSE(same_task(task("1:1"), task("1:2")));
    // No joining of the parts: these two differ although their concatenations match.
    EXPECT_FALSE(same_task(Task{"ab", "c", "d", ""}, Task{"a", "bc", "d", ""}));
}

TEST(SemanticQueue, EnqueueKeepsOrderAndDropsDuplicates) {
    records::Data d;
    d.embedding_pending = {task("1:1"), task("1:2")};
    // Of the five, 1:3 and 1:4 are new, 1:1 is already pending, the second 1:3 repeats one from
    // this very batch, and the last 1:1 is new because its email is written differently. Two
    // waiting plus three new give five.
    ASSERT_TRUE(enqueue_index_task(d, {task("1:3"), task("1:1", "a@x.de", "INBOX", "other stable"),
                                       task("1:4"), task("1:3"), task("1:1", "A@x.de")})
                    .ok());
    EXPECT_EQ(ids(d.embedding_pending),
              (std::vector<std::string>{"a@x.de/INBOX/1:1", "a@x.de/INBOX/1:2", "a@x.de/INBOX/1:3",
                                        "a@x.de/INBOX/1:4", "A@x.de/INBOX/1:1"}));
    // The kept task is the first of its equals, with its own stable id.
    EXPECT_EQ(d.embedding_pending[0].stable_id, "");

    // A batch of nothing but duplicates and an empty batch both succeed, and the whole profile
    // stays equal, not just the queue.
    records::Data before = d;
    ASSERT_TRUE(enqueue_index_task(d, {task("1:2"), task("1:4")}).ok());
    EXPECT_EQ(d, before);
    ASSERT_TRUE(enqueue_index_task(d, {}).ok());
    EXPECT_EQ(d, before);
}

TEST(SemanticQueue, QueueingClearsFailuresOfTheSameTask) {
    records::Data d;
    // Only the first failure has the email, folder and id of the task queued below. Its stable id
    // "s" differs from the queued task's empty one, and it is cleared all the same.
    d.embedding_failures = {Failure{task("1:1", "a@x.de", "INBOX", "s"), "weg"},
                            Failure{task("1:2"), "anders"}, Failure{task("1:1", "b@x.de"), "b"}};
    d.embedding_pending = {task("1:9")};
    ASSERT_TRUE(enqueue_index_task(d, {task("1:1")}).ok());
    ASSERT_EQ(d.embedding_failures.size(), 2u);
    EXPECT_EQ(d.embedding_failures[0].error, "anders");
    EXPECT_EQ(d.embedding_failures[1].error, "b");
    EXPECT_EQ(ids(d.embedding_pending),
              (std::vector<std::string>{"a@x.de/INBOX/1:9", "a@x.de/INBOX/1:1"}));
}

TEST(SemanticQueue, TheLimitCountsOnlyNewTasks) {
    // The queue holds 10,000 tasks. 9,950 + 50 just fits; 9,950 + 60 would make 10,010 and is
    // refused whole, not filled up with the first 50. One duplicate still passes on a full queue
    // because it adds nothing.
    struct Case {
        std::size_t waiting, added;
        bool duplicate;  // the added tasks are pending already
        bool ok;
    } cases[] = {
        {10'000, 1, false, false}, {10'000, 1, true, true},  {9'999, 1, false, true},
        {9'950, 60, false, false}, {9'950, 50, false, true}, {0, 10'001, false, false},
    };
    for (const auto& c : cases) {
        records::Data d = pending(c.waiting);
        // This failure belongs to "new:0", the first task added in the cases without duplicates.
        // Accepting that task would clear it, so a refused batch that had already begun its work
        // would show up in the comparison with before.
        d.embedding_failures = {Failure{task("new:0"), "alt"}};
        const records::Data before = d;
        std::vector<Task> more;
        for (std::size_t i = 0; i < c.added; ++i)
            more.push_back(c.duplicate ? task("1:" + std::to_string(i))
                                       : task("new:" + std::to_string(i)));
        auto r = enqueue_index_task(d, more);
        EXPECT_EQ(r.ok(), c.ok) << c.waiting << " + " << c.added;
        if (!c.ok) {
            EXPECT_EQ(r.error(), full);
            EXPECT_EQ(d, before);  // nothing queued, no failure cleared
        } else {
            EXPECT_EQ(d.embedding_pending.size(), c.waiting + (c.duplicate ? 0 : c.added));
        }
    }
}

// Puts profiles straight into the in-memory store. Nothing here writes credentials.json, so
// whether that file exists tells a test if the call under test saved.
class QueueStore : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-semantic-queue");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
    }
    // Swaps in a new immutable store while holding the lock. The password must be the one that
    // file() decrypts with.
    void unlock(records::Data d) {
        auto g = state_.store->lock();
        **g = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(d), SecretString("Passwort1")});
    }
    // Copies the profile under the lock. The pointer is followed unchecked, so the store has to be
    // unlocked.
    records::Data held() {
        auto g = state_.store->lock();
        return (**g)->data;
    }
    fs::path credentials() const { return dir_->path() / "credentials.json"; }
    records::Data file() {
        return envelope::decrypt_store(credentials(), SecretString("Passwort1")).value();
    }

    // Declared before state_ and therefore destroyed after it, so the directory outlives the state
    // that points into it.
    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(QueueStore, SwitchedOffOrLocked) {
    const std::string off = "KI-Funktionen sind ausgeschaltet.";
    EXPECT_EQ(queue_embedding_task(state_, task("1:1")).error(), off);  // locked counts as off
    records::Data d;
    d.ai_disabled = true;
    unlock(d);
    EXPECT_EQ(queue_embedding_task(state_, task("1:1")).error(), off);
    EXPECT_TRUE(held().embedding_pending.empty());
    // A refused task must not cause a save either.
    EXPECT_FALSE(fs::exists(credentials()));
}

TEST_F(QueueStore, QueuesAndSavesAlsoWhenNothingChanged) {
    unlock(records::Data{});
    ASSERT_TRUE(queue_embedding_task(state_, task("1:1", "a@x.de", "INBOX", "s")).ok());
    EXPECT_EQ(ids(held().embedding_pending), (std::vector<std::string>{"a@x.de/INBOX/1:1"}));
    EXPECT_EQ(file().embedding_pending, held().embedding_pending);

    // With the file gone, its return shows that the second call saved.
    fs::remove(credentials());
    ASSERT_TRUE(queue_embedding_task(state_, task("1:1")).ok());
    EXPECT_EQ(held().embedding_pending.size(), 1u);
    // The second task came with an empty stable id; "s" shows that the first one was kept.
    EXPECT_EQ(held().embedding_pending[0].stable_id, "s");
    EXPECT_TRUE(fs::exists(credentials()));  // saved although it was a duplicate
}

TEST_F(QueueStore, FullQueueAndFailedSaveChangeNothing) {
    unlock(pending(10'000));
    EXPECT_EQ(queue_embedding_task(state_, task("2:1")).error(), full);
    EXPECT_EQ(held().embedding_pending.size(), 10'000u);
    EXPECT_FALSE(fs::exists(credentials()));

    unlock(records::Data{});
    // The copy shares the store but saves elsewhere, so held() still shows what the failing call
    // did to the profile.
    app::AppState elsewhere = state_;
    elsewhere.data_dir = dir_->path() / "blocked";
    // A regular file where the data directory should be makes creating that directory fail, and
    // with it the save.
    ASSERT_TRUE(test::write_file(elsewhere.data_dir, "x").ok());
    EXPECT_EQ(queue_embedding_task(elsewhere, task("2:1")).error(),
              "Der App-Speicher konnte nicht angelegt werden.");
    // The task must not stay in memory when it could not be written to disk.
    EXPECT_TRUE(held().embedding_pending.empty());
}

TEST(SemanticTexts, Utf16Length) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("abc"), 3u);
    // Counts UTF-16 units, not bytes: the euro sign takes three bytes in UTF-8 but one unit here.
    EXPECT_EQ(utf16_length("äöü€"), 4u);
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80x"), 3u);  // U+1F600 counts two
}

}  // namespace
}  // namespace quill::semantic_service
