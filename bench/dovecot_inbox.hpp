// A Dovecot inbox filled for a benchmark: the peer, the way to it, its user's login and the
// INBOX's UIDVALIDITY; `error` names the step that failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/imap/session.hpp"
#include "support/dovecot_peer.hpp"

namespace quill::bench {

// A plain-text message of some 80 lines; `senders` above 0 repeats the senders in that cycle.
inline std::string sample_message(int i, int senders = 0) {
    const std::string from = std::to_string(senders > 0 ? i % senders : i);
    std::string m = "From: Absender " + from + " <a" + from +
                    "@example.test>\r\nTo: alice@example.test\r\nSubject: Nachricht Nummer " +
                    std::to_string(i) +
                    "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <" +
                    std::to_string(i) +
                    "@example.test>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    for (int line = 0; line < 80; ++line)
        m += "Zeile " + std::to_string(line) +
             " des Textes, damit die Vorschau etwas zu tun hat.\r\n";
    return m;
}

struct DovecotInbox {
    std::unique_ptr<test::DovecotPeer> dovecot;
    platform::imap::ConnectSeams seams;
    platform::imap::LoginData login;
    std::uint32_t uidvalidity = 0;
    std::string error;

    // Appends `count` messages made by `message`, all marked seen.
    DovecotInbox(int count, const std::function<std::string(int)>& message) {
        auto peer = test::DovecotPeer::start({});
        if (!peer) {
            error = peer.error();
            return;
        }
        dovecot = std::move(peer).value();
        seams = test::seams_for(*dovecot);
        login.host = "localhost";
        login.port = dovecot->imaps_port();
        login.username = dovecot->user().name;
        login.password = platform::crypto::SecretString(dovecot->user().password);
        auto session = platform::imap::connect(login, seams);
        if (!session) {
            error = session.error();
            return;
        }
        for (int i = 0; i < count; ++i) {
            auto appended = session->append("INBOX", "(\\Seen)", message(i));
            if (!appended) {
                error = appended.error();
                return;
            }
        }
        auto state = session->examine("INBOX");
        if (!state || !state->uidvalidity) {
            error = "examine";
            return;
        }
        uidvalidity = *state->uidvalidity;
        (void)session->logout();
    }
};

}  // namespace quill::bench
