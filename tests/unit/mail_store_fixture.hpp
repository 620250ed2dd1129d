// A store in a fresh temporary data folder, with helpers to write results and read rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "store/mail_store.hpp"

namespace quill::mail_store::test {

namespace fs = std::filesystem;

// Gives a test its own mail store in a temporary folder, with helpers to fill it, query it and
// look at its rows. SetUp makes a handle from a fixed account name and key; the database itself is
// opened by open, put and query. put and query each use a connection of their own for one request,
// so an answer comes from what was committed and not from state kept in a connection. sql goes
// round the store with a plain SQLite connection, which lets tests check or damage rows directly.
inline SecretBytes key_bytes(std::uint8_t first = 1, std::size_t size = key_size) {
    SecretBytes key(size);
    // Bytes count up from first, so key_bytes(9) differs from the default key at each position;
    // the cast wraps past 255.
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<std::uint8_t>(first + i);
    return key;
}

// An account store's name is 64 hex digits.
inline std::string account_name(std::string_view seed = "account") {
    return platform::crypto::sha256_hex(seed);
}

inline Json message(std::uint32_t validity, std::uint32_t uid, std::string subject = "Betreff",
                    bool read = false, bool starred = false) {
    return Json{{"id", std::to_string(validity) + ":" + std::to_string(uid)},
                {"subject", std::move(subject)},
                {"from", "anna@example.org"},
                {"body", "Hallo"},
                {"read", read},
                {"starred", starred}};
}

// A listing answer of the UIDs from..to (highest first), all unread.
inline Json listing(std::uint32_t validity, std::uint32_t from, std::uint32_t to,
                    std::string subject = "Betreff") {
    Json messages = Json::array();
    // uid is unsigned: with from = 0 the test uid >= from would hold for ever, so uid > 0 ends the
    // loop. For 1..0 the loop does not run and the page is empty.
    for (std::uint32_t uid = to; uid >= from && uid > 0; --uid)
        messages.push_back(message(validity, uid, subject));
    // For the empty range 1..0 the unsigned sum 0 - 1 + 1 wraps back to 0.
    return Json{{"validity", validity}, {"total", to - from + 1}, {"messages", messages}};
}

inline std::string file_content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The database file with everything of its log copied in: the store leaves its log in place
// when it closes, and these tests damage the file as a copy of it would be damaged.
inline std::string checkpointed_content(const fs::path& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    // SQLite may hand out a handle even when opening fails, so it is closed in both cases.
    sqlite3_close(db);
    return file_content(database);
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id, suite and test name keep tests that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() /
               ("quill-mail-store-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that ended before TearDown may have left this folder
        // behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        store_ = store_handle(dir_, account_name(), key_bytes());
    }
    void TearDown() override { fs::remove_all(dir_); }

    MailStore other_handle(std::string name, SecretBytes key = key_bytes()) const {
        return store_handle(dir_, std::move(name), std::move(key));
    }

    Connection open(const MailStore& store) {
        auto connection = open_mail_store(store);
        if (!connection) ADD_FAILURE() << connection.error();
        return std::move(connection).value();
    }
    Connection open() { return open(store_); }

    // One request: one transaction around one result.
    Result<void> put(const MailStore& store, std::string_view operation, const Json& payload,
                     const Json& result) {
        // Declared before the transaction, so it is destroyed after it.
        Connection connection = QUILL_TRY(open_mail_store(store));
        Transaction transaction = QUILL_TRY(Transaction::begin(connection));
        // An error here returns before the commit.
        QUILL_TRY(store_mail_result(transaction, store, operation, payload, result));
        return transaction.commit();
    }
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // line.
    void put_ok(std::string_view operation, const Json& payload, const Json& result) {
        auto stored = put(store_, operation, payload, result);
        ASSERT_TRUE(stored.ok()) << stored.error();
    }

    Result<Json> query(const Json& payload, const MailStore* store = nullptr) {
        const MailStore& s = store ? *store : store_;
        Connection connection = QUILL_TRY(open_mail_store(s));
        return query_store(connection, s, payload);
    }
    Json query_ok(const Json& payload) {
        auto answer = query(payload);
        // ASSERT macros need a void function, so the failure is recorded here and null is
        // returned. Null is also a regular answer for nothing stored.
        if (!answer) ADD_FAILURE() << answer.error();
        return answer.ok() ? answer.value() : Json();
    }

    // Runs SQL on a second connection and returns the first column of every row as text.
    std::vector<std::string> sql(const std::string& text, const MailStore* store = nullptr) {
        sqlite3* db = nullptr;
        std::vector<std::string> out;
        sqlite3_open(database_path(store ? *store : store_).c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        // Compiles the first statement of the text alone, so callers pass one statement per call.
        if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            ADD_FAILURE() << sqlite3_errmsg(db);
        // Stepping also runs statements without rows, such as UPDATE or DROP; stmt stays null if
        // preparing failed.
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            auto* t = sqlite3_column_text(stmt, 0);
            out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }
    std::int64_t count(const std::string& where = "1") {
        auto rows = sql("SELECT COUNT(*) FROM messages WHERE " + where);
        return rows.empty() ? -1 : std::stoll(rows[0]);
    }
    std::string row_filter(std::string_view folder, std::uint32_t validity, std::uint32_t uid) {
        // Rows hold the hashed folder name, so the plain name would match nothing.
        return "folder='" + folder_key(folder) + "' AND validity=" + std::to_string(validity) +
               " AND uid=" + std::to_string(uid);
    }

    fs::path dir_;
    MailStore store_;
};

}  // namespace quill::mail_store::test
