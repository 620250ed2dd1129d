/*
 * Runs a private Courier-IMAP server for a test and reads and writes its mail as Maildir files.
 * start() unpacks the server and has launch() write the configuration, the numbered homes and the
 * certificate file into a temporary folder before it spawns the process. After that, add_message()
 * and messages() go to the files through maildir(), which finds a home by the user's position in
 * the options. Only add_message() also logs in over IMAPS, so the server must still be running for
 * it, while messages() needs just the files.
 */
#include "support/courier_peer.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include "support/imap_seams.hpp"
#include "support/net.hpp"

namespace quill::test {

namespace {

using namespace std::chrono_literals;

// The Maildir flag letters, in the sorted order a file name carries them.
const std::map<std::string, char> maildir_letters = {
    {"\\Draft", 'D'}, {"\\Flagged", 'F'}, {"\\Answered", 'R'}, {"\\Seen", 'S'}, {"\\Deleted", 'T'}};

// Makes the three Maildir folders and, for a subfolder, the empty maildirfolder file that marks it
// as part of a larger Maildir. Folders that exist already are no error, so a second launch() can
// run this again over the same homes.
Result<void> make_maildir(const std::filesystem::path& dir, bool folder) {
    std::error_code error;
    for (const char* sub : {"cur", "new", "tmp"}) {
        std::filesystem::create_directories(dir / sub, error);
        if (error) return fail("cannot make " + (dir / sub).string() + ": " + error.message());
    }
    if (folder) QUILL_TRY(write_file(dir / "maildirfolder", ""));
    return {};
}

// A userdb line with the password as a SHA-512 crypt hash (courier-authlib's "systempw").
Result<std::string> userdb_line(const PeerUser& user, const std::filesystem::path& home) {
    // Tab, | and = separate the parts of the line built below, so a name holding one would change
    // its fields. The password only has to be a single line, because just its hash is written.
    if (user.name.empty() || !single_line_without(user.name, "\t|= /") ||
        !single_line_without(user.password, ""))
        return fail("user name or password not usable in a userdb: " + user.name);
    // The password goes in on standard input and not in argv, which other processes can list.
    auto hashed = QUILL_TRY(run_checked({"openssl", "passwd", "-6", "-stdin"},
                                        CommandOptions{.input = user.password + "\n"}));
    // Keeps the first output line without its line end; a line end left in the hash would split
    // the userdb entry.
    std::string hash = hashed.out.substr(0, hashed.out.find('\n'));
    return user.name + "\tuid=0|gid=0|home=" + home.string() +
           "|mail=" + (home / "Maildir").string() + "|systempw=" + hash + "\n";
}

}  // namespace

Result<std::unique_ptr<CourierPeer>> CourierPeer::start(CourierOptions options) {
    if (options.users.empty()) return fail("Courier needs at least one user");
    // The unpacked packages, fetched and unpacked once per machine.
    auto unpacked = QUILL_TRY(run_checked(
        {std::string(QUILL_SOURCE_DIR) + "/scripts/courier-unpack.sh"}, {.timeout = 300s}));
    // The script's first output line is taken as the folder of the unpacked packages.
    std::filesystem::path root = unpacked.out.substr(0, unpacked.out.find('\n'));
    auto state = QUILL_TRY(TempDir::create("quill-courier"));
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<CourierPeer> peer(new CourierPeer(std::move(options), std::move(state)));
    // Another test may take a port between choosing and binding it: try fresh ones then.
    for (int attempt = 1;; ++attempt) {
        auto launched = peer->launch(root);
        if (launched.ok()) return peer;
        // Whatever made launch() fail, it is tried three times in all, and the third error is the
        // one returned. Each try writes its files into the same temporary folder again.
        if (attempt == 3) return std::move(launched).take_error();
    }
}

Result<void> CourierPeer::launch(const std::filesystem::path& unpacked) {
    // The CA is only pointed to, so one passed in the options must outlive the peer.
    ca_ = options_.ca ? options_.ca : QUILL_TRY(TestCa::shared());
    const auto& dir = state_.path();
    std::error_code error;
    for (const char* sub : {"etc/courier", "etc-work", "home"}) {
        std::filesystem::create_directories(dir / sub, error);
        if (error) return fail("cannot prepare " + (dir / sub).string() + ": " + error.message());
    }
    QUILL_TRY(write_file(dir / "etc/courier/authdaemonrc",
                         "authmodulelist=\"authuserdb\"\n"
                         "authmodulelistorig=\"authuserdb\"\n"
                         "daemons=2\n"
                         "authdaemonvar=/run/courier/authdaemon\n"
                         "DEBUG_LOGIN=0\n"
                         "DEFAULTOPTIONS=\"\"\n"
                         "LOGGEROPTS=\"\"\n"));
    std::string userdb;
    for (std::size_t index = 0; index < options_.users.size(); ++index) {
        // Homes are numbered so that user names never become paths.
        const auto home = dir / "home" / ("u" + std::to_string(index));
        QUILL_TRY(make_maildir(home / "Maildir", false));
        for (const auto& folder : options_.folders)
            QUILL_TRY(make_maildir(home / "Maildir" / ("." + folder), true));
        // The home in this line is found again by maildir() from the user's position alone, so
        // options_.users must keep its order while the peer lives.
        userdb += QUILL_TRY(userdb_line(options_.users[index], home));
    }
    QUILL_TRY(write_file(dir / "etc/courier/userdb", userdb));
    std::filesystem::permissions(
        dir / "etc/courier/userdb",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // couriertls wants the key and the certificate in one file.
    const CertFiles& cert = ca_->server();
    QUILL_TRY(write_file(dir / "imapd.pem",
                         QUILL_TRY(read_file(cert.key)) + QUILL_TRY(read_file(cert.cert))));
    std::filesystem::permissions(dir / "imapd.pem", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);

    imaps_port_ = QUILL_TRY(free_port());
    // A log left by an earlier attempt would otherwise turn up in the failure text of this one.
    std::filesystem::remove(dir / "courier.log", error);
    ProcessOptions process;
    // The private mount namespace keeps the script's mounts away from the rest of the system. With
    // --pid and --fork the shell becomes process 1 of a new PID namespace. When stop() kills
    // unshare, --kill-child kills that shell, and the kernel then ends whatever else runs in the
    // namespace.
    process.argv = {"unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "--pid",
                    "--fork",
                    "--kill-child=SIGKILL",
                    "sh",
                    peer_file("courier/run.sh").string(),
                    unpacked.string(),
                    dir.string(),
                    std::to_string(imaps_port_)};
    process.stdout_file = dir / "courier.log";
    process.stderr_file = dir / "courier.log";
    process_.emplace(QUILL_TRY(ChildProcess::spawn(process)));
    auto listening = wait_for_port(imaps_port_, 10s, &*process_);
    if (!listening) {
        std::string text = "Courier-IMAP did not start: " + listening.error() + "\n" + log();
        // Leaves process_ empty and no half-started server behind before start() makes its next
        // attempt.
        stop();
        return fail(text);
    }
    return {};
}

CourierPeer::~CourierPeer() {
    stop();
}

void CourierPeer::stop() {
    // The state is thrown away: kill the namespace's processes at once.
    if (process_) process_->stop(std::chrono::milliseconds(0));
    // With process_ empty a second stop() does nothing, so a test may stop the peer itself before
    // the destructor does.
    process_.reset();
}

std::string CourierPeer::log() const {
    auto content = read_file(state_ / "courier.log");
    // An unreadable or absent log gives empty text, so failure messages can be built at any point.
    return content.ok() ? *content : std::string();
}

// Turns a user and a mailbox name into a folder. For the second user, "INBOX" gives
// home/u1/Maildir and "INBOX.Sent" gives home/u1/Maildir/.Sent. Deeper levels stay flat:
// "INBOX.A.B" becomes .A.B. Whether the folder exists is not checked.
Result<std::filesystem::path> CourierPeer::maildir(const std::string& user,
                                                   const std::string& mailbox) const {
    auto known = std::find_if(options_.users.begin(), options_.users.end(),
                              [&](const PeerUser& u) { return u.name == user; });
    if (known == options_.users.end()) return fail("no such Courier user: " + user);
    const auto base =
        state_ / "home" / ("u" + std::to_string(known - options_.users.begin())) / "Maildir";
    if (mailbox == "INBOX") return base;
    const std::string prefix = "INBOX.";
    // Refuses "INBOX." with nothing after it, and a slash, which would lead into another
    // directory.
    if (!mailbox.starts_with(prefix) || mailbox.size() == prefix.size() ||
        mailbox.find('/') != std::string::npos)
        return fail("not a Courier mailbox name: " + mailbox);
    return base / ("." + mailbox.substr(prefix.size()));
}

Result<void> CourierPeer::add_message(const std::string& user, const std::string& mailbox,
                                      const std::string& rfc822,
                                      const std::vector<std::string>& flags) {
    const auto dir = QUILL_TRY(maildir(user, mailbox));
    std::string letters;
    for (const auto& flag : flags) {
        auto it = maildir_letters.find(flag);
        if (it == maildir_letters.end()) return fail("no Maildir letter for the flag " + flag);
        letters += it->second;
    }
    // Maildir wants the letters in ASCII order: \Seen and \Flagged are collected as "SF" and
    // written as "FS".
    std::sort(letters.begin(), letters.end());
    // Maildir keeps LF line ends; Courier sends CR LF.
    std::string text;
    for (char c : rfc822)
        if (c != '\r') text += c;
    // The counter keeps names apart when several messages arrive within one second. The first
    // message with the letters above is named like 1700000000.q1.quill:2,FS.
    const std::string name = std::to_string(std::chrono::system_clock::now().time_since_epoch() /
                                            std::chrono::seconds(1)) +
                             ".q" + std::to_string(++added_) + ".quill:2," + letters;
    // Written in tmp/ and moved, so that Courier never reads half a message.
    QUILL_TRY(write_file(dir / "tmp" / name, text));
    std::error_code error;
    // tmp/ and cur/ lie in the same Maildir, so the rename is a single step. The message goes to
    // cur/ and not new/ because its name already carries flags.
    std::filesystem::rename(dir / "tmp" / name, dir / "cur" / name, error);
    if (error) return fail("cannot deliver into " + dir.string() + ": " + error.message());
    // Courier keeps the UIDs of a folder only after a read-write SELECT; one EXAMINE alone would
    // hand out a UIDVALIDITY that the next session replaces. A client has seen the message then.
    auto known = std::find_if(options_.users.begin(), options_.users.end(),
                              [&](const PeerUser& u) { return u.name == user; });
    platform::imap::LoginData login;
    login.host = "localhost";
    login.port = imaps_port_;
    login.username = user;
    login.password = platform::crypto::SecretString(known->password);
    auto session = platform::imap::connect(login, seams_for(*this));
    // The file is already in cur/ here, so a failed login or select reports an error but leaves
    // the message in place.
    if (!session) return fail("cannot log in to Courier: " + session.error() + "\n" + log());
    // The session is logged out before the result is looked at, so it ends in order after a failed
    // select too.
    auto selected = session->select(mailbox);
    (void)session->logout();
    if (!selected) return fail("Courier cannot select " + mailbox + ": " + selected.error());
    return {};
}

Result<std::vector<StoredMessage>> CourierPeer::messages(const std::string& user,
                                                         const std::string& mailbox) const {
    const auto dir = QUILL_TRY(maildir(user, mailbox));
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const char* sub : {"new", "cur"}) {
        // If the folder cannot be opened, the iterator equals the end and the loop does not run;
        // the error is then seen just below.
        for (const auto& entry : std::filesystem::directory_iterator(dir / sub, error))
            if (entry.is_regular_file()) files.push_back(entry.path());
        if (error) return fail("cannot read " + (dir / sub).string() + ": " + error.message());
    }
    // Compares names without their folder, so messages from new/ and cur/ are merged into one
    // order.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    std::vector<StoredMessage> out;
    for (const auto& file : files) {
        StoredMessage m;
        const std::string name = file.filename().string();
        // A name without ":2," has no flags, as is usual in new/. "…:2,FS" gives \Flagged and
        // \Seen, and a letter that is not in the table is passed over.
        if (auto info = name.rfind(":2,"); info != std::string::npos)
            for (char letter : name.substr(info + 3))
                for (const auto& [flag, known] : maildir_letters)
                    if (known == letter) m.flags.push_back(flag);
        m.text = QUILL_TRY(read_file(file));
        out.push_back(std::move(m));
    }
    return out;
}

platform::imap::ConnectSeams seams_for(const CourierPeer& c) {
    return imap_seams_to(c.imaps_port(), c.ca_file());
}

records::AccountConfig account_of(const CourierPeer& c) {
    return imap_account_at(c.user().name, c.user().password, c.imaps_port());
}

}  // namespace quill::test
