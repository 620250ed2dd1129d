// The database of one store: connection, statement cache, transactions, the schema with its
// pragmas, the one-time import of the older cache file, and the meta table.
#include <sqlite3.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/crypto/sha256.hpp"
#include "platform/os/private_files.hpp"
#include "store/mail_store.hpp"
#include "store/mail_store_internal.hpp"

namespace quill::mail_store {

namespace fs = std::filesystem;

namespace {

// How long SQLite keeps retrying a lock held by another connection before a statement fails as
// busy.
constexpr int busy_timeout_ms = 5000;

// Run at every open, hence IF NOT EXISTS throughout. The WAL mode stays with the file, but
// synchronous and foreign_keys belong to the connection and have to be set each time; without
// foreign_keys, deleting a message would leave its attachments behind.
constexpr const char* schema = R"(
PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS meta (name TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
    folder TEXT NOT NULL,
    validity INTEGER NOT NULL,
    uid INTEGER NOT NULL,
    preview BLOB NOT NULL,
    body BLOB,
    is_read INTEGER NOT NULL,
    starred INTEGER NOT NULL,
    saved_at INTEGER NOT NULL,
    PRIMARY KEY(folder,validity,uid)
);
CREATE INDEX IF NOT EXISTS unread_messages ON messages(folder,is_read,uid DESC);
CREATE TABLE IF NOT EXISTS attachments (
    folder TEXT NOT NULL,
    validity INTEGER NOT NULL,
    uid INTEGER NOT NULL,
    part INTEGER NOT NULL,
    value BLOB NOT NULL,
    PRIMARY KEY(folder,validity,uid,part),
    FOREIGN KEY(folder,validity,uid) REFERENCES messages(folder,validity,uid) ON DELETE CASCADE
);
)";

constexpr const char* meta_select = "SELECT value FROM meta WHERE name=?1";
constexpr const char* meta_upsert =
    "INSERT INTO meta VALUES (?1,?2) ON CONFLICT(name) DO UPDATE SET value=excluded.value";

// The presence of this meta row marks the older cache file as imported; open_mail_store writes it
// in the same transaction as the imported rows.
constexpr std::string_view format_key = "format";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statements

StatementCache::~StatementCache() {
    // Reaches only the statements lying idle. One still lent out keeps a pointer to this cache, so
    // each Statement has to be destroyed before its connection closes.
    for (auto& slot : idle_) sqlite3_finalize(slot.stmt);
}

// Lends a statement out by removing it from the idle list, so two users of the same SQL at one
// time get separate statements. The Statement's destructor brings it back through give_back.
Result<Statement> StatementCache::prepare(std::string_view sql) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->sql == sql) {
            Statement out(this, std::move(it->sql), it->stmt);
            // A reverse iterator's base() points one element further on: for the slot at index 2,
            // it.base() is index 3 and std::next(it).base() is index 2, the slot to erase.
            idle_.erase(std::next(it).base());
            return out;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return failed(rc);
    }
    return Statement(this, std::string(sql), stmt);
}

// Failed prepares, steps, batches and commits pass through here so that a corruption result marks
// the file as damaged. with_mail_store looks for that mark to decide whether to set the file aside
// and start afresh; the returned error itself does not carry the reason.
Error StatementCache::failed(int rc) {
    if (is_damage_result(rc)) note_damage(file_);
    return sql_error();
}

void StatementCache::give_back(std::string sql, sqlite3_stmt* stmt) noexcept {
    // The reset ends a read that was left half way, which would otherwise hold its snapshot open.
    // It does not touch the bindings, so those are cleared separately and no value reaches the
    // next user.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // When the list is full, the statement returned longest ago makes room, as returned ones are
    // added at the end.
    if (idle_.size() >= capacity) {
        sqlite3_finalize(idle_.front().stmt);
        idle_.erase(idle_.begin());
    }
    idle_.push_back({std::move(sql), stmt});
}

// The source loses its statement pointer, so only one of the two objects gives the statement back.
Statement::Statement(Statement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)),
      sql_(std::move(other.sql_)),
      stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
    if (stmt_) cache_->give_back(std::move(sql_), stmt_);
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return sql_error();
    return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary may be bound, as
    // meta_get does with its hash.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        return sql_error();
    return {};
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
    // A zero-length blob still has to be a blob, not NULL.
    static const std::uint8_t none = 0;
    const void* data = blob.empty() ? &none : blob.data();
    if (sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        return sql_error();
    return {};
}

Result<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return sql_error();
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return cache_->failed(rc);
}

