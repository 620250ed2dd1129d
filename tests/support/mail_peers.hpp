// The mail servers behind a test's mailboxes, for the hosts that drive the program's page: one
// Dovecot and one SMTP sink, started with the first mailbox, answering in JSON. Dovecot listens
// on the IMAPS port given (993 by default, as the account form proposes), the sink on 465 and
// 587, so the owner runs in a network namespace of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "support/dovecot_peer.hpp"
#include "support/smtp_sink.hpp"

namespace quill::test {

class MailPeers {
  public:
    explicit MailPeers(std::uint16_t imaps_port = 993) : imaps_port_(imaps_port) {}

    // A user on both servers: { imapHost, imapPort, smtpHost, smtpPorts }.
    Result<nlohmann::json> add_mailbox(const PeerUser& user);
    // { email, folder, rfc822, flags?, internalDate? } into the folder: { uid }.
    Result<nlohmann::json> deliver(const nlohmann::json& request);
    // { email, folder }: the stored messages as [{ uid, flags, text }].
    Result<nlohmann::json> messages(const nlohmann::json& request);
    // What the sink accepted: [{ mailFrom, rcptTo, auth, kind, data }].
    Result<nlohmann::json> sent();

  private:
    Result<void> started() const;

    std::uint16_t imaps_port_;
    std::mutex mutex_;
    std::unique_ptr<DovecotPeer> imap_;
    std::unique_ptr<SmtpSink> smtp_;
};

}  // namespace quill::test
