/*
 * Runs a private Dovecot for a test and offers ways to fill and inspect its mailboxes. start() has
 * launch() write users, homes and configuration into a temporary folder, spawn the server and wait
 * until it greets with this launch's own token. Messages then go in by IMAP APPEND on the plain
 * port, by doveadm, or as files written straight into a Maildir. Reading and flag changes go
 * through doveadm with the same configuration file. The user list in the options decides each
 * home's number, so it only grows at its end.
 */
#include "support/dovecot_peer.hpp"

#include <pwd.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/imap_seams.hpp"
#include "support/line_client.hpp"
#include "support/net.hpp"

namespace quill::test {

// The imap_capability setting replaces the announced list as a whole, so capability_setting()
// needs this full list to hide or add single names.
const char* const dovecot_default_capabilities =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY THREAD=REFERENCES "
    "THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT CHILDREN "
    "NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES "
    "WITHIN CONTEXT=SEARCH LIST-STATUS BINARY MOVE SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW "
    "STATUS=SIZE SAVEDATE LITERAL+ NOTIFY SPECIAL-USE";

std::vector<ImapFolder> standard_folders() {
    return {{"Sent", "\\Sent"},
            {"Drafts", "\\Drafts"},
            {"Trash", "\\Trash"},
            {"Junk", "\\Junk"},
            {"Archive", "\\Archive"}};
}

// "Entwürfe" is the one name here that is not ASCII, so it also exercises the encoding in
// imap_utf7().
std::vector<ImapFolder> german_folders() {
    return {{"Gesendet", "\\Sent"},
            {"Entwürfe", "\\Drafts"},
            {"Papierkorb", "\\Trash"},
            {"Spam", "\\Junk"},
            {"Archiv", "\\Archive"}};
}

// Encodes a mailbox name in IMAP's modified UTF-7. Printable ASCII stays as it is, and each run of
// other characters becomes UTF-16 in base64 between & and -. "Entwürfe" becomes "Entw&APw-rfe".
// The input is expected to be valid UTF-8.
std::string imap_utf7(const std::string& utf8) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::string out;
    std::vector<std::uint16_t> pending;  // UTF-16 units of the current non-ASCII run
    auto flush = [&] {
        if (pending.empty()) return;
        out += '&';
        std::uint32_t bits = 0;
        int count = 0;
        for (std::uint16_t unit : pending) {
            // At most four bits are left over from the unit before, so 20 bits are waiting at the
            // most. Bits already written move out at the top and are masked away.
            bits = (bits << 16) | unit;
            count += 16;
            while (count >= 6) {
                count -= 6;
                out += alphabet[(bits >> count) & 0x3f];
            }
        }
        // Fills the last group with zero bits on the right. For ü, 0x00fc, the groups are 000000
        // and 001111, and the remaining 1100 becomes 110000, which gives "APw".
        if (count > 0) out += alphabet[(bits << (6 - count)) & 0x3f];
        out += '-';
        pending.clear();
    };
    for (std::size_t i = 0; i < utf8.size();) {
        auto byte = static_cast<unsigned char>(utf8[i]);
        std::uint32_t code = byte;
        int extra = byte >= 0xf0 ? 3 : byte >= 0xe0 ? 2 : byte >= 0xc0 ? 1 : 0;
        // Keeps the payload of the lead byte: five bits for a two-byte sequence, four for three
        // bytes, three for four. For ü, bytes c3 bc, this leaves 3, and the next byte makes it
        // 0xfc.
        if (extra > 0) code = byte & (0x3f >> extra);
        // The size check stops a sequence that is cut off at the end from reading past the string.
        for (int k = 1; k <= extra && i + k < utf8.size(); ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        i += 1 + extra;
        if (code >= 0x20 && code <= 0x7e) {
            // The open run must be written first, or this character would come out ahead of those
            // before it.
            flush();
            // & opens an encoded run, so a literal one is written as "&-".
            out += code == '&' ? std::string("&-") : std::string(1, static_cast<char>(code));
        } else if (code >= 0x10000) {
            // UTF-16 needs two units above 0xffff. U+1F600 leaves 0xf600 here and becomes d83d and
            // de00.
            code -= 0x10000;
            pending.push_back(static_cast<std::uint16_t>(0xd800 + (code >> 10)));
            pending.push_back(static_cast<std::uint16_t>(0xdc00 + (code & 0x3ff)));
        } else {
            pending.push_back(static_cast<std::uint16_t>(code));
        }
    }
    flush();
    return out;
}

namespace {

using namespace std::chrono_literals;

// Changes ASCII letters only, independent of the locale, which is enough for comparing capability
// names.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Gives an empty text when nothing is to change, so the server announces its own list. Names are
// compared whole and without regard to case: hiding "thread=refs" drops THREAD=REFS but keeps
// THREAD=REFERENCES.
std::string capability_setting(const DovecotOptions& options) {
    if (options.hidden_capabilities.empty() && options.extra_capabilities.empty()) return {};
    std::vector<std::string> hidden;
    for (const auto& name : options.hidden_capabilities) hidden.push_back(upper(name));
    std::istringstream defaults(dovecot_default_capabilities);
    std::string list;
    for (std::string name; defaults >> name;) {
        if (std::find(hidden.begin(), hidden.end(), upper(name)) != hidden.end()) continue;
        list += (list.empty() ? "" : " ") + name;
    }
    for (const auto& name : options.extra_capabilities) list += " " + name;
    return "imap_capability = " + list;
}

Result<std::string> folder_blocks(const std::vector<ImapFolder>& folders) {
    std::string text;
    for (const auto& folder : folders) {
        // The name stands in quotes in the configuration, where a quote, a backslash or a line end
        // would break out of it.
        if (folder.name.empty() || !single_line_without(folder.name, "\"\\"))
            return fail("folder name not usable in dovecot.conf: " + folder.name);
        // The attribute is written without quotes, so braces could open or close a block. An empty
        // one is fine and leaves the setting out.
        if (!single_line_without(folder.special_use, "\"{}"))
            return fail("bad special-use attribute: " + folder.special_use);
        // With auto = subscribe Dovecot makes the mailbox and subscribes to it, so no test has to
        // create it first.
        text += "  mailbox \"" + folder.name + "\" {\n    auto = subscribe\n";
        if (!folder.special_use.empty()) text += "    special_use = " + folder.special_use + "\n";
        text += "  }\n";
    }
    return text;
}

std::string join(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
}

}  // namespace

Result<std::unique_ptr<DovecotPeer>> DovecotPeer::start(DovecotOptions options) {
    if (options.users.empty()) return fail("Dovecot needs at least one user");
    auto state = QUILL_TRY(TempDir::create("quill-dovecot"));
    std::unique_ptr<DovecotPeer> peer(new DovecotPeer(std::move(options), std::move(state)));
    // Another test may take a port between choosing and binding it: try fresh ones then.
    for (int attempt = 1;; ++attempt) {
        auto launched = peer->launch();
        if (launched.ok()) return peer;
        // Only a port conflict is worth another try; other errors would come back the same. The
        // text can be found here because launch() appends the server's log to its error. A port
        // fixed in the options stays the same in each try.
        if (attempt == 3 || launched.error().find("Address already in use") == std::string::npos)
            return std::move(launched).take_error();
    }
}

// Does more than build text: it also makes the user's home and hands it to the system user
// dovecot, which normally needs root. Repeating it for an existing user is harmless, and
// add_user() relies on that.
Result<std::string> DovecotPeer::passwd_line(const PeerUser& user, std::size_t index) const {
    // A colon separates the fields of a passwd-file, so neither name nor password may hold one.
    if (user.name.empty() || !single_line_without(user.name, ":/ ") ||
        !single_line_without(user.password, ":"))
        return fail("user name or password not usable in a passwd-file: " + user.name);
    const passwd* account = ::getpwnam("dovecot");
    if (!account) return fail("the system user dovecot is missing (package dovecot-core)");
    // Homes are numbered so that user names never become paths.
    const auto home = state_ / "home" / ("u" + std::to_string(index));
    std::error_code error;
    std::filesystem::create_directories(home, error);
    if (error || ::chown(home.c_str(), account->pw_uid, account->pw_gid) != 0)
        return fail("cannot prepare the home folder " + home.string());
    // The fields are name, password, uid, gid, an unused comment, home, shell and extra fields.
    // {PLAIN} tells Dovecot that the password is stored as it is.
    return user.name + ":{PLAIN}" + user.password + ":" + std::to_string(account->pw_uid) + ":" +
           std::to_string(account->pw_gid) + "::" + home.string() + "::\n";
}

Result<void> DovecotPeer::add_user(PeerUser user) {
    for (const auto& known : options_.users)
        if (known.name == user.name) return fail("the Dovecot user exists already: " + user.name);
    std::string users;
    // The whole file is built anew, with the old users at their old positions, so they keep their
    // homes. The new user gets the next number.
    for (std::size_t index = 0; index < options_.users.size(); ++index)
        users += QUILL_TRY(passwd_line(options_.users[index], index));
    users += QUILL_TRY(passwd_line(user, options_.users.size()));
    // Dovecot reads the passwd-file again when it has changed.
    QUILL_TRY(replace_file(state_ / "users", users));
    // Added only once the file is in place, so after a failure the list still matches the file
    // Dovecot reads.
    options_.users.push_back(std::move(user));
    return {};
}

Result<void> DovecotPeer::launch() {
    // Only a pointer is kept, so a CA given in the options must outlive the peer.
    ca_ = options_.ca ? options_.ca : QUILL_TRY(TestCa::shared());
    const CertFiles cert = options_.certificate.value_or(ca_->server());
    const auto& dir = state_.path();
    // Dovecot's sockets live in run/; a socket path has room for 107 bytes.
    if (dir.string().size() > 64)
        return fail("the temporary folder " + dir.string() + " is too long for Dovecot's sockets");
    // The homes belong to the user dovecot, who has to pass through this folder to reach them.
    QUILL_TRY(state_.allow_others_to_enter());

    std::error_code error;
    for (const char* sub : {"run", "state", "home"}) {
        std::filesystem::create_directories(dir / sub, error);
        if (error) return fail("cannot prepare " + (dir / sub).string() + ": " + error.message());
    }
    std::string users;
    for (std::size_t index = 0; index < options_.users.size(); ++index)
        users += QUILL_TRY(passwd_line(options_.users[index], index));
    QUILL_TRY(write_file(dir / "users", users));
    // Extra files lie beside the configuration. STATE in their content is filled in with the
    // folder's path, which a test cannot know beforehand.
    for (const auto& [name, content] : options_.extra_files) {
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
            return fail("extra file names are plain file names: " + name);
        QUILL_TRY(
            write_file(dir / name, QUILL_TRY(fill_template(content, {{"STATE", dir.string()}}))));
    }

    // start() searches the log for a port conflict, so lines from an earlier attempt must not
    // remain.
    for (const char* name : {"dovecot.out", "dovecot.log"})
        std::filesystem::remove(dir / name, error);
    // Process id and clock make this differ between launches. It goes into the configuration and
    // is looked for in the greeting, so another test's Dovecot on the same port is not taken for
    // this one.
    const std::string token =
        std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    imaps_port_ = options_.imaps_port != 0 ? options_.imaps_port : QUILL_TRY(free_port());
    // Nothing is bound yet, so a second free_port() may name the port just chosen, or the one
    // fixed in the options.
    do {
        imap_port_ = QUILL_TRY(free_port());
    } while (imaps_port_ == imap_port_);

    const std::string extra =
        QUILL_TRY(fill_template(options_.extra_config, {{"STATE", dir.string()}}));
    const std::string config =
        QUILL_TRY(fill_template(QUILL_TRY(read_file(peer_file("dovecot/dovecot.conf.in"))),
                                {{"STATE", dir.string()},
                                 {"CERT", cert.cert.string()},
                                 {"KEY", cert.key.string()},
                                 {"PORT_IMAP", std::to_string(imap_port_)},
                                 {"PORT_IMAPS", std::to_string(imaps_port_)},
                                 {"AUTH_MECHANISMS", options_.auth_mechanisms},
                                 {"FOLDERS", QUILL_TRY(folder_blocks(options_.folders))},
                                 {"CAPABILITY", capability_setting(options_)},
                                 {"EXTRA", extra},
                                 {"TOKEN", token}}));
    QUILL_TRY(write_file(config_file(), config));

    ProcessOptions process;
    // -F keeps Dovecot in the foreground. Otherwise it would detach, and the process held here
    // would no longer be the server.
    process.argv = {"dovecot", "-F", "-c", config_file().string()};
    process.stdout_file = dir / "dovecot.out";
    process.stderr_file = dir / "dovecot.out";
    process_.emplace(QUILL_TRY(ChildProcess::spawn(process)));

    // Puts the log into the error and stops the process, so a failed attempt leaves nothing
    // running and process_ empty for the next one.
    auto failed = [&](const std::string& reason) {
        std::string text = "Dovecot did not start: " + reason + "\n" + log();
        stop();
        return fail(text);
    };
    auto listening = wait_for_port(imap_port_, 10s, &*process_);
    if (!listening.ok()) return failed(listening.error());
    // The port accepts before the auth process is ready; until then imap-login only sends
    // "Waiting for authentication process". Ready means a real greeting, with our token.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto client = LineClient::connect(imap_port_, 2s);
        if (client.ok()) {
            std::string greeting;
            // Notices may come before the greeting, so up to five lines are read. If a read fails
            // or no line fits, the loop outside connects again.
            for (int line = 0; line < 5; ++line) {
                auto text = client->read_line();
                if (!text.ok()) break;
                // The token alone shows which server answers; the capability list shows that this
                // is the real greeting.
                if (text->find("[CAPABILITY") != std::string::npos &&
                    text->find(token) != std::string::npos) {
                    greeting = *text;
                    break;
                }
            }
            if (!greeting.empty()) break;
        }
        // A server that has died is reported at once, without waiting for the deadline.
        if (!process_->running()) return failed("the process exited");
        if (std::chrono::steady_clock::now() >= deadline) return failed("no greeting");
        std::this_thread::sleep_for(10ms);
    }
    // The greeting was checked on the plain port. For the TLS port it is enough that something
    // accepts.
    auto secure = wait_for_port(imaps_port_, 5s, &*process_);
    if (!secure.ok()) return failed(secure.error());
    return {};
}

