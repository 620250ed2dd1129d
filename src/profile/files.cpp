#include "profile/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "platform/os/private_files.hpp"

namespace quill::files {
namespace fs = std::filesystem;

namespace {

class SystemFiles final : public FileSystem {
  public:
    bool create_directories(const fs::path& dir) override {
        return !platform::os::create_private_directories(dir);
    }
    int open_for_writing(const fs::path& file) override {
        // Only the user reads the program's files: they hold the profile and its keys.
        int fd;
        do fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        while (fd < 0 && errno == EINTR);
        return fd;
    }
    long write(int fd, const char* data, std::size_t size) override {
        ssize_t n;
        do n = ::write(fd, data, size);
        while (n < 0 && errno == EINTR);
        return static_cast<long>(n);
    }
    bool flush(int fd) override {
        int rc;
        do rc = ::fsync(fd);
        while (rc != 0 && errno == EINTR);
        return rc == 0;
    }
    void close(int fd) override { ::close(fd); }
    bool exists(const fs::path& file) override {
        struct stat st;
        return ::stat(file.c_str(), &st) == 0;
    }
    bool remove(const fs::path& file) override { return ::unlink(file.c_str()) == 0; }
    bool rename(const fs::path& from, const fs::path& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0;
    }
    void flush_directory(const fs::path& dir) override {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        ::fsync(fd);
        ::close(fd);
    }
    FileRead read(const fs::path& file) override {
        FileRead out;
        int fd;
        do fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            out.state = errno == ENOENT || errno == ENOTDIR ? FileRead::State::missing
                                                            : FileRead::State::unreadable;
            return out;
        }
        struct stat st;
        if (::fstat(fd, &st) == 0 && st.st_size > 0)
            out.bytes.reserve(static_cast<std::size_t>(st.st_size));
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                out.bytes.clear();
                out.state = FileRead::State::unreadable;
                return out;
            }
            if (n == 0) break;
            out.bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        out.state = FileRead::State::read;
        return out;
    }
};

// Targets whose backup was handed out while they existed unread (see read_file_or_backup).
class UnreadTargets {
  public:
    void mark(const fs::path& path) {
        std::lock_guard<std::mutex> hold(mutex_);
        paths_.insert(key(path));
    }
    void clear(const fs::path& path) {
        std::lock_guard<std::mutex> hold(mutex_);
        paths_.erase(key(path));
    }
    bool marked(const fs::path& path) {
        std::lock_guard<std::mutex> hold(mutex_);
        return paths_.count(key(path)) != 0;
    }

  private:
    static std::string key(const fs::path& path) {
        std::error_code ec;
        fs::path absolute = fs::absolute(path, ec);
        return (ec ? path : absolute).lexically_normal().string();
    }
    std::mutex mutex_;
    std::set<std::string> paths_;
};

// Never destroyed, as the files below: threads that are never joined (the inbox watchers, the
// IDLE supervisor) may still read a file while the program ends.
UnreadTargets& unread_targets() {
    static UnreadTargets* targets = new UnreadTargets;
    return *targets;
}

// A sibling name of its own for an unreadable target that has to make way, never one that a
// save writes or that holds an earlier such file.
std::optional<fs::path> aside_name(const fs::path& path, FileSystem& fs) {
    for (int n = 1; n <= 1000; ++n) {
        fs::path candidate =
            sibling(path, n == 1 ? std::string("unreadable") : "unreadable-" + std::to_string(n));
        if (!fs.exists(candidate)) return candidate;
    }
    return std::nullopt;
}

bool usable_target(const fs::path& path) {
    if (path.empty() || !path.has_filename()) return false;
    auto name = path.filename().native();
    return name != "." && name != "..";
}

}  // namespace

FileSystem& system_files() {
    static SystemFiles* files = new SystemFiles;
    return *files;
}

fs::path sibling(const fs::path& target, std::string_view extension) {
    std::string name = target.filename().string();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        name += '.';
    else
        name.resize(dot + 1);
    name += extension;
    return target.parent_path() / name;
}

