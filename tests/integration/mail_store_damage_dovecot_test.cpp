// A damaged local mail store, restored into a data folder the way a backup comes back, met by the
// commands as the window calls them against Dovecot: the next listing answers what the server
// holds, the damaged file stays aside, an offline request answers as for an account without a
// cache, and the run after that finds the fresh store sound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/operation_router.hpp"
#include "mail/mail_prefetch.hpp"
#include "mail/mail_request.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "store/mail_store.hpp"
#include "support/command_harness.hpp"
#include "support/dovecot_peer.hpp"

namespace quill::mail {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using nlohmann::json;

std::string message(int n) {
    std::string body = "Nachricht " + std::to_string(n) + ": ";
    while (body.size() < 400) body += "Bitte die Unterlagen bis Freitag prüfen und zurücksenden. ";
    return "From: Bernd <bernd@example.test>\r\nTo: alice@example.test\r\nSubject: Nr " +
           std::to_string(n) + "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <" +
           std::to_string(n) + "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           body + "\r\n";
}

std::string file_content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The database file with everything of its log copied in: the store leaves its log in place
// when it closes, and these tests damage the file as a copy of it would be damaged.
std::string checkpointed_content(const fs::path& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return file_content(database);
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::size_t page_size_of(const std::string& db) {
    const std::size_t size = (std::size_t{static_cast<unsigned char>(db.at(16))} << 8) |
                             static_cast<unsigned char>(db.at(17));
    return size == 1 ? 65536 : size;
}

// SQLite's own full check on the bytes, in a file of their own: the fixture really is damaged.
bool sqlite_finds_damage(const fs::path& scratch, const std::string& bytes) {
    write_bytes(scratch, bytes);
    sqlite3* db = nullptr;
    bool damaged = true;
    if (sqlite3_open_v2(scratch.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            auto* text = sqlite3_column_text(stmt, 0);
            damaged = !text || std::string(reinterpret_cast<const char*>(text)) != "ok";
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    fs::remove(scratch);
    return damaged;
}

std::vector<std::string> subjects(const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list.at("messages")) out.push_back(m.at("subject").get<std::string>());
    return out;
}

// One run of the program: its own data folder, the profile unlocked, the commands wired to
// Dovecot.
class ProgramRun {
  public:
    ProgramRun(const records::AccountConfig& account, const MailSeams& seams,
               const fs::path* restore_from) {
        operation_router::Services services = operation_router::default_services();
        services.handle_mail_request = [seams](const app::AppState& state,
                                               std::string_view operation, json payload) {
            return handle_mail_request(state, operation, std::move(payload),
                                       RequestSeams{.account = {}, .mail = seams, .prefetch = {}});
        };
        app::CommandBodies bodies = app::default_command_bodies();
        operation_router::register_core_commands(bodies, services);
        h.use(std::move(bodies));

        account_id = app_store::account_id_for_email(account.email);
        if (restore_from) {
            fs::copy(*restore_from, h.dir(),
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        } else {
            records::Data data;
            data.accounts[account_id] = account;
            data.account = account;
            EXPECT_TRUE(h.write_profile(data).ok());
        }
        auto unlocked = h.unlock();
        EXPECT_TRUE(unlocked) << (unlocked ? "" : unlocked.error());
    }

    Answer mail(const std::string& operation, json payload) {
        return h.call("mail_request", json{{"accountId", account_id},
                                           {"operation", operation},
                                           {"payload", std::move(payload)}});
    }
    json ok(const std::string& operation, json payload) {
        Answer a = mail(operation, std::move(payload));
        EXPECT_EQ(a.kind, Answer::Kind::value) << operation << ": " << a.text;
        return a.value;
    }
    // A listing, once the bodies it queued are fetched: the background worker writes the store
    // too, and the queue is the process's, shared by every run of this test.
    json list() {
        json answer = ok("list", {{"folder", "INBOX"}});
        for (int waited = 0; prefetch_running(store_name()) && waited < 600; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(prefetch_running(store_name()));
        return answer;
    }
    json cached_list() { return ok("cached", {{"kind", "list"}, {"folder", "INBOX"}}); }

    fs::path mail_cache() const { return h.dir() / "mail-cache"; }
    std::string store_name() const {
        auto account = app_store::require_unlocked_store(h.state());
        EXPECT_TRUE(account);
        return account ? mail_store::mail_cache_id(*account) : "";
    }
    fs::path database() const { return mail_cache() / (store_name() + ".sqlite3"); }
    // The bytes of every damaged copy set aside beside the store.
    std::vector<std::string> aside() const {
        std::vector<std::string> out;
        if (!fs::exists(mail_cache())) return out;
        for (const auto& entry : fs::directory_iterator(mail_cache()))
            if (entry.path().filename().string().find(".damaged-") != std::string::npos &&
                entry.path().extension() == ".sqlite3")
                out.push_back(file_content(entry.path()));
        return out;
    }

    // Exactly these bytes lie aside, once.
    ::testing::AssertionResult kept_aside(const std::string& bytes) const {
        auto copies = aside();
        if (copies.size() != 1) return ::testing::AssertionFailure() << copies.size() << " copies";
        if (copies[0] != bytes) return ::testing::AssertionFailure() << "other bytes aside";
        return ::testing::AssertionSuccess();
    }

    test::CommandHarness h;
    std::string account_id;
};

class StoreDamageDovecot : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dovecot = test::DovecotPeer::start({});
        ASSERT_TRUE(dovecot.ok()) << dovecot.error();
        dovecot_ = std::move(dovecot).value();
        account_ = test::account_of(*dovecot_);
        seams_.imap = test::seams_for(*dovecot_);
        for (int n = 1; n <= 40; ++n) deliver(n);
    }

    void deliver(int n) { ASSERT_TRUE(dovecot_->add_message(user(), "INBOX", message(n))); }
    const std::string& user() const { return dovecot_->user().name; }

    // What the server holds in the inbox, newest first, as the listing names it.
    std::vector<std::string> server_subjects() {
        std::vector<std::string> out;
        auto stored = dovecot_->messages(user(), "INBOX");
        EXPECT_TRUE(stored) << (stored ? "" : stored.error());
        if (!stored) return out;
        for (auto it = stored->rbegin(); it != stored->rend(); ++it) {
            auto at = it->text.find("Subject: ");
            out.push_back(it->text.substr(at + 9, it->text.find('\n', at) - at - 9));
            if (!out.back().empty() && out.back().back() == '\r') out.back().pop_back();
        }
        return out;
    }

    std::unique_ptr<ProgramRun> first_run() {
        auto run = std::make_unique<ProgramRun>(account_, seams_, nullptr);
        json list = run->list();
        EXPECT_FALSE(list.contains("warning")) << list.dump();
        return run;
    }
    // A run on a copy of an earlier run's data folder, its store replaced by `store_bytes`.
    std::unique_ptr<ProgramRun> restored_run(const ProgramRun& from,
                                             const std::string* store_bytes) {
        auto run = std::make_unique<ProgramRun>(account_, seams_, &from.h.dir());
        if (store_bytes) {
            for (std::string suffix : {"-wal", "-shm"})
                fs::remove(run->database().string() + suffix);
            write_bytes(run->database(), *store_bytes);
        }
        return run;
    }

    // Copies the store in four pieces while the run goes on writing between them: messages
    // leave the server and new ones arrive, and each change is listed and stored.
    std::string torn_copy(ProgramRun& run) {
        std::string copy;
        for (int piece = 0; piece < 4; ++piece) {
            const std::string now = checkpointed_content(run.database());
            const std::size_t from = std::min(copy.size(), now.size());
            copy += now.substr(from, piece == 3 ? std::string::npos : now.size() / 4 + 1);
            auto gone = dovecot_->doveadm(
                {"expunge", "-u", user(), "mailbox", "INBOX", "uid",
                 std::to_string(piece * 10 + 1) + ":" + std::to_string(piece * 10 + 8)});
            EXPECT_TRUE(gone) << (gone ? "" : gone.error());
            for (int n = 0; n < 10; ++n) deliver(100 + piece * 10 + n);
            json list = run.list();
            EXPECT_FALSE(list.contains("warning")) << list.dump();
        }
        return copy;
    }

    std::unique_ptr<test::DovecotPeer> dovecot_;
    records::AccountConfig account_;
    MailSeams seams_;
};

// A b-tree page from the middle of the file gets its header and cell pointers overwritten.
std::string overwritten_inside_a_page(std::string db) {
    const std::size_t page = page_size_of(db);
    std::vector<std::size_t> btree_pages;
    for (std::size_t offset = page; offset + page <= db.size(); offset += page) {
        const auto kind = static_cast<unsigned char>(db[offset]);
        if (kind == 0x02 || kind == 0x05 || kind == 0x0a || kind == 0x0d)
            btree_pages.push_back(offset);
    }
    if (btree_pages.empty()) return db;
    const std::size_t at = btree_pages[btree_pages.size() / 2];
    for (std::size_t i = 0; i < 48; ++i) db[at + i] = static_cast<char>(0xa5 ^ i);
    return db;
}

std::string truncated(std::string db) {
    db.resize(db.size() / 2 + page_size_of(db) / 3);
    return db;
}

TEST_F(StoreDamageDovecot, NextListingAnswersFromTheServerAndTheFreshStoreLastsIntoTheNextRun) {
    struct Case {
        const char* name;
        std::function<std::string(ProgramRun&)> damage;
    };
    const Case cases[] = {
        {"bytes overwritten inside a page",
         [](ProgramRun& r) {
             return overwritten_inside_a_page(checkpointed_content(r.database()));
         }},
        {"truncated file",
         [](ProgramRun& r) { return truncated(checkpointed_content(r.database())); }},
        {"torn copy made by a slow copy during writes",
         [this](ProgramRun& r) { return torn_copy(r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run1 = first_run();
        const std::string damaged = c.damage(*run1);
        ASSERT_TRUE(sqlite_finds_damage(run1->h.dir() / "scratch.sqlite3", damaged));

        // The restored store is found damaged by the listing's own road; the listing answers
        // what the server holds, without a warning, and the fresh store keeps it.
        auto run2 = restored_run(*run1, &damaged);
        json list = run2->list();
        EXPECT_FALSE(list.contains("warning")) << list.value("warning", "");
        EXPECT_EQ(subjects(list), server_subjects());
        EXPECT_TRUE(run2->kept_aside(damaged));
        json cached = run2->cached_list();
        ASSERT_TRUE(cached.contains("value")) << cached.dump();
        EXPECT_EQ(subjects(cached.at("value")), server_subjects());

        // The next run checks the fresh store, finds it sound and answers from it offline.
        auto run3 = restored_run(*run2, nullptr);
        json later = run3->cached_list();
        ASSERT_TRUE(later.contains("value")) << later.dump();
        EXPECT_EQ(subjects(later.at("value")), server_subjects());
        EXPECT_TRUE(run3->kept_aside(damaged));
        EXPECT_TRUE(fs::exists(run3->database()));
    }
}

TEST_F(StoreDamageDovecot, OfflineRequestsOnADamagedStoreAnswerAsForAnAccountWithoutCache) {
    auto run1 = first_run();
    const std::string stored_id = run1->list().at("messages").at(0).at("id");
    const std::string damaged = torn_copy(*run1);
    ASSERT_TRUE(sqlite_finds_damage(run1->h.dir() / "scratch.sqlite3", damaged));
    dovecot_.reset();

    // The same requests of an account that never had a cache, for comparison.
    ProgramRun uncached(account_, seams_, nullptr);
    const json get{{"folder", "INBOX"}, {"id", stored_id}};
    const Answer never_stored = uncached.mail("get", get);
    ASSERT_EQ(never_stored.kind, Answer::Kind::rejection);

    auto run2 = restored_run(*run1, &damaged);
    EXPECT_EQ(run2->cached_list(), json());
    EXPECT_EQ(run2->ok("cached", {{"kind", "folders"}}), json());
    EXPECT_TRUE(run2->kept_aside(damaged));
    const Answer opened = run2->mail("get", get);
    EXPECT_EQ(opened.kind, never_stored.kind);
    EXPECT_EQ(opened.text, never_stored.text);
}

}  // namespace
}  // namespace quill::mail
