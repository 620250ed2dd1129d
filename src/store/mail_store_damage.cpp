// A damaged database: found by SQLite's corruption and not-a-database results or by the quick
// check of a file's first open in a run, moved aside once and replaced by a fresh store.
//
// A store killed in the middle of a transaction is not damaged: SQLite's write-ahead log brings
// back the last commit on the next open, and the quick check passes. Damage is what that cannot
// explain: a file torn by a copy taken while it was written, a disk fault, a file that is not a
// database at all.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "store/mail_store.hpp"
#include "store/mail_store_internal.hpp"

namespace quill::mail_store {

namespace fs = std::filesystem;

namespace {

enum class FileState { checked, damaged };

// What this run knows of each database file. Never destroyed: a detached prefetch worker may
// still open a store while the program ends.
struct Registry {
    std::mutex mutex;
    std::map<std::string, FileState> files;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

std::string registry_key(const fs::path& file) {
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    return (ec ? file : absolute).lexically_normal().string();
}

std::optional<FileState> state_of(const fs::path& file) {
    std::lock_guard lock(registry().mutex);
    auto found = registry().files.find(registry_key(file));
    if (found == registry().files.end()) return std::nullopt;
    return found->second;
}

void set_state(const fs::path& file, std::optional<FileState> state) {
    std::lock_guard lock(registry().mutex);
    if (state)
        registry().files[registry_key(file)] = *state;
    else
        registry().files.erase(registry_key(file));
}

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
    return fs::path(file.string() + std::string(suffix));
}

// The files SQLite keeps beside a database whose content belongs to it; the shared-memory index
// is not among them, SQLite rebuilds it from the log.
constexpr std::string_view companions[] = {"-wal", "-journal"};

// "<store name>.damaged-<Unix ms>.sqlite3" beside the database, a number added while that name
// (or one of its companions) is taken, so that no earlier copy is ever replaced.
fs::path aside_name(const fs::path& database, files::FileSystem& fs) {
    const std::string base = (database.parent_path() / database.stem()).string() + ".damaged-" +
                             std::to_string(unix_now());
    auto taken = [&](const fs::path& candidate) {
        if (fs.exists(candidate)) return true;
        for (auto suffix : companions)
            if (fs.exists(with_suffix(candidate, suffix))) return true;
        return false;
    };
    fs::path candidate = base + ".sqlite3";
    for (int n = 2; taken(candidate); ++n) candidate = base + "-" + std::to_string(n) + ".sqlite3";
    return candidate;
}

// The file as this run last left it. A connection is used again only while its files are as it
// left them: anything else (a file removed, replaced or written by someone else) opens afresh.
struct FileMark {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    static FileMark of(const fs::path& file) {
        FileMark mark;
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) return mark;
        mark.exists = true;
        mark.device = info.st_dev;
        mark.inode = info.st_ino;
        mark.size = info.st_size;
        mark.modified = info.st_mtim;
        return mark;
    }