DovecotPeer::~DovecotPeer() {
    stop();
}

void DovecotPeer::stop() {
    // The state is thrown away, so there is nothing to shut down cleanly: kill the whole group.
    if (process_) process_->stop(std::chrono::milliseconds(0));
    // An empty process_ makes a further stop() do nothing, as when the destructor follows a stop
    // made by the test.
    process_.reset();
}

std::string DovecotPeer::log() const {
    std::string text;
    for (const char* name : {"dovecot.out", "dovecot.log"}) {
        auto content = read_file(state_ / name);
        // A file that does not exist yet is left out, so the log can be asked for at any time.
        if (content.ok()) text += *content;
    }
    return text;
}

Result<CommandOutput> DovecotPeer::doveadm(const std::vector<std::string>& arguments,
                                           const std::string& input) {
    // -c makes doveadm work on this peer's mail and not on a Dovecot set up for the system.
    std::vector<std::string> argv = {"doveadm", "-c", config_file().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CommandOptions options;
    options.input = input;
    return run_checked(argv, options);
}

// Tries IMAP first, as that way returns the UID directly and can set a date. Checks come before
// both ways, so a bad flag or an unknown user leaves the mailbox unchanged.
Result<std::uint32_t> DovecotPeer::add_message(const std::string& user, const std::string& mailbox,
                                               const std::string& rfc822,
                                               const std::vector<std::string>& flags,
                                               const std::string& internal_date) {
    // Flags go into the APPEND command without quotes, so a blank or a bracket in one would change
    // the command.
    for (const auto& flag : flags)
        if (flag.empty() || !single_line_without(flag, " ()\"{}%*]"))
            return fail("not an IMAP flag: " + flag);
    if (!single_line_without(internal_date, "\"")) return fail("bad internal date");
    const auto known = std::find_if(options_.users.begin(), options_.users.end(),
                                    [&](const PeerUser& entry) { return entry.name == user; });
    if (known == options_.users.end()) return fail("no such Dovecot user: " + user);
    auto appended = append(*known, mailbox, rfc822, flags, internal_date);
    // The doveadm way takes no date, so with a date given the first failure is final. Without one,
    // any failure of the append leads to the second way.
    if (appended.ok() || !internal_date.empty()) return appended;
    // A configuration without password logins (XOAUTH2 only, say) still has doveadm.
    auto saved = save_with_doveadm(user, mailbox, rfc822, flags);
    if (!saved.ok()) return fail(appended.error() + "; " + saved.error());
    return saved;
}

Result<std::uint32_t> DovecotPeer::append(const PeerUser& user, const std::string& mailbox,
                                          const std::string& rfc822,
                                          const std::vector<std::string>& flags,
                                          const std::string& internal_date) {
    auto uids = append_all(user, mailbox, {rfc822}, flags, internal_date);
    if (!uids.ok()) return std::move(uids).take_error();
    // On success there is one UID for each message, so with one message the list is never empty.
    return uids->back();
}

// Stores all messages over a single connection, with the same flags and date, and returns their
// UIDs in the order given. If one fails, the error is returned but the messages before it stay in
// the mailbox.
Result<std::vector<std::uint32_t>> DovecotPeer::append_all(const PeerUser& user,
                                                           const std::string& mailbox,
                                                           const std::vector<std::string>& messages,
                                                           const std::vector<std::string>& flags,
                                                           const std::string& internal_date) {
    // LOGIN sends both in quotes without escaping, so a quote or a backslash cannot be passed on.
    if (!single_line_without(user.name + user.password, "\"\\"))
        return fail("the user's name or password needs more than a quoted string");
    auto client = QUILL_TRY(LineClient::connect(imap_port_));
    for (;;) {
        std::string line = QUILL_TRY(client.read_line());
        // imap-login may announce that auth is not ready yet before the real greeting.
        if (line.find("Waiting for authentication") == std::string::npos) break;
    }
    auto login =
        QUILL_TRY(client.imap("h1", "LOGIN \"" + user.name + "\" \"" + user.password + "\""));
    // rfind() with position 0 only tests whether the line starts with this text.
    if (login.back().rfind("h1 OK", 0) != 0) return fail("helper login failed: " + login.back());
    std::string quoted;
    // Encoding comes first and escaping second, since quotes and backslashes are printable ASCII
    // and pass through imap_utf7() unchanged.
    for (char c : imap_utf7(mailbox)) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    std::vector<std::uint32_t> uids;
    for (const std::string& rfc822 : messages) {
        // IMAP wants CRLF line ends in the stored message.
        std::string message;
        for (std::size_t i = 0; i < rfc822.size(); ++i) {
            // Adds a CR only where none stands before the LF: "a\nb\r\n" becomes "a\r\nb\r\n".
            if (rfc822[i] == '\n' && (i == 0 || rfc822[i - 1] != '\r')) message += '\r';
            message += rfc822[i];
        }
        // The tags run a1, a2 and so on, apart from h1 for the login and z1 for the logout, so
        // replies cannot be mixed up.
        const std::string tag = "a" + std::to_string(uids.size() + 1);
        std::string command = tag + " APPEND \"" + quoted + "\" (" + join(flags) + ")";
        if (!internal_date.empty()) command += " \"" + internal_date + "\"";
        // The size is that of the converted text, since the server counts exactly these bytes. It
        // must answer with + before the text may be sent, and the CRLF sent after the text ends
        // the command and is not counted.
        command += " {" + std::to_string(message.size()) + "}";
        QUILL_TRY(client.send_line(command));
        std::string go = QUILL_TRY(client.read_line());
        if (go.rfind("+", 0) != 0) return fail("APPEND refused: " + go);
        QUILL_TRY(client.send(message + "\r\n"));
        auto done = QUILL_TRY(client.read_until_tagged(tag));
        const std::string& status = done.back();
        auto at = status.find("[APPENDUID ");
        if (status.rfind(tag + " OK", 0) != 0 || at == std::string::npos)
            return fail("APPEND to " + mailbox + " failed: " + status);
        // "[APPENDUID " has 11 characters. From "[APPENDUID 1700000000 5]" the first number is the
        // mailbox's UIDVALIDITY and the second, 5, the new UID.
        std::istringstream code(status.substr(at + 11));
        unsigned long validity = 0, uid = 0;
        code >> validity >> uid;
        // 0 is never a valid UID, so it also stands for a number that could not be read.
        if (uid == 0) return fail("unreadable APPENDUID: " + status);
        uids.push_back(static_cast<std::uint32_t>(uid));
    }
    (void)client.imap("z1", "LOGOUT");
    return uids;
}

Result<std::vector<std::uint32_t>> DovecotPeer::add_messages(
    const std::string& user, const std::string& mailbox, const std::vector<std::string>& messages) {
    const auto known = std::find_if(options_.users.begin(), options_.users.end(),
                                    [&](const PeerUser& entry) { return entry.name == user; });
    if (known == options_.users.end()) return fail("no such Dovecot user: " + user);
    // append_all() would log in even with nothing to store. An unknown user is still an error for
    // an empty list, as that check comes first.
    if (messages.empty()) return std::vector<std::uint32_t>{};
    return append_all(*known, mailbox, messages, {}, {});
}

// doveadm save names no UID, so the mailbox is searched afterwards and the highest UID taken: with
// 3, 4 and 7 the new message is 7. This holds because UIDs only rise, and as long as nobody else
// adds a message in between.
Result<std::uint32_t> DovecotPeer::save_with_doveadm(const std::string& user,
                                                     const std::string& mailbox,
                                                     const std::string& rfc822,
                                                     const std::vector<std::string>& flags) {
    QUILL_TRY(doveadm({"save", "-u", user, "-m", mailbox}, rfc822));
    auto found =
        QUILL_TRY(doveadm({"-f", "json", "search", "-u", user, "mailbox", mailbox, "all"}));
    std::uint32_t uid = 0;
    try {
        // The UIDs come as JSON strings. Missing fields, other types and text that is not a number
        // all throw and end in the catch below.
        for (const auto& entry : nlohmann::json::parse(found.out))
            uid = std::max<std::uint32_t>(uid, std::stoul(entry.at("uid").get<std::string>()));
    } catch (const std::exception& e) {
        return fail(std::string("unexpected doveadm search output: ") + e.what());
    }
    if (uid == 0) return fail("the saved message is not in " + mailbox);
    if (!flags.empty()) QUILL_TRY(set_flags(user, mailbox, uid, flags, FlagChange::add));
    return uid;
}

// Writes many messages as Maildir files, which spares a command for each one. message(i) is called
// for i from 0 to count - 1 in order; its text may use either kind of line end.
Result<void> DovecotPeer::fill_mailbox(const std::string& user, const std::string& mailbox,
                                       int count, const std::function<std::string(int)>& message,
                                       const std::string& maildir_flags) {
    // The letters become part of the file name, so anything but capital letters is refused. An
    // empty text is allowed and means no flags.
    if (!single_line_without(maildir_flags, "/:,") ||
        !std::all_of(maildir_flags.begin(), maildir_flags.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; }))
        return fail("not maildir flag letters: " + maildir_flags);
    const passwd* account = ::getpwnam("dovecot");
    if (!account) return fail("the system user dovecot is missing (package dovecot-core)");
    // INBOX needs no creating. Another folder is made first if it is not listed, because the path
    // is asked for next.
    if (mailbox != "INBOX") {
        auto listed = QUILL_TRY(doveadm({"mailbox", "list", "-u", user, mailbox}));
        if (listed.out.find(mailbox) == std::string::npos) QUILL_TRY(create_folder(user, mailbox));
    }
    auto where = QUILL_TRY(doveadm({"mailbox", "path", "-u", user, mailbox}));
    std::string path = where.out.substr(0, where.out.find('\n'));
    if (path.empty()) return fail("doveadm names no path for " + mailbox);
    const std::filesystem::path cur = std::filesystem::path(path) / "cur";
    const auto homes = state_.path() / "home";
    // For homes/u0/Maildir this gives "u0/Maildir", while a path elsewhere starts with "..". The
    // check matters for the end of this method, where folders change owner upwards until homes is
    // reached.
    const auto inside = std::filesystem::path(path).lexically_relative(homes);
    if (inside.empty() || *inside.begin() == "..")
        return fail("the mailbox lies outside the peer's homes: " + path);
    std::error_code error;
    std::filesystem::create_directories(cur, error);
    if (error) return fail("cannot prepare " + cur.string() + ": " + error.message());
    // Increasing times in the names: Dovecot gives new files their UIDs in name order.
    const long base = 1'700'000'000;
    // All the times have ten digits, so the order of the names is the order of i. The third
    // message is named 1700000002.M2P, then the process id and ".quill:2," with the letters.
    for (int i = 0; i < count; ++i) {
        std::string text = message(i);
        std::erase(text, '\r');  // Maildir keeps LF line ends
        const auto file = cur / (std::to_string(base + i) + ".M" + std::to_string(i) + "P" +
                                 std::to_string(::getpid()) + ".quill:2," + maildir_flags);
        {
            // The block closes the stream, so the file is complete before it changes its owner.
            std::ofstream out(file, std::ios::binary);
            out << text;
            if (!out) return fail("cannot write " + file.string());
        }
        // The test's own user made the file, so Dovecot's user must be given it to be able to
        // rename it when flags change.
        if (::chown(file.c_str(), account->pw_uid, account->pw_gid) != 0)
            return fail("cannot hand " + file.string() + " to dovecot");
    }
    // Folders made here belong to Dovecot's user too, up to the user's home.
    for (auto dir = cur; dir != homes && dir.has_relative_path(); dir = dir.parent_path())
        (void)::chown(dir.c_str(), account->pw_uid, account->pw_gid);
    // The first sync reads the folder and assigns the UIDs.
    QUILL_TRY(doveadm({"mailbox", "status", "-u", user, "messages", mailbox}));
    return {};
}