// For statements that yield no rows: a single step carries them out, and a row that did come would
// be ignored. After an error the reset is left to give_back.
Result<void> Statement::run() {
    bool row = QUILL_TRY(step());
    (void)row;
    reset();
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

std::int64_t Statement::column_int(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

bool Statement::column_is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// The span points into memory owned by SQLite and ends with the next step or reset, or when the
// Statement is destroyed. NULL and a zero-length blob both come back empty; column_is_null tells
// them apart.
std::span<const std::uint8_t> Statement::column_blob(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (!data || size <= 0) return {};
    return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

// Runs several statements in order and stops at the first failure. Those before it stay in effect
// unless the caller has a transaction around the batch.
Result<void> exec_batch(Connection& connection, const char* sql) {
    int rc = sqlite3_exec(connection.handle(), sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return connection.statements().failed(rc);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Connection and transaction

Connection::Connection(sqlite3* db, fs::path file)
    : db_(db), cache_(std::make_unique<StatementCache>(db, std::move(file))) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The connection held so far is closed first, or its handle would be overwritten and leak.
        // The self-move test keeps this from closing the very handle being moved.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() noexcept {
    cache_.reset();  // finalises the idle statements first
    if (db_) sqlite3_close_v2(db_);
    // Makes a second close harmless, such as the destructor's after a move.
    db_ = nullptr;
}

Result<Transaction> Transaction::begin(Connection& connection) {
    // DEFERRED takes no lock yet: the first read or write does, so a transaction that only reads
    // does not keep writers out.
    QUILL_TRY(exec_batch(connection, "BEGIN DEFERRED"));
    return Transaction(connection);
}

// The moved-from object counts as ended, so its destructor does not roll back the transaction its
// successor now holds.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
    rollback();
}

// Works once: after a commit or rollback, a further call is an error. A failed COMMIT can leave
// the transaction open, so it is rolled back before the error is returned.
Result<void> Transaction::commit() {
    if (!open_) return sql_error();
    if (int rc = sqlite3_exec(connection_->handle(), "COMMIT", nullptr, nullptr, nullptr);
        rc != SQLITE_OK) {
        rollback();
        return connection_->statements().failed(rc);
    }
    open_ = false;
    return {};
}

void Transaction::rollback() noexcept {
    if (!open_) return;
    open_ = false;
    // After some errors SQLite has rolled back already; then there is nothing left to undo.
    if (!sqlite3_get_autocommit(connection_->handle()))
        sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Opening

namespace {

// The cached rows of each folder, counted as they change: a page then costs the same in a
// folder of a thousand messages as in one of a hundred thousand.
constexpr const char* counts_schema = R"(
CREATE TABLE IF NOT EXISTS folder_counts (
    folder TEXT NOT NULL,
    validity INTEGER NOT NULL,
    total_rows INTEGER NOT NULL,
    unread_rows INTEGER NOT NULL,
    PRIMARY KEY(folder,validity)
);
DELETE FROM folder_counts;
INSERT INTO folder_counts
    SELECT folder,validity,COUNT(*),SUM(is_read=0) FROM messages GROUP BY folder,validity;
CREATE TRIGGER count_insert AFTER INSERT ON messages BEGIN
    INSERT INTO folder_counts VALUES (NEW.folder,NEW.validity,1,NEW.is_read=0)
    ON CONFLICT(folder,validity) DO UPDATE SET
        total_rows=total_rows+1, unread_rows=unread_rows+(NEW.is_read=0);
END;
CREATE TRIGGER count_delete AFTER DELETE ON messages BEGIN
    UPDATE folder_counts SET total_rows=total_rows-1, unread_rows=unread_rows-(OLD.is_read=0)
    WHERE folder=OLD.folder AND validity=OLD.validity;
END;
CREATE TRIGGER count_update AFTER UPDATE OF is_read ON messages
WHEN (OLD.is_read=0) <> (NEW.is_read=0) BEGIN
    UPDATE folder_counts SET unread_rows=unread_rows+(NEW.is_read=0)-(OLD.is_read=0)
    WHERE folder=NEW.folder AND validity=NEW.validity;
END;
)";

// The triggers stand for the whole set: ensure_counts makes them in one transaction with the table
// and its rows, so finding all three means the counts are there and kept up.
Result<bool> has_counts(Connection& connection) {
    Statement select = QUILL_TRY(connection.statements().prepare(
        "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name IN "
        "('count_insert','count_delete','count_update')"));
    if (!QUILL_TRY(select.step())) return false;
    return select.column_int(0) == 3;
}

// A store made before the counts gets them once, counted from its rows, under the write lock so
// that no other connection changes rows meanwhile.
Result<void> ensure_counts(Connection& connection) {
    // This first look takes no write lock, which keeps the usual open cheap.
    if (QUILL_TRY(has_counts(connection))) return {};
    QUILL_TRY(exec_batch(connection, "BEGIN IMMEDIATE"));
    auto made = [&]() -> Result<void> {
        // Asked again under the lock: another connection may have made the counts between the
        // first look and BEGIN IMMEDIATE.
        if (QUILL_TRY(has_counts(connection))) return {};
        // counts_schema creates its triggers without IF NOT EXISTS, so it would fail on a store
        // holding one or two of them.
        for (const char* name : {"count_insert", "count_delete", "count_update"})
            QUILL_TRY(
                exec_batch(connection, (std::string("DROP TRIGGER IF EXISTS ") + name).c_str()));
        // A folder with 5 messages, 2 of them unread, starts at total 5 and unread 2. Marking one
        // read then fires count_update: 2 + 0 - 1 = 1 unread.
        return exec_batch(connection, counts_schema);
    }();
    if (!made) {
        sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        return made;
    }
    if (int rc = sqlite3_exec(connection.handle(), "COMMIT", nullptr, nullptr, nullptr);
        rc != SQLITE_OK) {
        sqlite3_exec(connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        return connection.statements().failed(rc);
    }
    return {};
}

}  // namespace

Result<Connection> open_database(const fs::path& file) {
    // Made here with the user's permissions only; SQLite gives its journal and WAL files the
    // database's mode. A failure shows when SQLite opens the file.
    (void)platform::os::create_private_file(file);
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Connection connection(db, file);  // closes a handle that failed to open, too
    if (rc != SQLITE_OK || !db) return connection.statements().failed(rc);
    // Set before the first statement, so that the check and the schema already wait for a busy
    // file.
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) return sql_error();
    // Each request opens its own connection: a checkpoint at every close would copy the log
    // into the database after every listing. The log is checkpointed as it grows instead, and
    // SQLite reads it on the next open.
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
        return sql_error();
    // Comes before the schema and the counts, so that nothing is written to a file that fails the
    // check.
    QUILL_TRY(check_once(connection, file));
    QUILL_TRY(exec_batch(connection, schema));
    QUILL_TRY(ensure_counts(connection));
    return connection;
}

namespace {

// Older results in the order they were made, so that newer ones win.
Result<void> import_cache_file(Transaction& transaction, const MailStore& store) {
    Cache cache = read_cache_file(store);
    std::vector<const Entry*> entries;
    entries.reserve(cache.entries.size());
    for (const auto& [key, entry] : cache.entries) entries.push_back(&entry);
    // Entries of equal age keep the cache's key order. Saved at 30, 10 and 20, they are stored as
    // 10, 20, 30, so the result from 30 is written last.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry* a, const Entry* b) { return a->saved_at < b->saved_at; });
    for (const Entry* entry : entries) {
        const Json* id = find_member(entry->value, "id");
        Json payload = {{"folder", entry->folder},
                        {"unreadOnly", entry->unread_only},
                        {"id", id ? *id : Json()}};
        // One failure ends the whole import: the caller's transaction rolls back, the format row
        // is not written and the cache file stays for the next open.
        QUILL_TRY(store_mail_result(transaction, store, entry->kind, payload, entry->value));
    }
    return {};
}

}  // namespace

Result<Connection> open_mail_store(const MailStore& store) {
    // Opening would take the saved views for an older cache, import them and delete the file.
    if (store.name == view_state_name) return fail(std::string(sentences::unavailable));

    const fs::path file = database_path(store);
    if (platform::os::create_private_directories(file.parent_path()))
        return fail(std::string(sentences::not_created));
    std::error_code ec;

    Connection connection = QUILL_TRY(open_database(file));
    {
        // The transaction refers to connection, so this block ends it before connection is moved
        // out to the caller.
        Transaction transaction = QUILL_TRY(Transaction::begin(connection));
        auto format = QUILL_TRY(meta_get(connection, store, format_key));
        if (!format) {
            QUILL_TRY(import_cache_file(transaction, store));
            QUILL_TRY(meta_set(connection, store, format_key, Json{{"version", 1}}));
        }
        QUILL_TRY(transaction.commit());
    }
    // Only after the commit, when the rows are in the database. If the program stops between the
    // two, the next open finds the format row, skips the import and just deletes the file. A file
    // that is already gone is no error.
    fs::remove(store.path, ec);
    if (ec) return fail(std::string(sentences::old_cache_kept));
    return connection;
}

// ---------------------------------------------------------------------------------------------
// Meta table

Result<std::optional<Json>> meta_get(Connection& connection, const MailStore& store,
                                     std::string_view key) {
    Statement select = QUILL_TRY(connection.statements().prepare(meta_select));
    QUILL_TRY(select.bind(1, platform::crypto::sha256_hex(key)));
    // No row gives an empty optional, whereas a failed decryption below is passed on as an error,
    // so open_mail_store does not take an unreadable format row for a new store.
    if (!QUILL_TRY(select.step())) return std::optional<Json>();
    Json value = QUILL_TRY(decrypt_store_value(store, key, select.column_blob(0)));
    return std::optional<Json>(std::move(value));
}

Result<void> meta_set(Connection& connection, const MailStore& store, std::string_view key,
                      const Json& value) {
    // Encrypted under the plain key, while the row is found by the key's hash; meta_get has to use
    // both in the same way. Saving follows the caller's transaction, if one is open.
    auto blob = QUILL_TRY(encrypt_store_value(store, key, value));
    Statement upsert = QUILL_TRY(connection.statements().prepare(meta_upsert));
    QUILL_TRY(upsert.bind(1, platform::crypto::sha256_hex(key)));
    QUILL_TRY(upsert.bind(2, std::span<const std::uint8_t>(blob)));
    return upsert.run();
}

}  // namespace quill::mail_store
