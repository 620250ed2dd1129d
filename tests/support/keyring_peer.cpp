/*
 * Runs a private D-Bus daemon and a gnome-keyring daemon as child processes of the test. The bus
 * has to be up and its address in the environment before the keyring starts, since the keyring and
 * the name checks find the bus through it. Both processes keep their files in one temporary
 * folder, which lets a restarted keyring see the earlier secrets.
 */
#include "support/keyring_peer.hpp"

#include <cstdlib>
#include <thread>

namespace quill::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLoginPassword = "keyring-test-login";

// Polls until the condition holds; false after the time-out.
template <class F>
bool wait_for(F&& condition, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // The time-out is checked only between calls, so a slow condition can run past it.
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// If dbus-send itself fails, the result is false for either value of owned, so false does not
// prove the opposite state.
bool name_owned(const std::string& name, bool owned) {
    auto r = run_command({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return r.ok() && r->exit_code == 0 &&
           (r->out.find(owned ? "boolean true" : "boolean false") != std::string::npos);
}

}  // namespace

Result<std::unique_ptr<KeyringPeer>> KeyringPeer::start() {
    auto dir = QUILL_TRY(TempDir::create("quill-keyring"));
    // From here on the peer owns whatever has been started, so an early return below stops it
    // through the destructor.
    std::unique_ptr<KeyringPeer> peer(new KeyringPeer(std::move(dir)));
    const auto root = peer->dir_.path();
    const auto socket = root / "bus";
    QUILL_TRY(
        write_file(root / "bus.conf",
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                   "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
                   "busconfig.dtd\">\n<busconfig><type>session</type><listen>unix:path=" +
                       socket.string() +
                       "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n"));
    // With --nofork the daemon stays the direct child, so stopping that child stops the bus.
    peer->bus_ = QUILL_TRY(ChildProcess::spawn(
        {.argv = {"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork"},
         .stderr_file = root / "bus.err"}));
    if (!wait_for([&] { return std::filesystem::exists(socket); }))
        return fail("the private session bus did not start: " + peer->bus_->stderr_text());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);

    for (const char* sub : {"home", "data", "runtime"})
        std::filesystem::create_directories(root / sub);
    // The runtime folder must be accessible to its owner alone, as the XDG rules require.
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    QUILL_TRY(write_file(root / "login-password", kLoginPassword));
    peer->keyrings_ = root / "data" / "keyrings";
    QUILL_TRY(peer->start_keyring());
    return peer;
}

Result<void> KeyringPeer::start_keyring() {
    const auto root = dir_.path();
    // With --unlock the daemon reads the password from standard input. Each start uses the same
    // file, so a restart opens the keyring that the first start created.
    keyring_ = QUILL_TRY(ChildProcess::spawn(
        {.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
         .stdout_file = root / "keyring.out",
         .stderr_file = root / "keyring.err",
         .stdin_file = root / "login-password",
         .env = {{"HOME", (root / "home").string()},
                 {"XDG_DATA_HOME", (root / "data").string()},
                 {"XDG_RUNTIME_DIR", (root / "runtime").string()}}}));
    // A running process is not yet a usable service; clients can reach it only once it owns the
    // name.
    if (!wait_for([] { return name_owned("org.freedesktop.secrets", true); }))
        return fail("gnome-keyring did not take the secret service: " + keyring_->stderr_text());
    return {};
}

void KeyringPeer::stop_keyring() {
    if (keyring_) keyring_->stop();
    keyring_.reset();
    // Waiting for the name to be released keeps a following start_keyring() from taking the old
    // owner for the new one.
    wait_for([] { return name_owned("org.freedesktop.secrets", false); });
}

Result<void> KeyringPeer::restart_keyring() {
    stop_keyring();
    return start_keyring();
}

KeyringPeer::~KeyringPeer() {
    // The keyring is a client of the bus and so stops first. The temporary folder is the first
    // member and is therefore removed last, after both process objects are gone.
    if (keyring_) keyring_->stop();
    if (bus_) bus_->stop();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace quill::test
