/*
 * Keeps one inotify descriptor per watch, on which the kernel queues events until take() drains
 * and tallies them, so no thread or callback is involved.
 */
#include "platform/os/file_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quill::platform::os {

std::unique_ptr<FileWatch> FileWatch::start(const std::filesystem::path& path) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    // Reading does not count: IN_ACCESS, IN_OPEN and IN_CLOSE_NOWRITE are left out.
    constexpr std::uint32_t mask =
        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;
    if (::inotify_add_watch(fd, path.c_str(), mask) < 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<FileWatch>(new FileWatch(fd));
}

FileWatch::~FileWatch() {
    if (fd_ >= 0) ::close(fd_);
}

FileWatch::Seen FileWatch::take() {
    Seen seen;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The descriptor is non-blocking, so EAGAIN only means the queue is drained; after
            // another error events may be missing, which the caller must treat as a possible
            // change.
            if (errno != EAGAIN) seen.lost = true;
            return seen;
        }
        if (n == 0) return seen;
        for (ssize_t at = 0; at < n;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            // Records vary in length: event.len counts the name bytes after the fixed header, so a
            // 16-byte header with len 0 moves on by 16.
            at += static_cast<ssize_t>(sizeof event + event.len);
            if (event.mask & IN_Q_OVERFLOW)
                seen.lost = true;
            else if (event.mask & IN_MOVE_SELF)
                ++seen.moves;
            else
                ++seen.others;  // IN_IGNORED and IN_UNMOUNT too: the watch is gone
        }
    }
}

}  // namespace quill::platform::os
