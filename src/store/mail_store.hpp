// The local mail store: one SQLite database per account in which every stored mail item (folder
// list, listing metadata, message previews and bodies, attachment answers) is encrypted value by
// value, bound to its store, table row and kind; the writer of mail results, the cached queries,
// and the older encrypted cache file that also keeps the per-device saved view.
//
// Everything here works on a store handle (path, key, name). Callers hold `mail_store_lock`
// around opening and using a store, and run one transaction per request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/files.hpp"
#include "profile/records.hpp"

struct sqlite3;

namespace quill::mail_store {

using Json = nlohmann::json;
using platform::crypto::SecretBytes;

// ---------------------------------------------------------------------------------------------
// Sentences

namespace sentences {
inline constexpr std::string_view sql =
    "Die lokale Mailablage konnte nicht gelesen oder gespeichert werden.";
inline constexpr std::string_view not_created = "Mailablage konnte nicht angelegt werden.";
inline constexpr std::string_view unavailable = "Mail-Zwischenspeicher ist nicht verfügbar.";
inline constexpr std::string_view old_cache_kept =
    "Alter Mail-Zwischenspeicher konnte nicht entfernt werden.";
inline constexpr std::string_view bad_value = "Ungültige Maildaten.";
inline constexpr std::string_view bad_key = "Ungültiger Mailschlüssel.";
inline constexpr std::string_view not_encrypted = "Maildaten konnten nicht verschlüsselt werden.";
inline constexpr std::string_view damaged_entry = "Beschädigter Eintrag in der Mailablage.";
inline constexpr std::string_view not_decrypted =
    "Eintrag in der Mailablage konnte nicht entschlüsselt werden.";
inline constexpr std::string_view damaged_data = "Beschädigte Maildaten.";
inline constexpr std::string_view bad_message_id = "Ungültige Nachrichtenkennung.";
inline constexpr std::string_view bad_attachment = "Ungültiger Anhang.";
inline constexpr std::string_view bad_access = "Ungültiger Mailablage-Zugriff.";
inline constexpr std::string_view cache_not_saved =
    "Mail-Zwischenspeicher konnte nicht gespeichert werden.";
inline constexpr std::string_view bad_cache_key = "Ungültiger Cache-Schlüssel.";
inline constexpr std::string_view cache_not_encrypted =
    "Mail-Zwischenspeicher konnte nicht verschlüsselt werden.";
}  // namespace sentences

// ---------------------------------------------------------------------------------------------
// The store handle and its names

inline constexpr std::size_t key_size = 32;
// The store of the per-device saved views; it has a cache file and never a database.
inline constexpr std::string_view view_state_name = "view-state";

// One store, owned by the caller for one request. The key is wiped when the handle goes.
struct MailStore {
    std::filesystem::path path;  // <data dir>/mail-cache/<name>.cache; the database beside it
    SecretBytes key;             // 32 bytes
    std::string name;            // part of every associated data text
};

// The handle of the store `name` under the data folder.
MailStore store_handle(const std::filesystem::path& data_dir, std::string name, SecretBytes key);

// The database file of a handle: its path with the extension "sqlite3".
std::filesystem::path database_path(const MailStore& store);

// 64 hex digits of SHA-256 over ["email","username","imapHost",port,microsoft] as compact JSON:
// the five facts that decide which server mailbox the store mirrors.
std::string mail_cache_id(const records::AccountConfig& account);

// 64 hex digits of SHA-256 over the folder name: the `folder` column never holds the name.
std::string folder_key(std::string_view folder);

// "<folder>:<validity>:<uid>:<part>", with the plain folder name.
std::string value_label(std::string_view folder, std::uint32_t validity, std::uint32_t uid,
                        std::string_view part);

// The meta key of a search or filter listing: compact ["selection",folder,unreadOnly,query]
// with the payload's "folder" as it stands and the query trimmed.
std::string selection_meta_key(const Json& payload);

struct MessageId {
    std::uint32_t validity = 0;
    std::uint32_t uid = 0;
    bool operator==(const MessageId&) const = default;
};

// "<validity>:<uid>", each an unsigned 32-bit decimal with an optional "+"; UID 0 is allowed.
std::optional<MessageId> split_message_id(std::string_view text);

// The current UTC time in Unix milliseconds.
std::int64_t unix_now();

// ---------------------------------------------------------------------------------------------
// Encrypted values

// Nonce (12), AES-256-GCM ciphertext of the compact JSON, tag (16); the associated data is
// "<store name>:<label>", so a blob moved to another row, kind or store does not open.
Result<std::vector<std::uint8_t>> encrypt_store_value(const MailStore& store,
                                                      std::string_view label, const Json& value);
Result<Json> decrypt_store_value(const MailStore& store, std::string_view label,
                                 std::span<const std::uint8_t> blob);

// ---------------------------------------------------------------------------------------------
// The database

class StatementCache;

// One open database, for one request on one thread. Closed when destroyed.
class Connection {
  public:
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    StatementCache& statements() { return *cache_; }

  private:
    friend Result<Connection> open_database(const std::filesystem::path& file);
    Connection(sqlite3* db, std::filesystem::path file);
    void close() noexcept;

