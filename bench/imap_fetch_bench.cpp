// Listing the previews of 1,000 messages: the IMAP session (serializer, response parser, FETCH
// decoder) against the same FETCH over a bare TLS socket that only looks for the tagged answer.
// Goal: the session within 1.3 times the bare socket.
#include <benchmark/benchmark.h>

#if __has_include("support/dovecot_peer.hpp")

#include <cstring>
#include <memory>
#include <string>

#include "dovecot_inbox.hpp"
#include "platform/imap/session.hpp"
#include "platform/net/tls.hpp"

namespace {

using namespace quill;
using namespace quill::platform;

constexpr int message_count = 1000;
// PEEK leaves the \Seen flag alone, so repeated fetches do not change the mailbox. <0.4096> asks
// for the first 4,096 bytes of the text. Both benchmarks send this same string, so the server does
// the same work for each.
constexpr const char* items = "(UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096>)";

// Starts the server and appends the messages on the first call; both benchmarks call it before
// their loops, so the filling is not timed.
bench::DovecotInbox& fixture() {
    static bench::DovecotInbox f(message_count, [](int i) { return bench::sample_message(i); });
    return f;
}

void BM_SessionPreviews(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    // Connecting, login and EXAMINE happen once, outside the time.
    auto session = imap::connect(f.login, f.seams);
    if (!session || !session->examine("INBOX")) return state.SkipWithError("examine");
    std::size_t bytes = 0;
    for (auto _ : state) {
        imap::SearchCriteria all;
        all.key("UNDELETED");
        auto uids = session->uid_search(all);
        if (!uids || uids->size() != message_count) return state.SkipWithError("search");
        auto data = session->uid_fetch(imap::uid_set(*uids), items);
        if (!data || data->size() != message_count) return state.SkipWithError("fetch");
        for (const auto& d : *data) {
            const auto* h = d.body("HEADER");
            // The server may leave the header out or send it as NIL, so both the entry and its
            // data are tested.
            if (h && h->data) bytes += h->data->size();
        }
        benchmark::DoNotOptimize(data);
    }
    // The sum runs over all iterations; dividing gives the header bytes of one listing.
    state.counters["bytes"] = static_cast<double>(bytes) / state.iterations();
}
BENCHMARK(BM_SessionPreviews)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same search and fetch written by hand over the TLS layer; reads until the tagged answer.
void BM_BareTlsPreviews(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
    auto client = imap::open_client(f.login.host, f.login.port, f.seams);
    if (!client) return state.SkipWithError(client.error().c_str());
    if (!imap::login(*client, f.login.username, f.login.password.view()))
        return state.SkipWithError("login");
    net::Stream& stream = client->stream();
    std::string buffer(64 * 1024, '\0');
    std::string tail;
    // Counted up before use, so the first command carries B101 and no tag comes twice on this
    // connection.
    int tag = 100;
    auto run = [&](const std::string& command, std::string* collected) -> bool {
        std::string t = "B" + std::to_string(++tag);
        if (!stream.write_all(t + " " + command + "\r\n")) return false;
        // The leading line break ties the tag to the start of a line, so the same characters
        // inside a line do not match. It also requires a line before the tagged one, which the
        // untagged answers to these three commands provide. Only OK matches, not NO or BAD.
        std::string needle = "\r\n" + t + " OK";
        tail.clear();
        for (;;) {
            auto n = stream.read_some(buffer.data(), buffer.size());
            if (!n) return false;
            if (collected) collected->append(buffer.data(), *n);
            // Keep only what a tagged answer split across reads needs.
            tail.append(buffer.data(), *n);
            if (tail.find(needle) != std::string::npos) return true;
            // For B101 the needle has 9 bytes, so a split one leaves at most 8 in the earlier
            // read. Keeping the last 9 bytes is enough, and the search does not grow with the
            // answer.
            if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
        }
    };
    if (!run("EXAMINE INBOX", nullptr)) return state.SkipWithError("examine");
    for (auto _ : state) {
        std::string search;
        if (!run("UID SEARCH UNDELETED", &search)) return state.SkipWithError("search");
        std::size_t start = search.find("* SEARCH");
        std::size_t end = search.find("\r\n", start);
        std::string set;
        // Skips the 8 characters of "* SEARCH" and the space after them, then turns "1 2 3" into
        // the set "1,2,3".
        for (std::size_t i = start + 9; i < end; ++i)
            set.push_back(search[i] == ' ' ? ',' : search[i]);
        // The answer is read to its end but not collected, so this side carries no cost for
        // storing or parsing the previews.
        if (!run("UID FETCH " + set + " " + items, nullptr)) return state.SkipWithError("fetch");
    }
}
BENCHMARK(BM_BareTlsPreviews)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

#endif
