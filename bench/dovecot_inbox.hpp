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