    sqlite3* db_ = nullptr;
    std::unique_ptr<StatementCache> cache_;
};

// BEGIN DEFERRED; rolled back when destroyed without a commit.
class Transaction {
  public:
    static Result<Transaction> begin(Connection& connection);
    Transaction(Transaction&& other) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Connection& connection() { return *connection_; }
    Result<void> commit();
    void rollback() noexcept;

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
    bool open_ = true;
};

// Opens (creating) the database file with the pragmas and the schema, without the import. The
// first open of a file in this run also runs SQLite's quick check over it.
Result<Connection> open_database(const std::filesystem::path& file);

// Opens the store's database, imports the older cache file once (then "format" is set) and
// deletes that file. Refuses the view-state handle, whose cache file is not an older cache.
Result<Connection> open_mail_store(const MailStore& store);

// ---------------------------------------------------------------------------------------------
// A damaged database
//
// The store is a cache of what the server holds. A database that SQLite reports as corrupt or as
// not a database, or whose quick check fails on its first open in this run, is moved aside once
// and a fresh store takes its place; the next listing fills it from the server.

// Runs `work` on the store's database. When the database turns out damaged, on opening or inside
// `work`, it is set aside, a fresh store is opened and `work` runs once more on that one, so
// `work` starts from scratch on each call. open_mail_store alone only refuses a damaged file.
Result<void> with_mail_store(const MailStore& store,
                             const std::function<Result<void>(Connection&)>& work,
                             files::FileSystem& fs = files::system_files());

// Moves the database file (with its write-ahead and journal files) to a name of its own beside
// it, "<store name>.damaged-<Unix ms>.sqlite3", and removes the shared-memory file. Nothing is
// deleted; if a move fails, what was moved goes back and the store's SQL sentence is returned.
// No connection to the file may be open.
Result<std::filesystem::path> set_aside_damaged(const std::filesystem::path& database,
                                                files::FileSystem& fs = files::system_files());

// The meta value under a key text; nothing when absent.
Result<std::optional<Json>> meta_get(Connection& connection, const MailStore& store,
                                     std::string_view key);
Result<void> meta_set(Connection& connection, const MailStore& store, std::string_view key,
                      const Json& value);

// ---------------------------------------------------------------------------------------------
// Storing mail results

// Records one successful operation's answer inside the caller's transaction: "get", "folders",
// "attachment", "flags", "move" and "list"; other names store nothing. For a "list", the ids of
// the listed messages whose row holds no body are appended to `without_body` (when given), in
// answer order: what the body prefetch would otherwise look up again.
Result<void> store_mail_result(Transaction& transaction, const MailStore& store,
                               std::string_view operation, const Json& payload, const Json& result,
                               std::vector<std::string>* without_body = nullptr);

// Writes one message row unless nothing changed (preview, flags, no new body).
Result<void> upsert_message(Transaction& transaction, const MailStore& store,
                            std::string_view folder, const Json& message, bool with_body);

// The UIDs of the answer's "messages" whose "id" parses, in answer order.
Json collect_result_uids(const Json& result);

// The preview form of a message record: "body" cut to 250 characters, no "bodyHtml" and
// "calendar", "read" and "starred" false.
Json preview_of(const Json& message);

// ---------------------------------------------------------------------------------------------
// Cached queries

// The answer of the operation "cached" from an open store: kinds "folders", "list", "get",
// "attachment"; null when nothing is stored.
Result<Json> query_store(Connection& connection, const MailStore& store, const Json& payload);

// Whether the payload names one of the four kinds (checked before any lock).
bool is_query_kind(const Json& payload);

// "<validity>:<uid>" -> stored preview with its flags, for every requested UID that is stored.
Result<Json> lookup_previews(Connection& connection, const MailStore& store,
                             std::string_view folder, std::uint32_t validity,
                             std::span<const std::uint32_t> uids);

// ---------------------------------------------------------------------------------------------
// The cache file (older per-account caches and the saved views)

struct Entry {
    std::int64_t saved_at = 0;
    std::string kind;
    std::string folder;
    bool unread_only = false;
    Json value;

    bool operator==(const Entry&) const = default;
};

struct Cache {
    std::map<std::string, Entry> entries;

    bool operator==(const Cache&) const = default;
};

inline constexpr std::size_t max_cache_entries = 32;
inline constexpr std::size_t max_cache_json = 16'000'000;
inline constexpr std::uintmax_t max_cache_file = 16'000'064;

// The file's entries; every problem (missing, oversized, foreign, damaged) reads as empty.
Cache read_cache_file(const MailStore& store);

// Drops the oldest entries beyond 32 entries or 16,000,000 bytes of JSON from `cache`, then
// encrypts and saves it atomically and removes the "bak" copy.
Result<void> write_cache_file(const MailStore& store, Cache& cache);

// ---------------------------------------------------------------------------------------------
// The stores of the running program. Callers hold `mail_store_lock`; the store lock is taken
// only briefly inside, never the other way round.

// The store of the request's account (`for_account`) or the view-state store, with the key of
// the profile; the key is made and saved on first use.
Result<MailStore> open_mail_cache(const app::AppState& state, bool for_account);

// The operation "cached" for the request's account; takes `mail_store_lock` itself.
Result<Json> mail_store_query(const app::AppState& state, const Json& payload);

// Stored previews of the payload's folder by "<validity>:<uid>"; empty when anything fails.
Json lookup_cached_previews(const app::AppState& state, const Json& payload, std::uint32_t validity,
                            std::span<const std::uint32_t> uids);

}  // namespace quill::mail_store