namespace {

// Steps 1 to 5 of a save: the complete content in the temporary sibling, on the device. The
// content comes from `produce`, through the writer it is given.
Result<void> write_temporary(const fs::path& path,
                             const std::function<Result<void>(const PieceWriter&)>& produce,
                             FileSystem& fs, bool remove_on_failure) {
    // 1. The folder part; a bare root or an empty path has none.
    if (!usable_target(path)) return fail("Ungültiger Speicherort.");
    const fs::path folder = path.parent_path();

    // 2. The folder chain.
    if (!folder.empty() && !fs.create_directories(folder))
        return fail("Der App-Speicher konnte nicht angelegt werden.");

    // 3. to 5. The content in the temporary sibling.
    const fs::path temporary = sibling(path, "tmp");
    int fd = fs.open_for_writing(temporary);
    if (fd < 0) return fail("Die Datei konnte nicht geschrieben werden.");
    bool write_failed = false;
    const PieceWriter write = [&](std::string_view piece) {
        const char* data = piece.data();
        std::size_t left = piece.size();
        while (left > 0 && !write_failed) {
            long written = fs.write(fd, data, left);
            if (written <= 0)
                write_failed = true;
            else {
                data += written;
                left -= static_cast<std::size_t>(written);
            }
        }
        return !write_failed;
    };
    Result<void> produced = produce(write);
    if (produced.ok() && !write_failed && fs.flush(fd)) {
        fs.close(fd);
        return {};
    }
    fs.close(fd);
    // A half-written temporary is no use to anyone.
    if (remove_on_failure) fs.remove(temporary);
    if (!produced.ok() && !write_failed) return produced;
    return fail("Speichern fehlgeschlagen.");
}

Result<void> write_temporary(const fs::path& path, std::string_view bytes, FileSystem& fs) {
    return write_temporary(
        path,
        [&](const PieceWriter& write) -> Result<void> {
            write(bytes);
            return {};
        },
        fs, false);
}

fs::path folder_of(const fs::path& path) {
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

}  // namespace

namespace {

// Steps 6 to 8 of a save, with the complete content in the temporary sibling.
Result<void> replace_target(const fs::path& path, FileSystem& fs) {
    const fs::path temporary = sibling(path, "tmp");

    // 6. The present target becomes the backup.
    const fs::path backup = sibling(path, "bak");
    if (unread_targets().marked(path) && fs.exists(path)) {
        // The caller's content came from the backup while this target stood unread, possibly
        // newer: it must not become the backup (the next save would delete it) nor replace the
        // good backup. It moves to a name of its own, and the save goes on as for a new file.
        QUILL_TRY(move_aside(path, fs));
    }
    if (fs.exists(path)) {
        if (fs.exists(backup) && !fs.remove(backup))
            return fail("Sicherung konnte nicht erneuert werden.");
        if (!fs.rename(path, backup)) return fail("Datei konnte nicht gesichert werden.");
    }

    // 7. and 8. One rename puts the new content in place; if it fails, the backup goes back.
    const fs::path directory = folder_of(path);
    if (!fs.rename(temporary, path)) {
        if (fs.exists(backup) && fs.rename(backup, path)) fs.flush_directory(directory);
        return fail("Datei konnte nicht gespeichert werden.");
    }
    // A failed folder flush is not reported: the new content is in place and readable, and a
    // caller told otherwise would keep older content in memory than the file holds.
    fs.flush_directory(directory);
    unread_targets().clear(path);
    return {};
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, FileSystem& fs) {
    QUILL_TRY(write_temporary(path, bytes, fs));
    return replace_target(path, fs);
}

Result<void> write_file_atomic_streamed(
    const fs::path& path, const std::function<Result<void>(const PieceWriter&)>& produce,
    FileSystem& fs, const std::function<void(const fs::path&)>& before_replace) {
    QUILL_TRY(write_temporary(path, produce, fs, true));
    if (before_replace) before_replace(sibling(path, "tmp"));
    return replace_target(path, fs);
}

Result<void> replace_file_atomic(const fs::path& path, std::string_view bytes, FileSystem& fs) {
    QUILL_TRY(write_temporary(path, bytes, fs));
    if (!fs.rename(sibling(path, "tmp"), path))
        return fail("Datei konnte nicht gespeichert werden.");
    fs.flush_directory(folder_of(path));
    return {};
}

Result<void> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes,
                               FileSystem& fs) {
    return write_file_atomic(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), fs);
}

Result<fs::path> move_aside(const fs::path& path, FileSystem& fs) {
    auto aside = aside_name(path, fs);
    if (!aside || !fs.rename(path, *aside)) return fail("Datei konnte nicht gesichert werden.");
    return *aside;
}

bool target_or_backup_exists(const fs::path& path, FileSystem& fs) {
    return fs.exists(path) || fs.exists(sibling(path, "bak"));
}

Result<std::string> read_file_or_backup(const fs::path& path, FileSystem& fs) {
    if (!usable_target(path)) return fail("Die gespeicherte Datei konnte nicht gelesen werden.");
    FileRead target = fs.read(path);
    if (target.state == FileRead::State::read) {
        unread_targets().clear(path);
        return std::move(target.bytes);
    }
    FileRead backup = fs.read(sibling(path, "bak"));
    if (backup.state != FileRead::State::read)
        return fail("Die gespeicherte Datei konnte nicht gelesen werden.");
    // A missing target is no newer content (a save between its two renames looks the same).
    if (target.state == FileRead::State::unreadable) unread_targets().mark(path);
    return std::move(backup.bytes);
}

}  // namespace quill::files
