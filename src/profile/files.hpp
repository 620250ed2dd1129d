// The one writer and the one reader of the program's JSON and key files. A save goes to a "tmp"
// sibling, is flushed to the device, keeps the previous version as the "bak" sibling and replaces
// the target by one rename; a read that fails on the target takes the "bak" sibling instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quill::files {

// What a read of one file found.
struct FileRead {
    enum class State { read, missing, unreadable };
    State state = State::missing;
    std::string bytes;  // the whole content when read
};

// The file-system calls of a save and a read, one per step, so that tests can make any single
// step fail (they run as root, where permissions cannot). The underlying error is discarded.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // The folder and all missing folders above it; an existing folder is fine.
    virtual bool create_directories(const std::filesystem::path& dir) = 0;
    // Created if missing, truncated if present. A descriptor, or -1.
    virtual int open_for_writing(const std::filesystem::path& file) = 0;
    // The number of bytes written; 0 or less when nothing was.
    virtual long write(int fd, const char* data, std::size_t size) = 0;
    // The data on the storage device, not only in the process's buffers.
    virtual bool flush(int fd) = 0;
    virtual void close(int fd) = 0;
    // Whether the file's metadata can be read.
    virtual bool exists(const std::filesystem::path& file) = 0;
    virtual bool remove(const std::filesystem::path& file) = 0;
    // Replaces a file of the new name.
    virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Makes the renames inside the folder durable.
    virtual void flush_directory(const std::filesystem::path& dir) = 0;
    // The whole content; "missing" when no file has the name, "unreadable" for any other failure.
    virtual FileRead read(const std::filesystem::path& file) = 0;
};

// The real calls.
FileSystem& system_files();

// The target's name with its extension replaced ("credentials.json" -> "credentials.bak"); a name
// without a dot, or whose only dot is its first character, gets the extension appended.
std::filesystem::path sibling(const std::filesystem::path& target, std::string_view extension);

// Saves the complete content. The failure sentences name the step that failed:
// "Ungültiger Speicherort.", "Der App-Speicher konnte nicht angelegt werden.", "Die Datei konnte
// nicht geschrieben werden.", "Speichern fehlgeschlagen.", "Sicherung konnte nicht erneuert
// werden.", "Datei konnte nicht gesichert werden.", "Datei konnte nicht gespeichert werden.".
// Takes no lock: callers serialise the saves of one file.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FileSystem& fs = system_files());
Result<void> write_file_atomic(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes,
                               FileSystem& fs = system_files());

// Writes one piece of a streamed save's content; false when it could not be written.
using PieceWriter = std::function<bool(std::string_view)>;

// Saves like write_file_atomic, with the content written piece by piece by `produce`, for a file
// too large to hold in memory besides what it is made from. A piece that cannot be written fails
// the save with "Speichern fehlgeschlagen.", a failure of `produce` with its own sentence; either
// way the temporary sibling is removed. `before_replace`, when given, sees the complete temporary
// sibling just before it takes the target's place.
Result<void> write_file_atomic_streamed(
    const std::filesystem::path& path,
    const std::function<Result<void>(const PieceWriter&)>& produce, FileSystem& fs = system_files(),
    const std::function<void(const std::filesystem::path&)>& before_replace = {});

// Saves like write_file_atomic but keeps no previous version: the temporary sibling replaces the
// file by one rename, so the file holds either its old or its new content, never part of one. For
// a file that is itself a backup (credentials.bak renewed after a password change). The sentences
// of write_file_atomic's steps; a failed rename "Datei konnte nicht gespeichert werden.".
Result<void> replace_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 FileSystem& fs = system_files());

// Moves a target that cannot be used out of the way, to the sibling name of its own that
// read_file_or_backup's saves use ("credentials.unreadable", then "credentials.unreadable-2",
// ...); the new name, or "Datei konnte nicht gesichert werden.".
Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                         FileSystem& fs = system_files());

// Whether a read of the target can find content: the target or its "bak" sibling is there. A save
// stopped between its two renames leaves only the sibling, so a reader that starts empty for a
// missing file asks this, never for the target alone.
bool target_or_backup_exists(const std::filesystem::path& path, FileSystem& fs = system_files());

// The content of the target, or of its backup when the target cannot be read; else "Die
// gespeicherte Datei konnte nicht gelesen werden.". Content is returned unchecked, also when empty.
//
// When the backup is handed out although the target exists (it could not be read, but was not
// missing), the caller holds content that may be older than the target. Until the target has been
// read again, the next save of that path moves the unread target to a sibling of its own
// ("credentials.unreadable", then "credentials.unreadable-2", ...) that no save touches, keeps the
// backup as it is and then saves as for a new file; "Datei konnte nicht gesichert werden." when
// the target cannot be moved.
Result<std::string> read_file_or_backup(const std::filesystem::path& path,
                                        FileSystem& fs = system_files());

}  // namespace quill::files
