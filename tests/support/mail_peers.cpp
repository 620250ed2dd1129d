/*
 * Keeps one IMAP server and one SMTP sink for a test and turns their results into JSON. The first
 * mailbox starts the servers; later mailboxes are added to the running ones, and the calls that
 * read or store mail fail while none has been added. Each public call holds the one mutex for its
 * whole run, so requests from several threads are handled one after another.
 */
#include "support/mail_peers.hpp"

namespace quill::test {

using nlohmann::json;

Result<json> MailPeers::add_mailbox(const PeerUser& user) {
    std::lock_guard held(mutex_);
    if (!imap_) {
        DovecotOptions imap;
        imap.users = {user};
        imap.imaps_port = imaps_port_;
        imap_ = QUILL_TRY(DovecotPeer::start(std::move(imap)));
        SmtpSinkOptions smtp;
        smtp.users = {user};
        smtp_ = QUILL_TRY(SmtpSink::start(std::move(smtp)));
    } else {
        QUILL_TRY(imap_->add_user(user));
        QUILL_TRY(smtp_->add_user(user));
    }
    return json{{"imapHost", "localhost"},
                {"imapPort", imap_->imaps_port()},
                {"smtpHost", "localhost"},
                {"smtpPorts", {smtp_->implicit_tls_port(), smtp_->starttls_port()}}};
}

Result<json> MailPeers::deliver(const json& request) {
    std::lock_guard held(mutex_);
    QUILL_TRY(started());
    // Keys read with at() are required and throw when missing; flags and internalDate fall back to
    // an empty list and an empty string.
    auto uid = QUILL_TRY(imap_->add_message(
        request.at("email").get<std::string>(), request.at("folder").get<std::string>(),
        request.at("rfc822").get<std::string>(), request.value("flags", std::vector<std::string>{}),
        request.value("internalDate", std::string())));
    return json{{"uid", uid}};
}

Result<json> MailPeers::messages(const json& request) {
    std::lock_guard held(mutex_);
    QUILL_TRY(started());
    auto stored = QUILL_TRY(imap_->messages(request.at("email").get<std::string>(),
                                            request.at("folder").get<std::string>()));
    // Starting from an array keeps the answer [] when the folder holds nothing; a default json
    // would be null.
    json out = json::array();
    for (const auto& message : stored)
        out.push_back({{"uid", message.uid}, {"flags", message.flags}, {"text", message.text}});
    return out;
}

Result<json> MailPeers::sent() {
    std::lock_guard held(mutex_);
    QUILL_TRY(started());
    auto messages = QUILL_TRY(smtp_->messages());
    json out = json::array();
    for (const auto& message : messages) {
        out.push_back({{"mailFrom", message.mail_from},
                       {"rcptTo", message.rcpt_to},
                       {"auth", message.auth ? json(*message.auth) : json(nullptr)},
                       {"kind", message.kind},
                       {"data", message.data}});
    }
    return out;
}

// Takes no lock itself: the callers already hold mutex_, which is not recursive.
Result<void> MailPeers::started() const {
    if (!imap_) return fail("no mailbox has been added yet");
    return {};
}

}  // namespace quill::test
