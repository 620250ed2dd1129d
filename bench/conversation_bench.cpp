// The conversation of a message in an inbox of 10,000 messages on the real Dovecot: one request
// of the reading view, from EXAMINE to the sorted answer (a few replies among unrelated mail).
#include <benchmark/benchmark.h>

#include <string>

#include "dovecot_inbox.hpp"
#include "mail/conversation.hpp"

namespace quill {
namespace {

namespace imap = platform::imap;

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

void BM_ThreadInTenThousand(benchmark::State& state) {
    static bench::DovecotInbox f(message_count, message);
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    const std::string first_id = std::to_string(f.uidvalidity) + ":1";
    auto session = imap::connect(f.login, f.seams);
    if (!session) return state.SkipWithError(session.error().c_str());
    for (auto _ : state) {
        auto answer = conversation::assemble_conversation(*session, "INBOX", first_id);
        if (!answer || answer->at("messages").size() != 3)
            return state.SkipWithError(answer ? "wrong thread" : answer.error().c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ThreadInTenThousand)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace quill
