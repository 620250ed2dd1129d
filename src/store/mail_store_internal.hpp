// Pieces shared by the files of the mail store: prepared statements with their cache, and the
// small JSON readers of payloads and answers.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/cipher.hpp"
#include "profile/json_member.hpp"
#include "store/mail_store.hpp"

namespace quill::mail_store {

// encrypt_store_value for many values of one store: the cipher's key is set up once.
class ValueSealer {
  public:
    explicit ValueSealer(const MailStore& store);
    Result<std::vector<std::uint8_t>> encrypt(std::string_view label, const Json& value);

  private:
    static const platform::crypto::Key& key_of(const MailStore& store,
                                               platform::crypto::Key& key);
    const MailStore& store_;
    platform::crypto::Key key_;
    platform::crypto::Sealer sealer_;
};

inline Error sql_error() {
    return fail(std::string(sentences::sql));
}

class Statement;

// Prepared statements by SQL text, at most 16 kept. A statement in use is out of the cache, so
// that evicting never finalises one that a caller still steps.
class StatementCache {
  public:
    static constexpr std::size_t capacity = 16;

    StatementCache(sqlite3* db, std::filesystem::path file) : db_(db), file_(std::move(file)) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache();

    Result<Statement> prepare(std::string_view sql);

    // The store's failure for an SQLite result that is not success; a corruption or
    // not-a-database result also marks the file as damaged for this run.
    Error failed(int rc);

  private:
    friend class Statement;
    struct Slot {
        std::string sql;
        sqlite3_stmt* stmt;
    };
    void give_back(std::string sql, sqlite3_stmt* stmt) noexcept;

    sqlite3* db_;
    std::filesystem::path file_;
    std::vector<Slot> idle_;  // most recently used last
};

// One prepared statement lent out by the cache; reset and returned when destroyed.
class Statement {
  public:
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Parameters are numbered from 1; the values are copied.
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::span<const std::uint8_t> blob);
    Result<void> bind_null(int index);

    // True while a row is available.
    Result<bool> step();
    // Steps a statement that returns no rows.
    Result<void> run();
    // Ready for new parameters.
    void reset();

    std::int64_t column_int(int column) const;
    bool column_is_null(int column) const;
    std::span<const std::uint8_t> column_blob(int column) const;

  private:
    friend class StatementCache;
    Statement(StatementCache* cache, std::string sql, sqlite3_stmt* stmt)
        : cache_(cache), sql_(std::move(sql)), stmt_(stmt) {}

    StatementCache* cache_;
    std::string sql_;
    sqlite3_stmt* stmt_;
};

// A fixed batch of statements without parameters.
Result<void> exec_batch(Connection& connection, const char* sql);

// ---------------------------------------------------------------------------------------------
// Damage

// Whether an SQLite result says that the database file itself is damaged.
bool is_damage_result(int rc);
// What this run knows of a database file; the registry is keyed by the absolute path.
void note_damage(const std::filesystem::path& file);
bool found_damaged(const std::filesystem::path& file);
// PRAGMA quick_check on the first open of the file in this run; later opens pass at once.
Result<void> check_once(Connection& connection, const std::filesystem::path& file);

// ---------------------------------------------------------------------------------------------
// JSON readers

// A text member of an object (members themselves: find_member in json_member.hpp).
const std::string* text_member(const Json& value, std::string_view key);
// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const Json* value);
// The payload's "folder" text, or the empty text.
std::string folder_of(const Json& payload);
// The payload's "query" with the white space at both ends removed (empty when not a text).
std::string trimmed_query(const Json& payload);
// Whether the member is the JSON value true.
bool is_true(const Json& value, std::string_view key);

}  // namespace quill::mail_store
