// The collection probe (writable, primary) and its process-wide cache.
#include <algorithm>

#include "calendar/caldav.hpp"
#include "calendar/caldav_xml.hpp"
#include "platform/crypto/secret.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/white_space.hpp"

namespace quill::caldav {

using detail::XmlPull;

// The static is built on the first call, and the language guarantees that this happens once even
// if several threads arrive together.
ProbeCache& ProbeCache::process() {
    static ProbeCache cache;
    return cache;
}

std::optional<ProbeFinding> ProbeCache::lookup(const std::string& key, Clock::time_point now) {
    auto guard = entries_.lock();
    if (!guard) return std::nullopt;
    const auto found = (*guard)->find(key);
    // An entry aged 299 seconds is a hit, one aged 300 is not. A wall clock set back makes the age
    // negative, which also counts as fresh. Expired entries stay in the table until the next store
    // removes them.
    if (found == (*guard)->end() || now - found->second.at >= kProbeLifetime) return std::nullopt;
    return found->second.finding;
}

void ProbeCache::store(const std::string& key, Clock::time_point now, const ProbeFinding& finding) {
    auto guard = entries_.lock();
    if (!guard) return;
    auto& entries = **guard;
    // Expired entries go first so that they do not take up room. If 512 live entries remain,
    // nothing is stored, not even for a key already present; the probe still returns its finding
    // and merely asks the server again next time.
    std::erase_if(entries,
                  [&](const auto& entry) { return now - entry.second.at >= kProbeLifetime; });
    if (entries.size() < kMaxProbeEntries) entries.insert_or_assign(key, Entry{now, finding});
}

std::size_t ProbeCache::size() {
    auto guard = entries_.lock();
    return guard ? (*guard)->size() : 0;
}

std::string probe_cache_key(const Source& source) {
    // The JSON form holds the password, so it lives in a zeroing buffer.
    platform::crypto::SecretBytes json;
    codec::write_json(source, json);
    // Only the digest leaves this function, so the cache's keys do not hold the password in
    // readable form.
    return platform::crypto::hex_lower(platform::crypto::sha256(json));
}

Json probe_json(const CalendarProbe& probe) {
    auto optional = [](const std::optional<bool>& value) {
        return value ? Json(*value) : Json(nullptr);
    };
    return Json{{"id", probe.id},
                {"name", probe.name},
                {"kind", probe.kind},
                {"username", probe.username},
                {"writable", optional(probe.writable)},
                {"primary", optional(probe.primary)}};
}

// Tracks the open elements on a stack and gathers the values of one propstat at a time. They are
// taken over only when that propstat closes with a good status, because the status may follow the
// properties it applies to.
std::optional<ProbeFinding> read_probe_reply(std::string_view reply) {
    XmlPull pull(reply);
    std::vector<std::string> open;
    std::string display_buffer;
    bool status_good = false;
    bool privileges_seen = false;
    bool write_seen = false;
    std::optional<bool> writable;
    std::optional<std::string> display_name;
    for (bool reading = true; reading;) {
        const auto kind = pull.next();
        switch (kind) {
            case XmlPull::Kind::start:
            case XmlPull::Kind::empty: {
                const auto name = pull.name();
                // Each propstat has its own status and properties, so nothing may carry over: a
                // 404 block after a 200 block must not inherit the good mark.
                if (name == "propstat") {
                    display_buffer.clear();
                    status_good = privileges_seen = write_seen = false;
                }
                // The names "all" and "write" count only inside the privilege set, at any depth,
                // since elsewhere they say nothing about the user's rights.
                if ((name == "all" || name == "write" || name == "write-content") &&
                    std::find(open.begin(), open.end(), "current-user-privilege-set") != open.end())
                    write_seen = true;
                if (name == "current-user-privilege-set") privileges_seen = true;
                // Only a start tag is pushed, as the end tag pops it again. An empty element such
                // as <write/> has no end event here, so pushing it would leave the stack one level
                // too deep.
                if (kind == XmlPull::Kind::start) open.emplace_back(name);
                break;
            }
            case XmlPull::Kind::end:
                if (pull.name() == "propstat" && status_good) {
                    // A privilege set without a write privilege gives false; no set at all leaves
                    // the value unknown. A later good propstat with a set replaces the earlier
                    // result.
                    if (privileges_seen) writable = write_seen;
                    if (!display_buffer.empty()) display_name = display_buffer;
                }
                if (!open.empty()) open.pop_back();
                break;
            case XmlPull::Kind::text:
                // A status line such as "HTTP/1.1 200 OK" contains " 200 "; the spaces keep the
                // digits from matching inside a longer number.
                if (!open.empty() && open.back() == "status")
                    status_good = pull.value().find(" 200 ") != std::string_view::npos;
                if (!open.empty() && open.back() == "displayname")
                    display_buffer.append(pull.value());
                break;
            case XmlPull::Kind::cdata:
            case XmlPull::Kind::doctype:
            case XmlPull::Kind::other:
                break;
            // An entity that a declaration in the reply would define is no text this reader
            // knows: the reading fails, as for any other text it cannot unescape.
            case XmlPull::Kind::entity:
            case XmlPull::Kind::bad_text:
            case XmlPull::Kind::malformed:
                return std::nullopt;
            case XmlPull::Kind::done:
                // A break inside the switch leaves only the switch, so this flag is what ends the
                // loop.
                reading = false;
                break;
        }
    }
    bool primary = false;
    if (display_name) {
        const auto folded =
            platform::text::lower_case(platform::text::trim_white_space(*display_name));
        // The whole trimmed name must match, without regard to case: " KALENDER " is primary,
        // "Kalender privat" is not.
        primary = folded == "kalender" || folded == "calendar";
    }
    return ProbeFinding{writable, primary};
}

CalendarProbe probe_caldav_calendar(const Source& source, const CaldavSeams& seams) {
    CalendarProbe probe{source.id, source.name, source.kind, source.username, {}, {}};
    auto finish = [&](const ProbeFinding& finding) {
        probe.writable = finding.writable;
        probe.primary = finding.primary;
        return probe;
    };
    // A subscribed file is read-only by its kind, so the answer needs neither a request nor the
    // cache.
    if (source.kind != "caldav") return finish({false, std::nullopt});

    ProbeCache& cache = seams.probe_cache ? *seams.probe_cache : ProbeCache::process();
    // The clock is read again for the store, so the lifetime starts when the reply has been read
    // and not before a request that may take up to 40 seconds.
    auto now = [&] { return seams.clock ? seams.clock() : ProbeCache::Clock::now(); };
    const std::string key = probe_cache_key(source);
    if (auto hit = cache.lookup(key, now())) return finish(*hit);

    const ProbeFinding unknown{std::nullopt, false};
    auto reply =
        send_caldav_request(source, "PROPFIND", std::nullopt, kProbePropfind, std::nullopt, seams);
    if (!reply) return finish(unknown);
    const auto finding = read_probe_reply(*reply);
    if (!finding) return finish(unknown);
    // A reply that was read but had no privilege set is cached as well, with `writable` empty;
    // only failed requests and unreadable replies are tried again at once.
    cache.store(key, now(), *finding);
    return finish(*finding);
}

}  // namespace quill::caldav
