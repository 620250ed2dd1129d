/*
 * Runs a real Radicale server as a child process over storage in a temporary folder. start()
 * builds the peer and calls launch(), which writes the password, rights and config files, spawns
 * the server and watches its log until it reports ready. The text of a failed launch carries that
 * log, and start() searches it to decide whether another try makes sense. add_calendar() and
 * add_event() bypass the server and write into the same folder tree, the calendar first and then
 * its events.
 */
#include "support/radicale_peer.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "support/net.hpp"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

// Accepts names that can stand as one folder or file name: since '/' is not in the allowed set and
// a leading dot is refused, a name can neither leave its parent folder nor collide with dot files
// such as .Radicale.props. "feiertage" passes; "a/b", ".ics" and names with umlauts do not.
bool path_piece(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name[0] == '.') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '@' || c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

Result<std::unique_ptr<RadicalePeer>> RadicalePeer::start(RadicaleOptions options) {
    auto state = QUILL_TRY(TempDir::create("quill-radicale"));
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<RadicalePeer> peer(new RadicalePeer(std::move(options), std::move(state)));
    // Another test may take the port between choosing and binding it: try a fresh one then.
    for (int attempt = 1;; ++attempt) {
        auto launched = peer->launch();
        if (launched.ok()) return peer;
        // Two retries at most, and only for a port conflict; other errors return at once. The
        // search works because launch() puts the server's log into its error text. Returning an
        // error destroys the peer.
        if (attempt == 3 || launched.error().find("Address already in use") == std::string::npos)
            return std::move(launched).take_error();
    }
}

Result<void> RadicalePeer::launch() {
    // Only a pointer is kept, so a CA passed in the options must outlive the peer.
    ca_ = options_.ca ? options_.ca : QUILL_TRY(TestCa::shared());
    const CertFiles cert = options_.certificate.value_or(ca_->server());
    const auto& dir = state_.path();

    std::string users;
    for (const auto& user : options_.users) {
        // The name check also keeps ':' and line breaks out, so the first colon of a line in the
        // users file ends the name.
        if (!path_piece(user.name) || !single_line_without(user.password, ""))
            return fail("user name not usable for Radicale: " + user.name);
        users += user.name + ":" + user.password + "\n";
    }
    QUILL_TRY(write_file(dir / "users", users));
    // Written even without custom rights, then empty; RIGHTS in the config below decides between
    // from_file and owner_only.
    QUILL_TRY(write_file(dir / "rights", options_.rights.value_or("")));
    std::error_code error;
    std::filesystem::create_directories(dir / "collections/collection-root", error);
    if (error) return fail("cannot prepare Radicale's storage: " + error.message());

    // Chosen anew on each launch unless the caller fixed a port, which is then used for all tries.
    port_ = options_.port != 0 ? options_.port : QUILL_TRY(free_port());
    QUILL_TRY(write_file(
        dir / "config",
        QUILL_TRY(fill_template(QUILL_TRY(read_file(peer_file("radicale/config.in"))),
                                {{"PORT", std::to_string(port_)},
                                 {"CERT", cert.cert.string()},
                                 {"KEY", cert.key.string()},
                                 {"RIGHTS", options_.rights ? "from_file" : "owner_only"},
                                 {"STATE", dir.string()}}))));

    ProcessOptions process;
    process.argv = {"/usr/bin/python3", "-m", "radicale", "--config", (dir / "config").string()};
    process.stdout_file = dir / "radicale.log";
    process.stderr_file = dir / "radicale.log";
    process.env = {{"PYTHONDONTWRITEBYTECODE", "1"},
                   {"PYTHONNOUSERSITE", "1"},
                   {"PYTHONPATH", ""},
                   {"PYTHONHOME", ""}};
    // Leaves this attempt with a log of its own, without lines from a failed one before it. The
    // error code form keeps a missing file on the first launch from throwing.
    std::filesystem::remove(dir / "radicale.log", error);
    process_.emplace(QUILL_TRY(ChildProcess::spawn(process)));
    // Radicale says so once it holds the port; a bare connect could reach someone else's server.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Doubles from 2 ms over 4, 8 and 16 up to a cap of 20 ms, so a quick start is noticed early
    // and a slow one costs few log reads.
    auto pause = 2ms;
    while (log().find("Radicale server ready") == std::string::npos) {
        if (!process_->running() || std::chrono::steady_clock::now() >= deadline) {
            // An exited server ends the wait before the 15 seconds are over.
            std::string text = "Radicale did not start:\n" + log();
            stop();
            return fail(text);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return wait_for_port(port_, 5s, &*process_);
}

RadicalePeer::~RadicalePeer() {
    // Runs before the members are destroyed, so the server is gone before its storage folder's
    // owner is.
    stop();
}

void RadicalePeer::stop() {
    // Zero grace means SIGKILL at once. The reset makes a second call, such as the destructor's
    // after an explicit stop(), do nothing.
    if (process_) process_->stop(std::chrono::milliseconds(0));
    process_.reset();
}

std::string RadicalePeer::base_url() const {
    return "https://localhost:" + std::to_string(port_);
}

std::string RadicalePeer::calendar_path(const std::string& user, const std::string& calendar) {
    return principal_path(user) + calendar + "/";
}

std::string RadicalePeer::principal_path(const std::string& user) {
    // Radicale writes '@' percent-encoded in its hrefs; the same form works in requests.
    std::string path = "/";
    for (char c : user) path += c == '@' ? std::string("%40") : std::string(1, c);
    return path + "/";
}

// A log that cannot be read counts as empty, which the wait in launch() takes as not ready yet.
std::string RadicalePeer::log() const {
    auto text = read_file(state_ / "radicale.log");
    return text.ok() ? *text : std::string();
}

Result<void> RadicalePeer::add_calendar(const std::string& user, const std::string& calendar,
                                        const std::string& display_name,
                                        const std::string& components) {
    if (!path_piece(user) || !path_piece(calendar))
        return fail("user and calendar must be plain path pieces");
    const auto folder = state_ / "collections/collection-root" / user / calendar;
    std::error_code error;
    // A folder that already exists is no error here.
    std::filesystem::create_directories(folder, error);
    if (error) return fail("cannot create the calendar folder: " + error.message());
    nlohmann::json props = {{"tag", "VCALENDAR"},
                            {"D:displayname", display_name},
                            {"C:supported-calendar-component-set", components}};
    return write_file(folder / ".Radicale.props", props.dump());
}

Result<void> RadicalePeer::add_event(const std::string& user, const std::string& calendar,
                                     const std::string& file_name, const std::string& ics) {
    if (!path_piece(user) || !path_piece(calendar) || !path_piece(file_name) ||
        !file_name.ends_with(".ics"))
        return fail("user, calendar and file name must be plain path pieces, the file *.ics");
    const auto folder = state_ / "collections/collection-root" / user / calendar;
    // Requires add_calendar() first: the event's folder is not created here.
    if (!std::filesystem::is_directory(folder)) return fail("no calendar " + calendar);
    return write_file(folder / file_name, ics);
}

}  // namespace quill::test