    bool operator==(const FileMark& other) const {
        return exists == other.exists && device == other.device && inode == other.inode &&
               size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

struct KeptConnection {
    std::string key;
    Connection connection;
    FileMark database;
    FileMark log;
};

// Connections left open between requests: every open reads the schema and, as the first
// connection to its file, the whole write-ahead log. Most recently used last. Never destroyed,
// like the registry; a connection is owned by one request while it is taken out.
struct KeptConnections {
    static constexpr std::size_t limit = 8;
    std::mutex mutex;
    std::vector<KeptConnection> entries;
};

KeptConnections& kept_connections() {
    static KeptConnections* kept = new KeptConnections;
    return *kept;
}

std::optional<Connection> take_kept(const fs::path& file, const fs::path& old_cache) {
    const std::string key = registry_key(file);
    std::optional<KeptConnection> entry;
    {
        auto& kept = kept_connections();
        std::lock_guard lock(kept.mutex);
        auto found = std::find_if(kept.entries.begin(), kept.entries.end(),
                                  [&](const KeptConnection& e) { return e.key == key; });
        if (found == kept.entries.end()) return std::nullopt;
        entry.emplace(std::move(*found));
        kept.entries.erase(found);
    }
    // An older cache file still to import, a file found damaged meanwhile or files changed
    // behind the connection's back: opened afresh, this one closes.
    std::error_code ec;
    if (fs::exists(old_cache, ec) || state_of(file) != FileState::checked) return std::nullopt;
    if (!(FileMark::of(file) == entry->database) ||
        !(FileMark::of(with_suffix(file, "-wal")) == entry->log))
        return std::nullopt;
    return std::move(entry->connection);
}

// Moves the kept connections of `key` into `closed`; the caller holds the list's mutex.
void take_out(KeptConnections& kept, const std::string& key, std::vector<KeptConnection>& closed) {
    for (auto it = kept.entries.begin(); it != kept.entries.end();) {
        if (it->key == key) {
            closed.push_back(std::move(*it));
            it = kept.entries.erase(it);
        } else {
            ++it;
        }
    }
}

void forget_kept(const fs::path& file) {
    const std::string key = registry_key(file);
    std::vector<KeptConnection> closed;  // closed after the lock is released
    auto& kept = kept_connections();
    std::lock_guard lock(kept.mutex);
    take_out(kept, key, closed);
}

void keep(const fs::path& file, Connection connection) {
    // Only a connection that has ended every transaction.
    if (!connection.handle() || !sqlite3_get_autocommit(connection.handle())) return;
    KeptConnection entry{registry_key(file), std::move(connection), FileMark::of(file),
                         FileMark::of(with_suffix(file, "-wal"))};
    std::vector<KeptConnection> closed;  // closed after the lock is released
    auto& kept = kept_connections();
    std::lock_guard lock(kept.mutex);
    // One per file: an older one kept by a request that ran beside this one is out of date.
    take_out(kept, entry.key, closed);
    kept.entries.push_back(std::move(entry));
    if (kept.entries.size() > KeptConnections::limit) {
        closed.push_back(std::move(kept.entries.front()));
        kept.entries.erase(kept.entries.begin());
    }
}

}  // namespace

bool is_damage_result(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void note_damage(const fs::path& file) {
    set_state(file, FileState::damaged);
}

bool found_damaged(const fs::path& file) {
    return state_of(file) == FileState::damaged;
}

Result<void> check_once(Connection& connection, const fs::path& file) {
    if (auto known = state_of(file)) {
        // A file known to be damaged is not used again until it has been set aside.
        if (*known == FileState::damaged) return sql_error();
        return {};
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(connection.handle(), "PRAGMA quick_check(1)", -1, &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
        sqlite3_finalize(stmt);
        return connection.statements().failed(rc);
    }
    std::string verdict;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (const unsigned char* text = sqlite3_column_text(stmt, 0); text && verdict.empty())
            verdict = reinterpret_cast<const char*>(text);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return connection.statements().failed(rc);
    if (verdict != "ok") {
        note_damage(file);
        return sql_error();
    }
    set_state(file, FileState::checked);
    return {};
}

Result<fs::path> set_aside_damaged(const fs::path& database, files::FileSystem& fs) {
    const fs::path aside = aside_name(database, fs);
    std::vector<std::pair<fs::path, fs::path>> moved;
    auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) fs.rename(it->second, it->first);
        fs.flush_directory(database.parent_path());
    };
    // The log goes first: a log left behind would be played into the fresh store.
    for (auto suffix : companions) {
        const fs::path from = with_suffix(database, suffix);
        if (!fs.exists(from)) continue;
        const fs::path to = with_suffix(aside, suffix);
        if (!fs.rename(from, to)) {
            undo();
            return sql_error();
        }
        moved.emplace_back(from, to);
    }
    if (fs.exists(database)) {
        if (!fs.rename(database, aside)) {
            undo();
            return sql_error();
        }
        moved.emplace_back(database, aside);
    }
    if (const fs::path shm = with_suffix(database, "-shm"); fs.exists(shm)) fs.remove(shm);
    fs.flush_directory(database.parent_path());
    set_state(database, std::nullopt);
    return aside;
}

Result<void> with_mail_store(const MailStore& store,
                             const std::function<Result<void>(Connection&)>& work,
                             files::FileSystem& fs) {
    const fs::path file = database_path(store);
    {
        std::optional<Connection> reused = take_kept(file, store.path);
        auto connection = reused ? Result<Connection>(std::move(*reused)) : open_mail_store(store);
        if (connection) {
            auto done = work(*connection);
            if (done) {
                keep(file, std::move(*connection));
                return done;
            }
            if (!found_damaged(file)) return done;
        } else if (!found_damaged(file)) {
            return std::move(connection).take_error();
        }
    }  // closed before the file moves
    forget_kept(file);
    QUILL_TRY(set_aside_damaged(file, fs));
    Connection fresh = QUILL_TRY(open_mail_store(store));
    return work(fresh);
}

}  // namespace quill::mail_store
