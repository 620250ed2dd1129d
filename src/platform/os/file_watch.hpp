// What happened to one file since a point in time, as the kernel reports it (inotify): a write,
// a change of its metadata (times, mode, links), a move or its deletion, by any process and
// under any of its names. For a copy in memory that may be used only while the file is unchanged.
#pragma once

#include <filesystem>
#include <memory>

namespace quill::platform::os {

class FileWatch {
  public:
    // Watches the file that is at the path now (the file, not the name). Null when the system
    // gives no watch (no such file, or the user's watches are used up).
    static std::unique_ptr<FileWatch> start(const std::filesystem::path& path);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    struct Seen {
        unsigned moves = 0;   // the file renamed
        unsigned others = 0;  // written, closed after writing, metadata, deleted, watch lost
        bool lost = false;    // events were dropped: anything may have happened
        bool any() const { return moves != 0 || others != 0 || lost; }
    };
    // What was reported since the watch began or since the last call.
    Seen take();

  private:
    explicit FileWatch(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quill::platform::os
