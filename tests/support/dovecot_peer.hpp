// Dovecot (dovecot-imapd) as the IMAP peer: an IMAPS and a plain listener on free loopback ports,
// passwd-file users, Maildir and all state in a temporary folder, special-use folders, IDLE,
// UIDPLUS and MOVE. Stopped (process group killed and reaped) and cleaned on destruction.
//
//   auto imap = DovecotPeer::start({});                     // alice@example.test / alice-secret
//   ASSERT_TRUE(imap.ok()) << imap.error();
//   auto& dovecot = **imap;
//   auto uid = dovecot.add_message(dovecot.user().name, "INBOX", rfc822, {"\\Seen"});
//   // connect to 127.0.0.1:dovecot.imaps_port(), trusting dovecot.ca_file(), host "localhost"
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imap/session.hpp"
#include "platform/result.hpp"
#include "profile/records.hpp"
#include "support/peer_common.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quill::test {

struct ImapFolder {
    std::string name;         // UTF-8; "/" separates levels
    std::string special_use;  // "\\Sent", "\\Drafts", "\\Trash", "\\Junk", "\\Archive" or ""
};

// Sent, Drafts, Trash, Junk, Archive with their special-use attributes.
std::vector<ImapFolder> standard_folders();
// Gesendet, Entwürfe, Papierkorb, Spam, Archiv with their special-use attributes.
std::vector<ImapFolder> german_folders();

// IMAP's modified UTF-7 form of a UTF-8 mailbox name (RFC 3501 5.1.3).
std::string imap_utf7(const std::string& utf8);

// The CAPABILITY list of Dovecot 2.3 after login, the base that hidden_capabilities trims.
extern const char* const dovecot_default_capabilities;

struct DovecotOptions {
    std::vector<PeerUser> users = {{"alice@example.test", "alice-secret"}};
    // Created and subscribed for every user on first login.
    std::vector<ImapFolder> folders = standard_folders();
    // Removed from the advertised CAPABILITY (before and after login); the commands still work.
    std::vector<std::string> hidden_capabilities{};
    std::vector<std::string> extra_capabilities{};
    std::string auth_mechanisms = "plain login";
    // Hook for later peers (an oauth2 passdb with XOAUTH2, say): files written into the state
    // folder before start, and text appended to dovecot.conf. Both may use @STATE@ for the
    // state folder's path.
    std::vector<std::pair<std::string, std::string>> extra_files{};
    std::string extra_config{};
    const TestCa* ca = nullptr;              // nullptr: TestCa::shared()
    std::optional<CertFiles> certificate{};  // default: ca->server()
    // The IMAPS port; 0 picks a free one. A fixed port (993, as the account form proposes)
    // belongs into a private network (support/net.hpp).
    std::uint16_t imaps_port = 0;
};

enum class FlagChange { add, remove, replace };

struct StoredMessage {
    std::uint32_t uid = 0;
    std::vector<std::string> flags;  // without \Recent
    std::string text;                // as stored (LF line ends)
};

class DovecotPeer {
  public:
    static Result<std::unique_ptr<DovecotPeer>> start(DovecotOptions options = {});
    ~DovecotPeer();

    std::uint16_t imaps_port() const { return imaps_port_; }
    std::uint16_t imap_port() const { return imap_port_; }  // plain, offers STARTTLS
    const TestCa& ca() const { return *ca_; }
    const std::filesystem::path& ca_file() const { return ca_->ca_file(); }
    const PeerUser& user(std::size_t index = 0) const { return options_.users.at(index); }
    const std::filesystem::path& folder() const { return state_.path(); }
    std::filesystem::path config_file() const { return state_ / "dovecot.conf"; }
    // Dovecot's own log, for failure messages.
    std::string log() const;

    // Stores a message (any line ends) and answers its UID. Goes through IMAP APPEND on the
    // plain listener (fast, one connection), or through doveadm when the user cannot log in
    // with a password. internal_date is IMAP's form, "17-Jul-1996 02:44:25 -0700".
    Result<std::uint32_t> add_message(const std::string& user, const std::string& mailbox,
                                      const std::string& rfc822,
                                      const std::vector<std::string>& flags = {},
                                      const std::string& internal_date = {});
    // Many messages in one session (a corpus of hundreds), in order; their UIDs.
    Result<std::vector<std::uint32_t>> add_messages(const std::string& user,
                                                    const std::string& mailbox,
                                                    const std::vector<std::string>& messages);
    // Writes `count` messages made by `message(i)` straight into the mailbox's Maildir (created
    // when missing), with maildir flag letters ("S" for \Seen), then lets Dovecot index them:
    // UIDs follow i. For large folders, where one APPEND per message takes minutes.
    Result<void> fill_mailbox(const std::string& user, const std::string& mailbox, int count,
                              const std::function<std::string(int)>& message,
                              const std::string& maildir_flags = "S");
    Result<void> set_flags(const std::string& user, const std::string& mailbox, std::uint32_t uid,
                           const std::vector<std::string>& flags,
                           FlagChange change = FlagChange::add);
    Result<void> create_folder(const std::string& user, const std::string& mailbox);
    // One more login, usable at once (Dovecot rereads its user file when it changes).
    Result<void> add_user(PeerUser user);
    Result<std::vector<StoredMessage>> messages(const std::string& user,
                                                const std::string& mailbox);
    // Any other doveadm command against this instance ("-c <config>" is put first).
    Result<CommandOutput> doveadm(const std::vector<std::string>& arguments,
                                  const std::string& input = {});

    void stop();

  private:
    DovecotPeer(DovecotOptions options, TempDir state)
        : options_(std::move(options)), state_(std::move(state)) {}
    Result<void> launch();
    // The user's passwd-file line, with its home folder made.
    Result<std::string> passwd_line(const PeerUser& user, std::size_t index) const;
    Result<std::uint32_t> append(const PeerUser& user, const std::string& mailbox,
                                 const std::string& rfc822, const std::vector<std::string>& flags,
                                 const std::string& internal_date);
    Result<std::vector<std::uint32_t>> append_all(const PeerUser& user, const std::string& mailbox,
                                                  const std::vector<std::string>& messages,
                                                  const std::vector<std::string>& flags,
                                                  const std::string& internal_date);
    Result<std::uint32_t> save_with_doveadm(const std::string& user, const std::string& mailbox,
                                            const std::string& rfc822,
                                            const std::vector<std::string>& flags);

    DovecotOptions options_;
    TempDir state_;
    const TestCa* ca_ = nullptr;
    std::uint16_t imap_port_ = 0;
    std::uint16_t imaps_port_ = 0;
    std::optional<ChildProcess> process_;
};

// The way the mail code reaches this peer: every host name resolves to 127.0.0.1 on the IMAPS
// port, and the test CA is trusted (imap_seams_to in support/imap_seams.hpp).
platform::imap::ConnectSeams seams_for(const DovecotPeer& dovecot);
// The peer's first user as a mail account ("localhost", IMAPS port, SMTP port 587).
records::AccountConfig account_of(const DovecotPeer& dovecot);

}  // namespace quill::test