Result<void> DovecotPeer::set_flags(const std::string& user, const std::string& mailbox,
                                    std::uint32_t uid, const std::vector<std::string>& flags,
                                    FlagChange change) {
    // Any value other than add and remove means replace, which also drops flags that are not in
    // the list.
    const char* verb = change == FlagChange::add      ? "add"
                       : change == FlagChange::remove ? "remove"
                                                      : "replace";
    // All flags form one argument separated by blanks, and the search for the UID limits the
    // change to a single message.
    QUILL_TRY(doveadm(
        {"flags", verb, "-u", user, join(flags), "mailbox", mailbox, "uid", std::to_string(uid)}));
    return {};
}

Result<void> DovecotPeer::create_folder(const std::string& user, const std::string& mailbox) {
    // -s also subscribes to the folder, as auto = subscribe does for the folders in the
    // configuration.
    QUILL_TRY(doveadm({"mailbox", "create", "-u", user, "-s", mailbox}));
    return {};
}

// Reads through doveadm and not over an IMAP session, so it also works when password logins are
// turned off. An empty mailbox gives an empty list.
Result<std::vector<StoredMessage>> DovecotPeer::messages(const std::string& user,
                                                         const std::string& mailbox) {
    auto found = QUILL_TRY(
        doveadm({"-f", "json", "fetch", "-u", user, "uid flags text", "mailbox", mailbox, "all"}));
    std::vector<StoredMessage> out;
    try {
        for (const auto& entry : nlohmann::json::parse(found.out)) {
            StoredMessage message;
            message.uid =
                static_cast<std::uint32_t>(std::stoul(entry.at("uid").get<std::string>()));
            std::istringstream flags(entry.at("flags").get<std::string>());
            // \Recent is set by the server for a session and not stored by a client, so leaving it
            // out lets tests compare flags exactly.
            for (std::string flag; flags >> flag;)
                if (flag != "\\Recent") message.flags.push_back(flag);
            message.text = entry.at("text").get<std::string>();
            out.push_back(std::move(message));
        }
    } catch (const std::exception& e) {
        return fail(std::string("unexpected doveadm fetch output: ") + e.what());
    }
    // Callers get ascending UIDs whatever order doveadm prints.
    std::sort(out.begin(), out.end(),
              [](const StoredMessage& a, const StoredMessage& b) { return a.uid < b.uid; });
    return out;
}

platform::imap::ConnectSeams seams_for(const DovecotPeer& d) {
    // Clients are led to the TLS port; the plain port is only for this peer's own helper
    // connections.
    return imap_seams_to(d.imaps_port(), d.ca_file());
}

records::AccountConfig account_of(const DovecotPeer& d) {
    return imap_account_at(d.user().name, d.user().password, d.imaps_port());
}

}  // namespace quill::test
