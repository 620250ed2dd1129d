// A writer killed with SIGKILL in the middle of its work leaves the last committed state: the
// database is intact and holds one whole listing, never a mix of two.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "mail_store_fixture.hpp"
#include "store/mail_store.hpp"

namespace quill::mail_store::test {
namespace {

constexpr std::uint32_t rows = 300;

Json generation(std::uint32_t validity, int gen, std::uint32_t count = rows) {
    Json result = listing(validity, 1, count, "Stand " + std::to_string(gen));
    Json all = Json::array();
    for (std::uint32_t uid = 1; uid <= count; ++uid) all.push_back(uid);
    result["_sync"] = {{"all", all}};
    return result;
}

class StoreCrash : public StoreTest {
  protected:
    // Runs `work` in a child process, waits for its first signal byte, lets it go on for up to
    // `delay_ms` and kills it.
    template <class Work>
    void kill_during(Work work, int delay_ms) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            work(fds[1]);
            ::_exit(3);  // work only ends by failing
        }
        ::close(fds[1]);
        char byte = 0;
        ASSERT_EQ(::read(fds[0], &byte, 1), 1) << "the writer failed before its first step";
        ::close(fds[0]);
        if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
    }

    // The files as the killed writer left them, opened by a new run, which checks the store on
    // its first open: it is not taken for damaged. The listing found there.
    Json page_in_a_new_run() {
        const std::string run = "run-" + std::to_string(++runs_);
        MailStore copy = store_handle(dir_ / run, store_.name, key_bytes());
        const fs::path from = database_path(store_);
        const fs::path to = database_path(copy);
        fs::create_directories(to.parent_path());
        for (std::string suffix : {"", "-wal", "-shm"})
            if (fs::exists(from.string() + suffix))
                fs::copy_file(from.string() + suffix, to.string() + suffix);
        Json page;
        auto read = with_mail_store(copy, [&](Connection& connection) -> Result<void> {
            page = QUILL_TRY(query_store(
                connection, copy, {{"kind", "list"}, {"folder", "INBOX"}, {"limit", 10000}}));
            return {};
        });
        EXPECT_TRUE(read.ok()) << read.error();
        EXPECT_TRUE(fs::exists(to));
        for (const auto& entry : fs::directory_iterator(to.parent_path()))
            EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
                << "set aside: " << entry.path();
        return page;
    }

    // The store is intact and the folder holds exactly one generation's listing.
    std::set<std::string> subjects_after_crash() {
        Json restarted = page_in_a_new_run();
        EXPECT_EQ(sql("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(sql("PRAGMA foreign_key_check"), std::vector<std::string>{});
        Json page = query_ok({{"kind", "list"}, {"folder", "INBOX"}, {"limit", 10000}});
        std::set<std::string> subjects;
        for (const auto& m : page["value"]["messages"]) subjects.insert(m["subject"]);
        EXPECT_EQ(page["value"]["messages"].size(), rows);
        EXPECT_EQ(page["value"]["total"], rows);
        EXPECT_EQ(restarted["value"]["messages"], page["value"]["messages"]);
        return subjects;
    }

    int runs_ = 0;
};

TEST_F(StoreCrash, WriterKilledInsideAnOpenTransaction) {
    put_ok("list", {{"folder", "INBOX"}}, generation(5, 0));

    kill_during(
        [&](int signal_fd) {
            auto connection = open_mail_store(store_);
            if (!connection) return;
            auto transaction = Transaction::begin(*connection);
            if (!transaction) return;
            // A new validity purges the folder; then thousands of rows are written.
            if (!store_mail_result(*transaction, store_, "list", {{"folder", "INBOX"}},
                                   generation(9, 1, 3000))
                     .ok())
                return;
            if (::write(signal_fd, "x", 1) != 1) return;
            for (;;) ::pause();
        },
        0);

    EXPECT_EQ(subjects_after_crash(), std::set<std::string>{"Stand 0"});
    EXPECT_EQ(sql("SELECT DISTINCT validity FROM messages"), std::vector<std::string>{"5"});
    put_ok("list", {{"folder", "INBOX"}}, generation(5, 7));
    EXPECT_EQ(subjects_after_crash(), std::set<std::string>{"Stand 7"});
}

TEST_F(StoreCrash, WriterKilledAtRandomWhileCommittingListings) {
    put_ok("list", {{"folder", "INBOX"}}, generation(5, 0));
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 5; ++round) {
        kill_during(
            [&](int signal_fd) {
                auto connection = open_mail_store(store_);
                if (!connection) return;
                for (int gen = 1;; ++gen) {
                    auto transaction = Transaction::begin(*connection);
                    if (!transaction) return;
                    if (!store_mail_result(*transaction, store_, "list", {{"folder", "INBOX"}},
                                           generation(5, gen))
                             .ok())
                        return;
                    if (!transaction->commit().ok()) return;
                    if (gen == 1 && ::write(signal_fd, "x", 1) != 1) return;
                }
            },
            static_cast<int>(random() % 200));
        auto subjects = subjects_after_crash();
        EXPECT_EQ(subjects.size(), 1u) << "round " << round << ": a listing stored in part";
        EXPECT_NE(subjects, std::set<std::string>{"Stand 0"}) << "the first commit was lost";
    }
}

TEST_F(StoreCrash, WriterKilledWhileTheFileIsFirstCreated) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 5; ++round) {
        fs::remove_all(dir_ / "mail-cache");
        kill_during(
            [&](int signal_fd) {
                if (::write(signal_fd, "x", 1) != 1) return;
                for (int gen = 0;; ++gen) {
                    auto connection = open_mail_store(store_);
                    if (!connection) return;
                    auto transaction = Transaction::begin(*connection);
                    if (!transaction) return;
                    if (!store_mail_result(*transaction, store_, "list", {{"folder", "INBOX"}},
                                           generation(5, gen))
                             .ok())
                        return;
                    if (!transaction->commit().ok()) return;
                }
            },
            static_cast<int>(random() % 200));
        // Whatever the writer got to, a new run neither sets the file aside nor loses a commit.
        if (!fs::exists(database_path(store_))) continue;
        Json page = page_in_a_new_run();
        const auto stored = page.is_null() ? 0 : page["value"]["messages"].size();
        EXPECT_TRUE(stored == 0 || stored == rows) << "round " << round << ": " << stored;
    }
}

}  // namespace
}  // namespace quill::mail_store::test
