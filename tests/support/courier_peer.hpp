// Courier-IMAP 5 (Debian's courier-imap) as a second IMAP peer beside Dovecot: folders below
// "INBOX." with "." as delimiter, no special-use attributes, UIDPLUS but no MOVE. Debian's
// packages conflict with dovecot-imapd, so they are unpacked apart (scripts/courier-unpack.sh)
// and run in a mount and PID namespace of their own (tests/peers/courier/run.sh): users in
// courier-authlib's userdb, Maildir and all state in a temporary folder, IMAPS on a free
// loopback port with the test CA's certificate. Stopped with everything it started.
//
//   auto imap = CourierPeer::start({});                      // alice@example.test / alice-secret
//   ASSERT_TRUE(imap.ok()) << imap.error();
//   auto& courier = **imap;
//   courier.add_message(courier.user().name, "INBOX", rfc822, {"\\Seen"});
//   courier.messages(courier.user().name, "INBOX.Sent");      // what the client left there
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/imap/session.hpp"
#include "platform/result.hpp"
#include "profile/records.hpp"
#include "support/dovecot_peer.hpp"
#include "support/peer_common.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quill::test {

struct CourierOptions {
    std::vector<PeerUser> users = {{"alice@example.test", "alice-secret"}};
    // Made for every user below INBOX (as "INBOX.<name>"), without special-use attributes.
    std::vector<std::string> folders = {"Drafts", "Sent", "Trash", "Archive"};
    const TestCa* ca = nullptr;  // nullptr: TestCa::shared()
};

class CourierPeer {
  public:
    static Result<std::unique_ptr<CourierPeer>> start(CourierOptions options = {});
    ~CourierPeer();

    std::uint16_t imaps_port() const { return imaps_port_; }
    const TestCa& ca() const { return *ca_; }
    const std::filesystem::path& ca_file() const { return ca_->ca_file(); }
    const PeerUser& user(std::size_t index = 0) const { return options_.users.at(index); }
    // What Courier and its authdaemon wrote, for failure messages.
    std::string log() const;

    // Puts a message (any line ends) straight into the mailbox's Maildir ("INBOX" or
    // "INBOX.<name>"), with flags among \Seen, \Flagged, \Draft, \Answered and \Deleted; then
    // selects the mailbox once, so that Courier gives it its UID.
    Result<void> add_message(const std::string& user, const std::string& mailbox,
                             const std::string& rfc822, const std::vector<std::string>& flags = {});
    // The messages of a mailbox as its Maildir holds them, in the order of their file names; the
    // flags come from the file names, `uid` stays 0.
    Result<std::vector<StoredMessage>> messages(const std::string& user,
                                                const std::string& mailbox) const;

    void stop();

  private:
    CourierPeer(CourierOptions options, TempDir state)
        : options_(std::move(options)), state_(std::move(state)) {}
    Result<void> launch(const std::filesystem::path& unpacked);
    Result<std::filesystem::path> maildir(const std::string& user,
                                          const std::string& mailbox) const;

    CourierOptions options_;
    TempDir state_;
    const TestCa* ca_ = nullptr;
    std::uint16_t imaps_port_ = 0;
    std::optional<ChildProcess> process_;
    unsigned added_ = 0;
};

// Every host name resolves to 127.0.0.1 on the IMAPS port, and the test CA is trusted.
platform::imap::ConnectSeams seams_for(const CourierPeer& courier);
// The peer's first user as a mail account ("localhost", IMAPS port, SMTP port 587).
records::AccountConfig account_of(const CourierPeer& courier);

}  // namespace quill::test
