// The digest and the three-way merge of a full profile: 50 accounts, 10,000 calendar events and
// 1,000 analysis jobs, with edits on both sides that do not collide.
#include <benchmark/benchmark.h>

#include <string>

#include "cloud/cloud_merge.hpp"
#include "cloud/profile.hpp"
#include "profile/account_id.hpp"

namespace {

using quill::cloud_merge::Json;
using quill::cloud_merge::Snapshot;
namespace records = quill::records;

// Depends on no clock or random source, so each run digests and merges the same data.
records::Data full_profile() {
    records::Data d;
    for (int i = 0; i < 50; ++i) {
        records::AccountConfig a;
        a.name = "Konto " + std::to_string(i);
        a.email = "konto" + std::to_string(i) + "@example.org";
        a.username = a.email;
        a.password = records::SecretString("geheimes-passwort-" + std::to_string(i));
        a.imap_host = "imap.example.org";
        a.imap_port = 993;
        a.smtp_host = "smtp.example.org";
        a.smtp_port = 465;
        // std::move is only a cast here, so a.email is still intact when the id is made from it,
        // in whichever order the arguments are evaluated.
        d.accounts.emplace(quill::app_store::account_id_for_email(a.email), std::move(a));
    }
    for (int i = 0; i < 1000; ++i) {
        records::Job job;
        // The letter repeats after 26 jobs, so jobs 0 and 26 share a fingerprint; the idempotency
        // key and the message id are what tell the jobs apart.
        job.fingerprint = std::string(64, 'a' + i % 26);
        job.idempotency_key = "corvalis-" + std::to_string(100000 + i);
        // Needs the accounts from the loop above: begin() of an empty map must not be
        // dereferenced. All jobs belong to this one account.
        job.account_id = d.accounts.begin()->first;
        job.message_id = "7:" + std::to_string(i);
        job.title = "Betreff Nummer " + std::to_string(i) + " – Rückfrage";
        job.category_ids = {"support", "rechnung"};
        job.analysis = Json{{"status", "done"},
                            {"result", {{"summary", "Kurze Zusammenfassung."}, {"score", 0.5}}}};
        d.ridge_note_jobs.push_back(std::move(job));
    }
    for (int i = 0; i < 200; ++i) d.knowledge_exclusions.insert("exclusion-" + std::to_string(i));
    d.ui_preferences["compact"] = true;
    return d;
}

// Counting from 100000 gives the ids the same width, event-100000 to event-109999, so their text
// order is also their number order.
Json full_calendar() {
    Json events = Json::array();
    for (int i = 0; i < 10000; ++i)
        events.push_back(Json{{"id", "event-" + std::to_string(100000 + i)},
                              {"title", "Termin " + std::to_string(i)},
                              {"timezone", "Europe/Berlin"},
                              {"start", "2025-03-01T10:00"},
                              {"end", "2025-03-01T11:00"},
                              {"reminderMinutes", 15},
                              {"sequence", 0}});
    return events;
}

// Built once and shared by both benchmarks. It is const because a change made by one would alter
// the input of the other; the merge edits copies.
const Snapshot& base() {
    static const Snapshot s =
        quill::profile::profile_snapshot(full_profile(), full_calendar()).value();
    return s;
}

void BM_SnapshotDigest(benchmark::State& state) {
    // Fetched before the loop, so building the snapshot is not timed.
    const Snapshot& s = base();
    for (auto _ : state) benchmark::DoNotOptimize(quill::profile::snapshot_digest(s));
}
BENCHMARK(BM_SnapshotDigest)->Unit(benchmark::kMillisecond);

void BM_MergeProfileThreeWay(benchmark::State& state) {
    const Snapshot& b = base();
    // Both sides start as full copies of the base, so the edits below are the only differences the
    // merge has to find.
    Snapshot local = b, remote = b;
    // The local side changes event 10 and job 5; the remote side changes event 9000, adds an event
    // and sets ai_disabled. No entry is touched by both, so the merge has no conflict to settle.
    // An edit to the same field on both sides would measure a different case.
    local.calendar[10]["title"] = "Hier geändert";
    local.credentials["ridge_note_jobs"][5]["title"] = "Hier geändert";
    remote.calendar[9000]["title"] = "Dort geändert";
    remote.calendar.push_back(Json{{"id", "event-neu"}, {"title", "Neu"}});
    remote.credentials["ai_disabled"] = true;
    for (auto _ : state) {
        // The inputs are prepared once and passed again in each iteration, so the copying above
        // stays out of the time.
        auto merged = quill::cloud_merge::merge_profile(b, b, local, remote, false);
        if (!merged) state.SkipWithError(merged.error().c_str());
        benchmark::DoNotOptimize(merged);
    }
}
BENCHMARK(BM_MergeProfileThreeWay)->Unit(benchmark::kMillisecond);

}  // namespace
