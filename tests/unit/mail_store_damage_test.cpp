// A damaged store: overwritten, truncated, torn or foreign bytes are found on the first open of a
// run or by the statement that reads them, set aside once with their bytes kept, and a fresh store
// takes the place; values that only do not open under the key are no damage of the database.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mail_store_fixture.hpp"
#include "store/mail_store.hpp"

namespace quill::mail_store::test {
namespace {

// ---------------------------------------------------------------------------------------------
// Bytes as a restore or a disk leaves them

std::size_t page_size_of(const std::string& db) {
    const auto hi = static_cast<unsigned char>(db.at(16));
    const auto lo = static_cast<unsigned char>(db.at(17));
    const std::size_t size = (std::size_t{hi} << 8) | lo;
    return size == 1 ? 65536 : size;
}

// A b-tree page past the first, from the middle of the file: its header and the start of its
// cell pointers are overwritten, as a bad sector or a stray write would.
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

std::uint32_t big_endian(const std::string& db, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(db.at(at + i));
    return value;
}

// The list of free pages, which no read goes through, points at pages that do not exist.
std::string overwritten_in_the_free_list(std::string db) {
    const std::uint32_t trunk = big_endian(db, 32);
    if (trunk == 0) return db;
    const std::size_t at = (trunk - 1) * page_size_of(db);
    for (std::size_t i = 8; i < 40; ++i) db[at + i] = '\x7f';
    return db;
}

// Cut in the middle of a page, as a full disk or an interrupted copy leaves it.
std::string truncated(std::string db) {
    db.resize(db.size() / 2 + page_size_of(db) / 3);
    return db;
}

std::string not_a_database(const std::string&) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "Dies ist keine Datenbank, sondern ein Textrest. ";
    return text;
}

// An independent verdict on bytes, from SQLite's full integrity check in a file of their own.
bool sqlite_finds_damage(const fs::path& scratch, const std::string& bytes) {
    fs::remove(scratch);
    std::ofstream(scratch, std::ios::binary) << bytes;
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

// The sentence of a failure; a success reads as none.
template <class T>
std::string failure(const Result<T>& result) {
    return result ? "(kein Fehler)" : result.error();
}

class StoreDamage : public StoreTest {
  protected:
    // The store as a new run finds it in another data folder: these bytes as its database.
    MailStore restored(const std::string& run, const std::string& bytes) {
        MailStore store = store_handle(dir_ / run, store_.name, key_bytes());
        fs::create_directories(database_path(store).parent_path());
        std::ofstream(database_path(store), std::ios::binary) << bytes;
        return store;
    }
    // A later run of the same data folder: its mail-cache folder copied to a new place.
    MailStore next_run(const MailStore& store, const std::string& run) {
        fs::create_directories(dir_ / run);
        fs::copy(database_path(store).parent_path(), dir_ / run / "mail-cache",
                 fs::copy_options::recursive);
        return store_handle(dir_ / run, store.name, key_bytes());
    }

    // The damaged copies set aside beside the store, with their bytes.
    std::vector<std::string> aside(const MailStore& store) {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(database_path(store).parent_path())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(store.name + ".damaged-") && name.ends_with(".sqlite3"))
                out.push_back(file_content(entry.path()));
        }
        return out;
    }

    // The operation "cached" as the program runs it: through the rebuild.
    Result<Json> cached(const MailStore& store, const Json& payload) {
        Json answer;
        QUILL_TRY(with_mail_store(store, [&](Connection& connection) -> Result<void> {
            answer = QUILL_TRY(query_store(connection, store, payload));
            return {};
        }));
        return answer;
    }
    Result<void> store_listing(const MailStore& store, const Json& result) {
        return with_mail_store(store, [&](Connection& connection) -> Result<void> {
            Transaction transaction = QUILL_TRY(Transaction::begin(connection));
            QUILL_TRY(store_mail_result(transaction, store, "list", {{"folder", "INBOX"}}, result));
            return transaction.commit();
        });
    }

    // Exactly these bytes lie aside, once.
    ::testing::AssertionResult kept_aside(const MailStore& store, const std::string& bytes) {
        auto copies = aside(store);
        if (copies.size() != 1) return ::testing::AssertionFailure() << copies.size() << " copies";
        if (copies[0] != bytes) return ::testing::AssertionFailure() << "other bytes aside";
        return ::testing::AssertionSuccess();
    }

    std::string database_bytes() { return checkpointed_content(database_path(store_)); }

    // Copies the store in four pieces while listings are written between them, as a backup
    // tool's slow copy of a store in use does.
    std::string torn_copy() {
        const fs::path file = database_path(store_);
        std::string copy;
        for (int piece = 0; piece < 4; ++piece) {
            const std::string now = checkpointed_content(file);
            const std::size_t piece_size = now.size() / 4 + 1;
            const std::size_t from = std::min(copy.size(), now.size());
            copy += now.substr(from, piece == 3 ? std::string::npos : piece_size);
            // A new validity empties the folder and fills it anew, moving every row.
            put_ok("list", {{"folder", "INBOX"}}, listing(20 + piece, 1, 150 + 60 * piece, "neu"));
        }
        return copy;
    }
};

