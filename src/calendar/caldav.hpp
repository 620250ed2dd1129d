// The CalDAV client's transport and reads: the check of a calendar source, the one request to a
// calendar server (public HTTPS only, the host resolved here and every address checked, the
// connection pinned to those addresses), the event fetch of a source and the collection probe
// with its process-wide cache.
//
// Everything blocks until it is done; callers run it on blocking workers or threads of their own.
// Nothing but the probe cache outlives a call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/net/tcp.hpp"
#include "platform/result.hpp"
#include "platform/runtime/area_lock.hpp"
#include "platform/text/url.hpp"
#include "profile/records.hpp"

namespace quill::caldav {

using Json = nlohmann::json;
using records::Source;

inline constexpr std::size_t kMaxReplyBytes = 10'000'000;
inline constexpr std::size_t kMaxResources = 10'000;
inline constexpr std::size_t kMaxEvents = 10'000;
inline constexpr std::chrono::seconds kRequestTimeout{40};
inline constexpr std::chrono::seconds kProbeLifetime{300};
inline constexpr std::size_t kMaxProbeEntries = 512;

// The calendar query of the fetch and the propfind of the probe, sent exactly so.
inline constexpr std::string_view kCalendarQuery =
    R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" )"
    R"(xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><d:getetag/><c:calendar-data/></d:prop>)"
    R"(<c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT"/></c:comp-filter>)"
    R"(</c:filter></c:calendar-query>)";
inline constexpr std::string_view kProbePropfind =
    R"(<d:propfind xmlns:d="DAV:"><d:prop><d:displayname/><d:current-user-privilege-set/>)"
    R"(</d:prop></d:propfind>)";

// ---- The probe cache ----

// What a probe found: `writable` none when nothing is known, `primary` none when the source was
// not probed (a subscribed file).
struct ProbeFinding {
    std::optional<bool> writable;
    std::optional<bool> primary;

    bool operator==(const ProbeFinding&) const = default;
};

// Findings by key for kProbeLifetime, at most kMaxProbeEntries; never written to disk.
class ProbeCache {
  public:
    using Clock = std::chrono::system_clock;

    // The one table of the process (`caldav_probe_cache`).
    static ProbeCache& process();

    // The finding of an entry younger than the lifetime, or of one whose time lies in the
    // future. None when there is none, and when the lock was left unusable.
    std::optional<ProbeFinding> lookup(const std::string& key, Clock::time_point now);
    // Removes every entry of the lifetime's age or older, then stores the finding when fewer
    // than kMaxProbeEntries entries remain (replacing one of the same key). Skipped when the
    // lock was left unusable.
    void store(const std::string& key, Clock::time_point now, const ProbeFinding& finding);
    std::size_t size();

  private:
    struct Entry {
        Clock::time_point at;
        ProbeFinding finding;
    };
    platform::AreaLock<std::map<std::string, Entry>> entries_;
};

// The cache key of a source: the SHA-256 (64 lower-case hex digits) of its compact JSON form,
// the password included, so that any change of the source makes a new key.
std::string probe_cache_key(const Source& source);

// ---- Seams ----

// Test seams of the transport and the probe; the shipped program sets none.
struct CaldavSeams {
    // The only trusted root instead of the system's.
    std::optional<std::string> ca_file;
    // The name resolver in place of the system's.
    platform::net::Resolver resolver;
    // Sends the connection for host:port elsewhere; the pins, SNI and the certificate check
    // stay as built.
    std::optional<platform::net::HttpConnectTo> connect_to;
    // Sees every request as it goes to the HTTP layer, with its options (the pins among them).
    std::function<void(const platform::net::HttpRequest&, const platform::net::HttpOptions&)>
        observe;
    // The probe's clock and cache in place of the wall clock and ProbeCache::process().
    std::function<ProbeCache::Clock::time_point()> clock;
    ProbeCache* probe_cache = nullptr;
};

// ---- Source check and transport ----

// The one check of a source record: the address parses, the id is a UUID, the name is not
// blank and at most 200 bytes, the address at most 4,000 bytes and https without user info or
// fragment, the kind "caldav" or "ical", the user name at most 500 and the password at most
// 1,000 bytes; a "caldav" address ends its path in "/" and has no query.
Result<void> check_calendar_url(const Source& source);

// Whether two addresses share scheme, host and port (a missing port is the scheme's default).
bool same_origin(const platform::text::Url& a, const platform::text::Url& b);

// One request on behalf of the source. `href` is a reference as a server reported it (resolved
// against the collection address and required to lie inside it), absent for the collection
// itself. `etag` "*" sends If-None-Match: *, any other value If-Match with it unchanged. The
// headers Depth and Content-Type follow the method; Basic authorization only with a user name.
// Answers the body of a 2xx reply (at most kMaxReplyBytes, valid UTF-8) or a sentence.
Result<std::string> send_caldav_request(const Source& source, std::string_view method,
                                        std::optional<std::string_view> href,
                                        std::optional<std::string_view> body,
                                        std::optional<std::string_view> etag,
                                        const CaldavSeams& seams = {});

// ---- Event fetch ----

// One event resource of a calendar-query reply, texts exactly as the server wrote them.
struct CalDavResource {
    std::string href;
    std::string etag;  // quotation marks included
    std::string data;  // the iCalendar text

    bool operator==(const CalDavResource&) const = default;
};

// Reads a multistatus reply into the resources that carry calendar data, in reply order.
Result<std::vector<CalDavResource>> read_multistatus(std::string_view reply);

// The fetch's import: every resource through the iCalendar import, in order, each event tagged
// with the source and its resource. One failed import fails the whole list.
Result<Json> import_caldav_resources(const Source& source, std::vector<CalDavResource> resources,
                                     std::string_view time_zone);

// Every event of the source as event objects tagged with the source and their resource (`id`
// "<source id>:<event id>", `sourceId`, `sourceName`, `readOnly`, `remoteHref`, `etag`): one
// REPORT for a "caldav" source, one GET for an "ical" file. `time_zone` goes to the import.
Result<Json> fetch_caldav_events(const Source& source, std::string_view time_zone,
                                 const CaldavSeams& seams = {});

// ---- Collection probe ----

struct CalendarProbe {
    std::string id;
    std::string name;
    std::string kind;
    std::string username;
    std::optional<bool> writable;
    std::optional<bool> primary;

    bool operator==(const CalendarProbe&) const = default;
};

// {"id", "name", "kind", "username", "writable", "primary"}, null where nothing is known.
Json probe_json(const CalendarProbe& probe);

// Reads a propfind reply: none when it cannot be read; else the writable mark of the last good
// propstat with a privilege set, and primary by its display name ("Kalender" or "Calendar").
std::optional<ProbeFinding> read_probe_reply(std::string_view reply);

// Whether the user may write into the source and whether it is the account's primary calendar.
// Never fails: a request or reading failure gives writable null and primary false, and is not
// cached. Findings are cached for kProbeLifetime under probe_cache_key.
CalendarProbe probe_caldav_calendar(const Source& source, const CaldavSeams& seams = {});

}  // namespace quill::caldav
