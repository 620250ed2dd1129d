/*
 * Builds the choice of calendars offered for one invitation and picks the entry to preselect.
 * list_invitation_targets copies the sources out of the locked store, probes them in batches of
 * threads, and only then loads the stored events and preferences. collect_calendar_targets turns
 * the probe results into entries, and the local calendar is appended after them. preselect runs
 * last, over the finished list, because its choice depends on how many entries match. The JSON is
 * read through `member`, so an absent field behaves like null throughout.
 */
#include "invitations/invitation_targets.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "calendar/calendar_file.hpp"
#include "platform/text/white_space.hpp"
#include "profile/app_store.hpp"

namespace quill::invitation_targets {

namespace {

// Returns a reference to a shared null for a non-object or a missing key, so lookups need no
// existence check. Otherwise the reference points into `object` and must not outlive it.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// Null is not true: a calendar whose "writable" is unknown stays in the list but does not count as
// writable in `preselect`.
bool is_true(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Whether the events hold one of this UID whose calendar is the target: for a CalDAV target a
// "sourceId" equal to its id, for the local calendar none that names a source.
bool holds_event(const Json& events, std::string_view uid, const Json* source_id) {
    if (!events.is_array()) return false;
    for (const Json& event : events) {
        const Json& own = member(event, "uid");
        if (!own.is_string() || own.get_ref<const std::string&>() != uid) continue;
        const Json& source = member(event, "sourceId");
        // A null pointer stands for the local calendar; a pointer to a JSON id stands for a CalDAV
        // source.
        if (source_id) {
            if (source == *source_id) return true;
        } else if (!source.is_string() || source.get_ref<const std::string&>().empty()) {
            return true;
        }
    }
    return false;
}

// The probes of the sources, in source order; a probe that failed abnormally gives {}.
Result<std::vector<Json>> probe_all(const std::vector<records::Source>& sources,
                                    const caldav::CaldavSeams& seams) {
    // One slot per source is made up front, so each thread writes only its own element and the
    // vector never moves while threads run.
    std::vector<Json> probes(sources.size(), Json::object());
    // With 31 sources the first round would cover indexes 0 to 29 and the second only index 30,
    // started after the first round was joined.
    for (std::size_t first = 0; first < sources.size(); first += kMaxProbeThreads) {
        const std::size_t last = std::min(sources.size(), first + kMaxProbeThreads);
        std::vector<std::thread> threads;
        bool started = true;
        for (std::size_t i = first; i < last; ++i) {
            try {
                // `i` is captured by value because the loop goes on changing it; what is captured
                // by reference outlives the threads, which are joined below.
                threads.emplace_back([&, i] {
                    // An exception leaving a thread's function would end the whole program, so it
                    // is turned into an empty probe here.
                    try {
                        probes[i] =
                            caldav::probe_json(caldav::probe_caldav_calendar(sources[i], seams));
                    } catch (...) {
                        probes[i] = Json::object();
                    }
                });
            } catch (const std::exception&) {
                // Returning from here would destroy threads not yet joined, which terminates the
                // program; the flag lets the join below run first.
                started = false;
                break;
            }
        }
        // Every started probe ends before the list is used, also when one could not start.
        for (std::thread& thread : threads) thread.join();
        if (!started) return fail("Kalender konnten nicht geprüft werden.");
    }
    return probes;
}

}  // namespace

bool mailbox_match(const Json& username, const records::AccountConfig& account) {
    if (!username.is_string()) return false;
    const std::string_view name =
        platform::text::trim_white_space(username.get_ref<const std::string&>());
    // Without this a blank user name on the source would match an account whose own user name is
    // blank.
    if (name.empty()) return false;
    return equal_ascii_nocase(name, platform::text::trim_white_space(account.email)) ||
           equal_ascii_nocase(name, platform::text::trim_white_space(account.username));
}

std::vector<Json> collect_calendar_targets(const std::vector<Json>& probes,
                                           const records::AccountConfig& account,
                                           const Json& events, std::string_view uid) {
    std::vector<Json> targets;
    for (const Json& probe : probes) {
        // An abnormally failed probe is {}, whose "kind" reads as null, so its source drops out of
        // the list here.
        if (member(probe, "kind") != Json("caldav")) continue;
        // Only an explicit false excludes a calendar; null is passed on to the entry unchanged.
        if (member(probe, "writable") == Json(false)) continue;
        const Json& id = member(probe, "id");
        targets.push_back(Json{{"id", id},
                               {"name", member(probe, "name")},
                               {"mailboxMatch", mailbox_match(member(probe, "username"), account)},
                               {"writable", member(probe, "writable")},
                               {"primary", member(probe, "primary")},
                               {"existing", holds_event(events, uid, &id)}});
    }
    return targets;
}

Json preselect(const Json& calendars, const std::optional<std::string>& stored_default) {
    const Json* chosen = nullptr;
    std::vector<const Json*> existing, existing_matching, writable_matching;
    for (const Json& entry : calendars) {
        const bool matching = is_true(member(entry, "mailboxMatch"));
        if (is_true(member(entry, "existing"))) {
            existing.push_back(&entry);
            if (matching) existing_matching.push_back(&entry);
        }
        if (matching && is_true(member(entry, "writable"))) writable_matching.push_back(&entry);
    }
    // Tries the rules from strongest to weakest. An event stored in one matching calendar and also
    // locally selects the matching one; stored in two calendars that do not match, it selects
    // nothing, and the default and primary rules are not reached.
    auto decide = [&]() -> const Json* {
        if (existing_matching.size() == 1) return existing_matching.front();
        // Stored in several calendars and none clearly the mailbox's: let the user choose.
        if (!existing.empty()) return existing.size() == 1 ? existing.front() : nullptr;
        // The default counts only if it matches the mailbox. The local entry is never marked as
        // matching, so a stored "local" has no effect at this step.
        if (stored_default) {
            for (const Json& entry : calendars)
                if (is_true(member(entry, "mailboxMatch")) &&
                    member(entry, "id") == Json(*stored_default))
                    return &entry;
        }
        const Json* primary = nullptr;
        std::size_t primaries = 0;
        for (const Json* entry : writable_matching)
            if (is_true(member(*entry, "primary"))) {
                primary = entry;
                ++primaries;
            }
        // Two primaries among the matching calendars are as undecided as none, so the count
        // matters and not just the last one found.
        if (primaries == 1) return primary;
        if (writable_matching.size() == 1) return writable_matching.front();
        // The local calendar is always listed by list_invitation_targets, so from there a single
        // entry means that no CalDAV calendar is offered.
        if (calendars.size() == 1) return &calendars[0];
        return nullptr;
    };
    chosen = decide();
    if (!chosen) return Json();
    const Json& id = member(*chosen, "id");
    return id.is_string() ? id : Json();
}

Result<Json> list_invitation_targets(const app::AppState& state,
                                     const records::AccountConfig& account, std::string_view uid,
                                     const caldav::CaldavSeams& seams) {
    std::vector<records::Source> sources;
    {
        // The inner block releases the store lock before the probes, which may wait on the
        // network.
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::calendar_busy));
        if (!*guard) return fail("Bitte zuerst anmelden oder entsperren.");
        sources = (*guard)->data.calendars;
    }
    const std::vector<Json> probes = QUILL_TRY(probe_all(sources, seams));
    const Json events = QUILL_TRY(calendar_file::load_calendar(state));
    const Json preferences =
        QUILL_TRY(calendar_file::update_calendar_preferences(state, Json::object()));
    std::optional<std::string> stored_default;
    if (const Json& id = member(preferences, "id"); id.is_string())
        stored_default = id.get<std::string>();

    // The mailbox's own calendars first, each group in profile order.
    std::vector<Json> remote = collect_calendar_targets(probes, account, events, uid);
    std::stable_partition(remote.begin(), remote.end(),
                          [](const Json& entry) { return is_true(member(entry, "mailboxMatch")); });
    Json calendars(std::move(remote));
    // This entry carries neither "writable" nor "primary"; readers of the list get null for both
    // through `member`.
    calendars.push_back(Json{{"id", "local"},
                             {"name", kLocalName},
                             {"mailboxMatch", false},
                             {"existing", holds_event(events, uid, nullptr)}});
    // Chosen before the result is built, since that moves `calendars` away.
    Json selected = preselect(calendars, stored_default);
    return Json{{"calendars", std::move(calendars)},
                {"selectedId", std::move(selected)},
                {"accountEmail", account.email}};
}

}  // namespace quill::invitation_targets