Json list_payload() {
    return Json{{"kind", "list"}, {"folder", "INBOX"}, {"limit", 1000}};
}

TEST_F(StoreDamage, DamagedFileIsSetAsideOnceAndAFreshStoreServesTheNextRuns) {
    struct Case {
        const char* name;
        std::function<std::string()> damage;
    };
    const Case cases[] = {
        {"bytes overwritten inside a page",
         [this] { return overwritten_inside_a_page(database_bytes()); }},
        {"bytes overwritten where the next request does not read",
         [this] {
             put_ok("list", {{"folder", "Archiv"}}, listing(3, 1, 300));
             Json emptied = listing(3, 1, 0);
             emptied["_sync"] = {{"all", Json::array()}};
             put_ok("list", {{"folder", "Archiv"}}, emptied);
             return overwritten_in_the_free_list(database_bytes());
         }},
        {"truncated file", [this] { return truncated(database_bytes()); }},
        {"not a database", [this] { return not_a_database(database_bytes()); }},
        {"torn copy made during writes", [this] { return torn_copy(); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = "run-" + std::to_string(++n);
        put_ok("list", {{"folder", "INBOX"}}, listing(7, 1, 300));
        const std::string damaged = c.damage();
        ASSERT_TRUE(sqlite_finds_damage(dir_ / "scratch.sqlite3", damaged)) << "not damaged";

        // The first open of the run finds it: the offline answer is that of a store never filled.
        MailStore store = restored(run, damaged);
        auto answer = cached(store, list_payload());
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, Json());
        EXPECT_TRUE(kept_aside(store, damaged));

        // The fresh store takes the next listing; the damaged copy stays as it was.
        ASSERT_TRUE(store_listing(store, listing(8, 1, 40)).ok());
        auto filled = cached(store, list_payload());
        ASSERT_TRUE(filled) << filled.error();
        EXPECT_EQ(filled->at("value").at("messages").size(), 40u);

        // A second run checks the fresh store, finds it sound and sets nothing aside.
        MailStore second = next_run(store, run + "-second");
        auto again = cached(second, list_payload());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->at("value").at("messages").size(), 40u);
        EXPECT_TRUE(kept_aside(second, damaged));
    }
}

TEST_F(StoreDamage, DamageFoundByAStatementLaterInTheRunRebuildsTheStore) {
    put_ok("list", {{"folder", "INBOX"}}, listing(7, 1, 300));
    ASSERT_TRUE(query({{"kind", "list"}, {"folder", "INBOX"}}).ok());  // checked for this run

    // The messages table's root page goes bad on the disk while the run goes on.
    const std::size_t root = std::stoul(sql("SELECT rootpage FROM sqlite_schema WHERE "
                                            "name='messages'")
                                            .at(0));
    std::string bytes = database_bytes();
    const std::size_t page = page_size_of(bytes);
    for (std::size_t i = 0; i < 16; ++i) bytes[(root - 1) * page + i] = '\xff';
    std::ofstream(database_path(store_), std::ios::binary | std::ios::in) << bytes;

    // Without the rebuild every read fails, and the file is not used again.
    EXPECT_EQ(failure(query({{"kind", "list"}, {"folder", "INBOX"}})), sentences::sql);
    EXPECT_EQ(failure(open_mail_store(store_)), sentences::sql);
    EXPECT_TRUE(aside(store_).empty());

    auto answer = cached(store_, list_payload());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, Json());
    EXPECT_TRUE(kept_aside(store_, bytes));
    ASSERT_TRUE(store_listing(store_, listing(7, 1, 3)).ok());
    EXPECT_EQ(count(), 3);
}

TEST_F(StoreDamage, ResultThatFindsTheDamageIsStoredInTheFreshStore) {
    put_ok("list", {{"folder", "INBOX"}}, listing(7, 1, 300));
    MailStore store = restored("run", not_a_database(""));
    ASSERT_TRUE(store_listing(store, listing(7, 1, 5)).ok());
    EXPECT_EQ(aside(store).size(), 1u);
    auto answer = cached(store, list_payload());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("value").at("messages").size(), 5u);
}

