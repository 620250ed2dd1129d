/*
 * An action takes the process lock, loads the settings and, unless it only shows or changes them,
 * goes on to the network and the cache folder. A check fetches the signed envelope, verifies it
 * and stores its raw bytes; download and verify_install later start from those bytes instead of
 * asking the server again. So the order is check, download, verify_install, and the folder carries
 * the state from one call to the next. Each step yields a Result, and QUILL_TRY passes the first
 * failure up to the caller.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include "cloud/cloud.hpp"
#include "platform/crypto/sha256.hpp"

#include "platform/text/semver.hpp"
#include "platform/text/url.hpp"
#include "platform/text/white_space.hpp"
#include "profile/json_member.hpp"

namespace quill::updater {

namespace fs = std::filesystem;
namespace net = platform::net;

namespace {

// These texts leave through fail() as the error of a Result, so each one reaches the caller as it
// stands. check_first and download_first also tell which earlier action has to run before this one
// can succeed.
constexpr std::string_view busy = "Updater beschäftigt.";
constexpr std::string_view unreadable_settings = "Update-Einstellungen unlesbar.";
constexpr std::string_view bad_server_address = "Ungültige Update-Serveradresse.";
constexpr std::string_view server_rules =
    "Der Update-Server muss eine HTTPS-Basisadresse ohne Pfad sein.";
constexpr std::string_view no_cache_folder = "Update-Verzeichnis kann nicht angelegt werden.";
constexpr std::string_view client_not_built = "Verbindung konnte nicht erstellt werden.";
constexpr std::string_view server_unreachable =
    "Update-Server nicht erreichbar oder noch kein Update veröffentlicht.";
constexpr std::string_view check_interrupted = "Update-Prüfung unterbrochen.";
constexpr std::string_view offer_too_large = "Update-Manifest zu groß.";
constexpr std::string_view no_envelope = "Update-Server liefert kein gültiges Manifest.";
constexpr std::string_view check_first = "Bitte zuerst nach Updates suchen.";
constexpr std::string_view bad_candidate = "Ungültiges Update-Angebot.";
constexpr std::string_view already_installed = "Diese Version ist bereits installiert.";
constexpr std::string_view unknown_action = "Unbekannte Update-Aktion.";
constexpr std::string_view not_downloaded = "Update konnte nicht heruntergeladen werden.";
constexpr std::string_view not_saved = "Update kann nicht gespeichert werden.";
constexpr std::string_view download_interrupted = "Update-Download unterbrochen.";
constexpr std::string_view wrong_length = "Update-Download unvollständig oder zu groß.";
constexpr std::string_view old_installer_stays = "Vorheriges Update kann nicht entfernt werden.";
constexpr std::string_view not_in_place = "Update kann nicht bereitgestellt werden.";
constexpr std::string_view download_first = "Bitte das Update zuerst herunterladen.";
constexpr std::string_view unreadable_update = "Update unlesbar.";
constexpr std::string_view wrong_size = "Update-Größe stimmt nicht.";
constexpr std::string_view wrong_digest =
    "Update-Prüfsumme stimmt nicht. Bitte erneut herunterladen.";

// Each request gets a client of its own: https only, 40 s to the reply's head and again for every
// read of the body (no total, so a long download is never cut off), no redirect, no header of the
// program's own.
net::HttpOptions build_http_client(const UpdaterSeams& seams) {
    net::HttpOptions options;
    options.allow_http = false;
    options.head_timeout = std::chrono::seconds(40);
    options.per_read_timeout = std::chrono::seconds(40);
    options.ca_file = seams.ca_file;
    options.connect_to = seams.connect_to;
    return options;
}

// A status such as 404 or 503 still arrives as a completed reply, so both requests test it apart
// from sent.ok(). A 302 does not count here; its body then has to pass as an envelope or match the
// announced length and digest.
bool client_or_server_error(long status) {
    return status >= 400 && status <= 599;
}

// The local static is built on the first call, and the language makes that safe across threads.
// Later calls get the same lock, which is what makes actions from different callers exclude each
// other.
platform::AreaLock<>& process_lock() {
    static platform::AreaLock<> lock;
    return lock;
}

// With neither the file nor its backup present the defaults apply. A file that exists but does not
// decode is an error instead, so damaged settings do not silently turn into the default server.
Result<UpdateSettings> read_settings(const fs::path& data_dir, files::FileSystem& fs) {
    const fs::path path = data_dir / settings_file;
    if (!files::target_or_backup_exists(path, fs)) return UpdateSettings{};
    std::string text = QUILL_TRY(files::read_file_or_backup(path, fs));
    auto settings = codec::read_json<UpdateSettings>(text);
    if (!settings) return fail(std::string(unreadable_settings));
    return std::move(settings).value();
}

// Replaces both settings together: a missing or non-boolean "automatic" becomes true, not the
// value stored before. A missing or non-string "server" goes to the validator as empty text.
// Nothing is written until the address has passed, and what is stored is the normalised form.
Result<Json> configure(const fs::path& data_dir, const Json& payload, files::FileSystem& fs) {
    const Json* server = find_member(payload, "server");
    const Json* automatic = find_member(payload, "automatic");
    UpdateSettings settings;
    settings.server = QUILL_TRY(validate_update_server(
        server && server->is_string() ? server->get_ref<const std::string&>() : std::string()));
    settings.automatic = automatic && automatic->is_boolean() ? automatic->get<bool>() : true;
    QUILL_TRY(files::write_file_atomic(data_dir / settings_file, codec::write_json(settings), fs));
    return Json{{"saved", true}};
}

// Reports the address as stored, without validating it, and needs neither network nor cache
// folder.
Json status(const UpdateSettings& settings) {
    return Json{{"supported", true},
                {"version", std::string(running_version)},
                {"server", settings.server},
                {"automatic", settings.automatic}};
}

// Positive when the offered version is newer. A version that does not parse gives 0, which check()
// treats as nothing new. Semantic versioning ignores build metadata in precedence, so "0.7.19+2"
// against "0.7.19" also gives 0.
int compare_with_running(const std::string& version) {
    auto offered = platform::text::parse_semver(version);
    auto running = platform::text::parse_semver(running_version);
    // Both parsed already in the verification.
    return offered && running ? platform::text::compare_semver(*offered, *running) : 0;
}

Result<Json> check(const fs::path& data_dir, const std::string& server, const UpdaterSeams& seams,
                   files::FileSystem& fs) {
    net::HttpRequest request{"GET", server + std::string(offer_path), {}, std::nullopt};
    net::HttpOptions options = build_http_client(seams);
    options.max_body_bytes = max_offer_bytes;
    options.body_for = net::BodyFor::unless_client_or_server_error;
    net::HttpResult sent = net::send_http(request, options);
    if (!sent.ok()) {
        // The cases that break share the sentence below the switch with an error status. Without a
        // default label, a compiler can warn when the enumeration gains a value.
        switch (sent.error) {
            case net::HttpError::client_not_built:
                return fail(std::string(client_not_built));
            case net::HttpError::read_broken:
            case net::HttpError::sink_refused:
                return fail(std::string(check_interrupted));
            case net::HttpError::over_cap:
                return fail(std::string(offer_too_large));
            case net::HttpError::invalid_method:
            case net::HttpError::no_reply:
                break;
        }
        return fail(std::string(server_unreachable));
    }
    if (client_or_server_error(sent.response->status)) return fail(std::string(server_unreachable));

    // The view points into sent.response, so sent has to stay alive and unchanged until the bytes
    // are written to the candidate file below.
    const std::string_view body = sent.response->body.view();
    auto envelope = codec::read_json<Envelope>(body);
    if (!envelope) return fail(std::string(no_envelope));
    // Verification comes before the write, so an offer that fails it does not replace the
    // candidate kept from an earlier check.
    VerifiedOffer offer = QUILL_TRY(verify_update_manifest(*envelope, seams.manifest));
    const bool available = compare_with_running(offer.manifest.version) > 0;
    // Kept byte for byte, also for an offer of the running version.
    QUILL_TRY(files::write_file_atomic(data_dir / cache_folder / candidate_file, body, fs));
    // Hashing reads the whole installer, so it is skipped when nothing newer is offered. A missing
    // or different file is no error here; it just gives false.
    const bool downloaded = available && verify_download(installer_path(data_dir), offer.package);
    return Json{{"available", available},
                {"version", offer.manifest.version},
                {"notes", offer.manifest.notes},
                {"size", offer.package.size},
                {"downloaded", downloaded}};
}

// download.part as the reply's body arrives. It is created with the first piece (or after an
// empty body), so a request that fails leaves nothing to create.
class PartFile {
  public:
    // Keeps a reference to the file system, which must outlive this object. Copying is deleted
    // because two owners would close the same descriptor.
    PartFile(files::FileSystem& fs, fs::path path) : fs_(fs), path_(std::move(path)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() { close(); }

    // Can be called repeatedly: an open descriptor is kept. A failure is remembered in
    // open_failed_, so the caller can tell a file that could not be created from a write that
    // failed later.
    bool open() {
        if (fd_ < 0) fd_ = fs_.open_for_writing(path_);
        if (fd_ < 0) open_failed_ = true;
        return fd_ >= 0;
    }
    // A write may take fewer bytes than asked. If 5,000 of 8,192 are taken, the loop continues
    // with the remaining 3,192. A result of zero counts as failure, since repeating it could loop
    // forever.
    bool write(std::string_view piece) {
        if (!open()) return false;
        while (!piece.empty()) {
            const long n = fs_.write(fd_, piece.data(), piece.size());
            if (n <= 0) return false;
            piece.remove_prefix(static_cast<std::size_t>(n));
            count_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }
    // Needs an open descriptor, so call open() first and close() afterwards.
    bool flush() { return fs_.flush(fd_); }
    // The descriptor is reset to -1, so the destructor's call after an explicit close does
    // nothing.
    void close() {
        if (fd_ >= 0) fs_.close(fd_);
        fd_ = -1;
    }
    bool open_failed() const { return open_failed_; }
    std::uint64_t count() const { return count_; }

  private:
    files::FileSystem& fs_;
    fs::path path_;
    int fd_ = -1;
    bool open_failed_ = false;
    // Bytes the file system accepted, not bytes received; this is what the announced size is
    // compared with.
    std::uint64_t count_ = 0;
};

// The installer request and its body into download.part, checked and moved to the installer's
// name. The caller deletes download.part when this fails.
Result<Json> download_update(const std::string& url, const fs::path& part,
                             const fs::path& installer, const VerifiedOffer& offer,
                             const UpdaterSeams& seams, files::FileSystem& fs) {
    PartFile file(fs, part);
    net::HttpRequest request{"GET", url, {}, std::nullopt};
    net::HttpOptions options = build_http_client(seams);
    // One byte beyond the announced size is over the cap: the transfer stops there.
    options.max_body_bytes = offer.package.size;
    options.body_for = net::BodyFor::unless_client_or_server_error;
    options.sink_piece_bytes = download_piece_bytes;
    // The lambda holds file by reference; file is declared before options and therefore outlives
    // it. Returning false surfaces below as sink_refused.
    options.sink = [&file](std::string_view piece) { return file.write(piece); };
    net::HttpResult sent = net::send_http(request, options);
    if (!sent.ok()) {
        switch (sent.error) {
            case net::HttpError::client_not_built:
                return fail(std::string(client_not_built));
            case net::HttpError::sink_refused:
                // The sink refuses for two reasons, and open_failed() separates them: the file
                // could not be created, or writing to it broke off.
                return fail(std::string(file.open_failed() ? not_saved : download_interrupted));
            case net::HttpError::read_broken:
                return fail(std::string(download_interrupted));
            case net::HttpError::over_cap:
                return fail(std::string(wrong_length));
            case net::HttpError::invalid_method:
            case net::HttpError::no_reply:
                break;
        }
        return fail(std::string(not_downloaded));
    }
    if (client_or_server_error(sent.response->status)) return fail(std::string(not_downloaded));

    // After an empty body the sink may never have run, so open() creates the file here. It then
    // fails on the count, unless the announced size is 0.
    if (!file.open() || !file.flush()) return fail(std::string(not_saved));
    file.close();
    // The cap catches only a surplus. For a package of 1,000 bytes, a transfer that ends after 999
    // stays below the cap and is caught here.
    if (file.count() != offer.package.size) return fail(std::string(wrong_length));
    // Reads the file back by its path after closing, so the digest covers what is stored, not just
    // what passed through the sink.
    QUILL_TRY(verify_download(part, offer.package));

    // The command layer starts the file itself: executable, for its owner only.
    std::error_code ec;
    // The parameter fs hides the namespace alias for ordinary use, but a name before "::" is
    // looked up only among namespaces and types, so this is still std::filesystem.
    fs::permissions(part, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail(std::string(not_in_place));
    // The previous installer is removed only after the new file has passed its checks, so a broken
    // download leaves it in place.
    if (fs.exists(installer) && !fs.remove(installer))
        return fail(std::string(old_installer_stays));
    if (!fs.rename(part, installer)) return fail(std::string(not_in_place));
    return Json{{"downloaded", true}, {"version", offer.manifest.version}};
}

// download and verify_install: both start from the kept offer, verified again now.
Result<Json> offer_action(std::string_view operation, const fs::path& data_dir,
                          const std::string& server, const UpdaterSeams& seams,
                          files::FileSystem& fs) {
    const fs::path cache = data_dir / cache_folder;
    files::FileRead kept = fs.read(cache / candidate_file);
    if (kept.state != files::FileRead::State::read) return fail(std::string(check_first));
    auto envelope = codec::read_json<Envelope>(kept.bytes);
    if (!envelope) return fail(std::string(bad_candidate));
    // The time window is part of the verification, so an offer accepted by the check can be
    // refused here once it has expired.
    VerifiedOffer offer = QUILL_TRY(verify_update_manifest(*envelope, seams.manifest));
    // Exact text: "0.7.19+2" is another build and may be installed over "0.7.19".
    if (offer.manifest.version == running_version) return fail(std::string(already_installed));

    if (operation == "download") {
        const fs::path part = cache / part_file;
        auto done = download_update(server + std::string(package_path) + offer.package.file, part,
                                    installer_path(data_dir), offer, seams, fs);
        // The PartFile inside download_update is already destroyed at this point, so its
        // descriptor is closed before the removal.
        if (!done) fs.remove(part);
        return done;
    }
    if (operation == "verify_install") {
        const fs::path installer = installer_path(data_dir);
        // Length and digest are taken again from the installer in place, because it may have
        // changed since the download. The path is handed out only if they match the kept offer.
        QUILL_TRY(verify_download(installer, offer.package));
        return Json{{"path", installer.string()}, {"version", offer.manifest.version}};
    }
    return fail(std::string(unknown_action));
}

}  // namespace

// The update server is the cloud account's server.
std::string_view default_update_server() {
    return cloud::default_base_url;
}

std::filesystem::path installer_path(const std::filesystem::path& data_dir) {
    return data_dir / cache_folder / installer_file;
}

// Opens the file with system calls directly, so a file system passed as a seam does not reach this
// function. Size and digest are both taken from one descriptor and thus describe the same file,
// even if the path is replaced meanwhile.
Result<void> verify_download(const std::filesystem::path& file, const Package& package) {
    int fd = -1;
    do fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(std::string(download_first));
    // Closes the descriptor on every return below, including the failures.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(std::string(unreadable_update));
    // The cheap comparison comes first, so a file of the wrong length is refused without being
    // hashed.
    if (static_cast<std::uint64_t>(info.st_size) != package.size)
        return fail(std::string(wrong_size));

    platform::crypto::Sha256Stream digest;
    std::vector<std::uint8_t> buffer(hash_piece_bytes);
    while (true) {
        // A read may return less than the buffer holds; only 0 means the end. An interrupted call
        // is repeated and adds nothing to the digest.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::string(unreadable_update));
        if (n == 0) break;
        digest.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    // The computed digest is in lower case, so a copy of the expected one is folded to match:
    // "AB12" becomes "ab12". Other characters stay and make the comparison fail.
    std::string expected = package.sha256;
    for (char& c : expected)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (platform::crypto::hex_lower(digest.finish()) != expected)
        return fail(std::string(wrong_digest));
    return {};
}

Result<std::string> validate_update_server(std::string_view text) {
    auto url = platform::text::parse_url(platform::text::trim_white_space(text));
    if (!url) return fail(std::string(bad_server_address));
    if (url->scheme != "https" || !url->has_host() || url->host.empty() || url->has_credentials() ||
        url->path_text() != "/" || url->query || url->fragment)
        return fail(std::string(server_rules));
    // The paths appended later begin with "/", so a slash left here would be doubled in the
    // request address.
    std::string normalised = url->text();
    while (!normalised.empty() && normalised.back() == '/') normalised.pop_back();
    return normalised;
}

Result<Json> update_action(const std::filesystem::path& data_dir, std::string_view operation,
                           const Json& payload, const UpdaterSeams& seams) {
    platform::AreaLock<>& lock = seams.lock ? *seams.lock : process_lock();
    // The guard lives until this function returns, so a download holds the lock for its whole
    // transfer, and "status" has to take the same lock.
    auto guard = lock.lock();
    if (!guard) return fail(std::string(busy));
    files::FileSystem& fs = seams.fs ? *seams.fs : files::system_files();

    UpdateSettings settings = QUILL_TRY(read_settings(data_dir, fs));
    if (operation == "configure") return configure(data_dir, payload, fs);
    if (operation == "status") return status(settings);

    // The stored address is validated again, because the settings file may have been changed by
    // other means than configure.
    const std::string server = QUILL_TRY(validate_update_server(settings.server));
    // The candidate and the partial download are written into this folder, so it must exist before
    // either action. "configure" and "status" have returned by now and do not create it.
    if (!fs.create_directories(data_dir / cache_folder)) return fail(std::string(no_cache_folder));
    if (operation == "check") return check(data_dir, server, seams, fs);
    return offer_action(operation, data_dir, server, seams, fs);
}

}  // namespace quill::updater
