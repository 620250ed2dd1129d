// Compound File Binary (OLE2) containers held in memory, read only, over libgsf: entries by
// path, streams read with a size limit, and the children of a storage in directory order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform::cfb {

// Unreadable: the directory names the entry, but the reader refuses to open it (a broken
// sector chain, say).
enum class EntryKind { None, Stream, Storage, Unreadable };

// libgsf reads a directory recursively and sorts each storage's children by insertion: a
// directory of many entries chained as one list (which no writer needs, but a stranger can
// send) would overflow the stack or take minutes. Such directories are refused first.
struct DirectoryLimits {
    std::size_t max_entries = 16'384;  // entries reached from the root
    std::size_t max_depth = 8'192;     // sibling and child links on one path from the root
};

// While one lives, the messages libgsf logs under its GLib domains ("libgsf", "libgsf:msole")
// are dropped: a damaged file makes the library warn about every sector and entry it cannot
// follow, and the reader's own sentence is the report. Other domains print as before. Guards nest and may be
// held on several threads at once.
class QuietLibraryLog {
  public:
    QuietLibraryLog();
    ~QuietLibraryLog();
    QuietLibraryLog(const QuietLibraryLog&) = delete;
    QuietLibraryLog& operator=(const QuietLibraryLog&) = delete;

  private:
    unsigned handlers_[2] = {0, 0};
};

class CompoundFile {
  public:
    // Nothing when the bytes are not a compound file the reader accepts (fewer than 512 bytes,
    // a wrong signature, a header, allocation table or directory it refuses, a directory over
    // the limits or one whose tree meets an entry twice, holds an entry of no known type or
    // gives a stream children). The bytes must outlive the file.
    static std::optional<CompoundFile> open(std::string_view bytes, DirectoryLimits limits = {});

    CompoundFile(CompoundFile&&) noexcept;
    CompoundFile& operator=(CompoundFile&&) noexcept;
    ~CompoundFile();

    // Paths: "/" is the root, "/a/b" the entry b in the storage a.
    EntryKind kind(std::string_view path) const;

    // The whole stream; nothing when its recorded size is above the limit, more than the
    // limit arrives, or the reader fails. Only for a stream.
    std::optional<std::string> read_stream(std::string_view path, std::uint64_t limit) const;

    // The names of a storage's children in MS-CFB order (shorter names first, names of equal
    // length by their upper-case form); nothing when the path is no storage.
    std::optional<std::vector<std::string>> children(std::string_view path) const;

  private:
    struct State;
    explicit CompoundFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quill::platform::cfb
