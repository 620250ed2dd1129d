/*
 * Takes a mail attachment from bytes in memory to a file the user picked. The command body checks
 * the size, reduces the mail's filename to one proposed name and returns a job; the job runs the
 * dialog, turns the answer into a path and writes. The write goes through a replaceable file
 * layer, first to a randomly named sibling and then by rename onto the target. A failure of the
 * dialog is passed on as it is, while the other steps answer with the fixed save sentences.
 */
#include "app/save_attachment_commands.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "platform/crypto/random.hpp"
#include "platform/text/url.hpp"

namespace quill::app {

namespace fs = std::filesystem;

namespace {

// Both kinds count on every platform, because an attachment's name may come from another system.
bool separator(char c) {
    return c == '/' || c == '\\';
}

bool ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// -1 marks a character that is no hex digit, so test the sign before using the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A percent-encoded path segment, or nothing when it decodes to a separator or a NUL (neither can
// stand inside one component of a path).
std::optional<std::string> decode_segment(std::string_view segment) {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        // An escape needs two hex digits after the sign, otherwise the sign is kept: "a%2" stays
        // as it is, while "%41" gives 4 * 16 + 1 = 65, an "A".
        if (c == '%' && i + 2 < segment.size() && hex_value(segment[i + 1]) >= 0 &&
            hex_value(segment[i + 2]) >= 0) {
            c = static_cast<char>(hex_value(segment[i + 1]) * 16 + hex_value(segment[i + 2]));
            // Skips the two digits, so decoded text is not decoded again: "%2541" gives "%41".
            i += 2;
        }
        if (c == '/' || c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

// The real file layer of a save: like the program's own, except that the sibling is created
// fresh (never an existing file) with the permissions of an ordinary new file, since the result
// is the user's document and not a profile file.
class AttachmentFiles final : public files::FileSystem {
  public:
    bool create_directories(const fs::path& dir) override {
        std::error_code ec;
        fs::create_directories(dir, ec);
        return !ec;
    }
    int open_for_writing(const fs::path& file) override {
        int fd;
        // O_EXCL refuses a name that exists, even as a symbolic link, and the umask narrows 0666.
        // An open interrupted by a signal is tried again.
        do fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
        return fd;
    }
    long write(int fd, const char* data, std::size_t size) override {
        return real().write(fd, data, size);
    }
    bool flush(int fd) override { return real().flush(fd); }
    void close(int fd) override { real().close(fd); }
    bool exists(const fs::path& file) override { return real().exists(file); }
    bool remove(const fs::path& file) override { return real().remove(file); }
    bool rename(const fs::path& from, const fs::path& to) override {
        return real().rename(from, to);
    }
    void flush_directory(const fs::path& dir) override { real().flush_directory(dir); }
    files::FileRead read(const fs::path& file) override { return real().read(file); }

  private:
    static files::FileSystem& real() { return files::system_files(); }
};

AttachmentFiles& attachment_files() {
    static AttachmentFiles files;
    return files;
}

// Eight random bytes become sixteen hex digits between the dot and the suffix. Without randomness
// the save fails before a file is created.
Result<std::string> sibling_name() {
    std::uint8_t random[8];
    if (!platform::crypto::fill_random(random).ok())
        return fail(std::string(save_sentences::not_written));
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = ".";
    for (std::uint8_t byte : random) {
        name += digits[byte >> 4];
        name += digits[byte & 0xf];
    }
    return name + ".quill-part";
}

}  // namespace

std::string proposed_attachment_name(std::string_view filename) {
    std::string_view rest = filename;
    if (rest.find('\0') != std::string_view::npos) return std::string(default_attachment_name);
    if (rest.size() >= 2 && separator(rest[0]) && separator(rest[1])) {
        // A share ("\\server\share") or device prefix: its first two components are no names.
        rest.remove_prefix(2);
        // Each round drops one component and the separators after it: "srv\share\a.txt" becomes
        // "share\a.txt", then "a.txt". If only server and share were given, nothing is left and
        // the default name is used.
        for (int skipped = 0; skipped < 2 && !rest.empty(); ++skipped) {
            std::size_t end = 0;
            while (end < rest.size() && !separator(rest[end])) ++end;
            rest.remove_prefix(end);
            while (!rest.empty() && separator(rest.front())) rest.remove_prefix(1);
        }
    } else if (rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':') {
        rest.remove_prefix(2);  // a drive, such as C:
    }
    std::string_view last;
    std::size_t start = 0;
    // start may equal rest.size(), where substr gives an empty view, so a separator at the end
    // only adds an empty component: "a/b/" keeps "b".
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !separator(rest[end])) ++end;
        std::string_view component = rest.substr(start, end - start);
        // ".." is stored like a name, so that "a/.." ends in the default name and not in "a".
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    if (last.empty() || last == "..") return std::string(default_attachment_name);
    return std::string(last);
}

std::optional<fs::path> location_path(std::string_view location) {
    if (location.empty() || location.find('\0') != std::string_view::npos) return std::nullopt;
    auto url = platform::text::parse_url(location);
    // What does not parse as a URL is taken as a path and not decoded, so a percent sign in it
    // stays.
    if (!url) return fs::path(std::string(location));
    // The URL parser drops "localhost" from file URLs; any other host is not on this machine.
    if (url->scheme != "file" || url->has_opaque_path || !url->host.empty()) return std::nullopt;
    std::string path;
    for (const std::string& segment : url->path) {
        auto decoded = decode_segment(segment);
        if (!decoded) return std::nullopt;
        // An empty last segment leaves the path ending in a slash; the write then refuses it for
        // want of a file name.
        path += '/';
        path += *decoded;
    }
    if (path.empty()) return std::nullopt;
    return fs::path(path);
}

Result<void> write_attachment_file(const fs::path& target, std::span<const std::uint8_t> bytes,
                                   files::FileSystem& files) {
    const std::string unusable(save_sentences::unusable_location);
    const std::string not_written(save_sentences::not_written);
    const fs::path name = target.filename();
    if (target.empty() || name.empty() || name == "." || name == "..") return fail(unusable);
    // With an error code nothing is thrown; a failed check counts as "no directory" and the later
    // steps decide.
    std::error_code ec;
    if (fs::is_directory(target, ec)) return fail(unusable);

    // The content goes next to the target first, so that a failed write never touches a file
    // that is already there.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // The sibling shares the target's folder because a rename cannot cross file systems.
    const fs::path partial = folder / QUILL_TRY(sibling_name());
    int fd = files.open_for_writing(partial);
    if (fd < 0) return fail(unusable);
    // Does not close the descriptor: failed writes and flushes close it first, and the rename
    // comes after the regular close.
    auto give_up = [&] {
        files.remove(partial);
        return fail(not_written);
    };
    const char* data = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    // A write may take fewer bytes than asked: if the first takes 4 of 10, 6 are left. Zero counts
    // as failure, or the loop might never end. Empty content skips the loop and gives an empty
    // file.
    while (left > 0) {
        long written = files.write(fd, data, left);
        if (written <= 0) {
            files.close(fd);
            return give_up();
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Flushed before the rename, or a crash could leave the target's name on incomplete content.
    if (!files.flush(fd)) {
        files.close(fd);
        return give_up();
    }
    files.close(fd);
    if (!files.rename(partial, target)) return give_up();
    // Returns nothing, so it cannot turn a finished save into a failure.
    files.flush_directory(folder);
    return {};
}

Result<void> write_attachment_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
    return write_attachment_file(target, bytes, attachment_files());
}

Outcome run_save_attachment(const SaveFileDialog& dialog, const std::string& proposed_name,
                            std::span<const std::uint8_t> bytes, files::FileSystem* fs) {
    auto chosen = QUILL_TRY(dialog(proposed_name));
    if (!chosen) return fail(std::string(save_sentences::cancelled));
    auto path = location_path(*chosen);
    if (!path) return fail(std::string(save_sentences::unusable_location));
    QUILL_TRY(write_attachment_file(*path, bytes, fs ? *fs : attachment_files()));
    return nlohmann::json(nullptr);
}

void register_save_attachment(CommandBodies& bodies, SaveFileDialog dialog, files::FileSystem* fs) {
    bodies.save_attachment = [dialog = std::move(dialog),
                              fs](SaveAttachmentArgs args) -> Result<Job> {
        if (args.bytes.size() > max_attachment_bytes)
            return fail(std::string(save_sentences::too_large));
        std::string proposed = proposed_attachment_name(args.filename);
        // The job runs after this body has returned, so it owns the name, the bytes and a copy of
        // the dialog. fs is a plain pointer, and its object must outlive the job.
        return Job([dialog, fs, proposed = std::move(proposed),
                    bytes = std::move(args.bytes)]() -> Outcome {
            return run_save_attachment(dialog, proposed, bytes, fs);
        });
    };
}

}  // namespace quill::app