TEST_F(StoreDamage, ValuesThatDoNotOpenUnderTheKeyAreNoDamageOfTheDatabase) {
    put_ok("list", {{"folder", "INBOX"}}, listing(7, 1, 3));

    // A store from another profile: the database is sound, its values are not ours.
    MailStore foreign = store_handle(dir_, store_.name, key_bytes(9));
    EXPECT_EQ(failure(cached(foreign, list_payload())), sentences::not_decrypted);
    // A value cut short inside a sound database.
    sql("UPDATE messages SET preview=substr(preview,1,27) WHERE uid=2");
    EXPECT_EQ(failure(cached(store_, list_payload())), sentences::damaged_entry);

    EXPECT_TRUE(aside(store_).empty());
    EXPECT_EQ(sql("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(count(), 3);
}

// The real calls, except for renames of one file, which fail.
class RenameFails : public files::FileSystem {
  public:
    explicit RenameFails(fs::path refused) : refused_(std::move(refused)) {}
    bool create_directories(const fs::path& dir) override { return real().create_directories(dir); }
    int open_for_writing(const fs::path& file) override { return real().open_for_writing(file); }
    long write(int fd, const char* data, std::size_t size) override {
        return real().write(fd, data, size);
    }
    bool flush(int fd) override { return real().flush(fd); }
    void close(int fd) override { real().close(fd); }
    bool exists(const fs::path& file) override { return real().exists(file); }
    bool remove(const fs::path& file) override { return real().remove(file); }
    bool rename(const fs::path& from, const fs::path& to) override {
        return from != refused_ && real().rename(from, to);
    }
    void flush_directory(const fs::path& dir) override { real().flush_directory(dir); }
    files::FileRead read(const fs::path& file) override { return real().read(file); }

  private:
    static files::FileSystem& real() { return files::system_files(); }
    fs::path refused_;
};

TEST_F(StoreDamage, SettingAsideMovesTheLogWithTheFileOrNothing) {
    const fs::path db = dir_ / "mail-cache" / (store_.name + ".sqlite3");
    fs::create_directories(db.parent_path());
    auto put_files = [&] {
        std::ofstream(db, std::ios::binary) << "Hauptdatei";
        std::ofstream(db.string() + "-wal", std::ios::binary) << "Protokoll";
        std::ofstream(db.string() + "-shm", std::ios::binary) << "Index";
    };
    put_files();

    // The file itself cannot move: the log that went first comes back, nothing is lost.
    RenameFails refuse(db);
    EXPECT_EQ(failure(set_aside_damaged(db, refuse)), sentences::sql);
    EXPECT_EQ(file_content(db), "Hauptdatei");
    EXPECT_EQ(file_content(db.string() + "-wal"), "Protokoll");
    EXPECT_EQ(aside(store_).size(), 0u);

    auto first = set_aside_damaged(db);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(file_content(*first), "Hauptdatei");
    EXPECT_EQ(file_content(first->string() + "-wal"), "Protokoll");
    EXPECT_FALSE(fs::exists(db));
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));

    // A second damage within the same millisecond still gets a name of its own.
    put_files();
    auto second = set_aside_damaged(db);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, *first);
    EXPECT_EQ(file_content(*first), "Hauptdatei");
    EXPECT_EQ(aside(store_).size(), 2u);
}

TEST_F(StoreDamage, StoreThatCannotBeSetAsideIsNotUsedAndIsMovedByALaterRequest) {
    MailStore store = restored("run", not_a_database(""));
    const fs::path db = database_path(store);
    RenameFails refuse(db);
    auto work = [](Connection&) -> Result<void> { return {}; };
    EXPECT_EQ(failure(with_mail_store(store, work, refuse)), sentences::sql);
    EXPECT_EQ(file_content(db), not_a_database(""));
    EXPECT_EQ(failure(open_mail_store(store)), sentences::sql);

    ASSERT_TRUE(with_mail_store(store, work).ok());
    EXPECT_TRUE(kept_aside(store, not_a_database("")));
}

// Between requests the connection stays open; what happens to the files meanwhile still counts.
TEST_F(StoreDamage, ConnectionLeftOpenBetweenRequestsFollowsTheFilesOnTheDisk) {
    const fs::path db = database_path(store_);
    auto remove_store_files = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    };
    auto messages = [&] {
        auto answer = cached(store_, list_payload());
        if (!answer) ADD_FAILURE() << answer.error();
        return answer ? answer->at("value").at("messages").size() : std::size_t{0};
    };

    ASSERT_TRUE(store_listing(store_, listing(7, 1, 30)).ok());
    const std::string backup = checkpointed_content(db);
    ASSERT_TRUE(store_listing(store_, listing(7, 1, 50)).ok());
    EXPECT_EQ(messages(), 50u);

    // A backup put back in the store's place: the answer is the backup's.
    remove_store_files();
    std::ofstream(db.string() + ".restore", std::ios::binary) << backup;
    fs::rename(db.string() + ".restore", db);
    EXPECT_EQ(messages(), 30u);

    // The mail-cache folder emptied: the next listing lands in a new file, not in the old one.
    ASSERT_TRUE(store_listing(store_, listing(7, 1, 40)).ok());
    remove_store_files();
    ASSERT_TRUE(store_listing(store_, listing(8, 1, 5)).ok());
    EXPECT_EQ(count(), 5);
    EXPECT_EQ(messages(), 5u);
    EXPECT_TRUE(aside(store_).empty());
}

}  // namespace
}  // namespace quill::mail_store::test
