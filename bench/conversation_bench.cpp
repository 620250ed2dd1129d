// The conversation of a message in an inbox of 10,000 messages on the real Dovecot: one request
// of the reading view, from EXAMINE to the sorted answer (a few replies among unrelated mail).
#include <benchmark/benchmark.h>

#include <string>

#include "conversation.hpp"
#include "support/dovecot_peer.hpp"

namespace quill {
namespace {

namespace imap = platform::imap;
namespace net = platform::net;
namespace crypto = platform::crypto;

constexpr int message_count = 10000;

std::string message(int i) {
    std::string m = "From: Absender " + std::to_string(i % 97) + " <a" + std::to_string(i % 97) +
                    "@example.test>\r\nTo: alice@example.test\r\nSubject: Nachricht " +
                    std::to_string(i) + "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\n" +
                    "Message-ID: <m" + std::to_string(i) + "@example.test>\r\n";
    // Every 2,500th message answers the first, so the thread has a few members in one folder.
    if (i > 0 && i % 2500 == 0)
        m += "In-Reply-To: <m0@example.test>\r\nReferences: <m0@example.test>\r\n";
    return m + "\r\nText der Nachricht.\r\n";
}

struct Fixture {
    std::unique_ptr<test::DovecotPeer> dovecot;
    imap::ConnectSeams seams;
    imap::LoginData login;
    std::string error;
    std::string first_id;

    Fixture() {
        auto peer = test::DovecotPeer::start({});
        if (!peer) {
            error = peer.error();
            return;
        }
        dovecot = std::move(peer).value();
        auto endpoint = net::endpoint_from_literal("127.0.0.1", dovecot->imaps_port()).value();
        seams.resolver = [endpoint](const std::string&,
                                    std::uint16_t) -> Result<std::vector<net::Endpoint>> {
            return std::vector<net::Endpoint>{endpoint};
        };
        seams.tls.extra_root_file = dovecot->ca_file().string();
        login.host = "localhost";
        login.port = dovecot->imaps_port();
        login.username = dovecot->user().name;
        login.password = crypto::SecretString(dovecot->user().password);
        auto session = imap::connect(login, seams);
        if (!session) {
            error = session.error();
            return;
        }
        for (int i = 0; i < message_count; ++i) {
            auto r = session->append("INBOX", "(\\Seen)", message(i));
            if (!r) {
                error = r.error();
                return;
            }
        }
        auto state = session->examine("INBOX");
        if (!state || !state->uidvalidity) {
            error = "examine";
            return;
        }
        first_id = std::to_string(*state->uidvalidity) + ":1";
        (void)session->logout();
    }
};

void BM_ThreadInTenThousand(benchmark::State& state) {
    static Fixture f;
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    auto session = imap::connect(f.login, f.seams);
    if (!session) return state.SkipWithError(session.error().c_str());
    for (auto _ : state) {
        auto answer = conversation::assemble_conversation(*session, "INBOX", f.first_id);
        if (!answer || answer->at("messages").size() != 3)
            return state.SkipWithError(answer ? "wrong thread" : answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ThreadInTenThousand)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace quill
