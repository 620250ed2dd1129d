// The remote operations of calendar_remote: the common steps, the source list and the reads of
// sources ("connect", "sync", "sync_all"), "rename" and "disconnect".
#include "calendar/calendar_remote.hpp"

#include <vector>

#include "calendar/calendar.hpp"
#include "platform/text/url.hpp"
#include "platform/text/white_space.hpp"
#include "profile/app_store.hpp"
#include "profile/json_member.hpp"
#include "profile/record_codec.hpp"
#include "profile/store_updates.hpp"

namespace quill::calendar_remote {
namespace {

namespace sentences = app::sentences;

constexpr std::size_t kMaxNameBytes = 200;

Json updated() {
    return Json{{"updated", true}};
}

// U+0000 to U+001F and U+007F to U+009F; the C1 controls are C2 80 .. C2 9F in UTF-8.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// A stored password goes along only to the server and login it was typed for.
bool same_login(const Source& stored, const Source& fresh) {
    const auto a = platform::text::parse_url(stored.url);
    const auto b = platform::text::parse_url(fresh.url);
    return a && b && caldav::same_origin(*a, *b) && stored.username == fresh.username;
}

// ---- Operations ----

struct Call {
    const AppState& state;
    const Json& payload;
    const std::vector<Source>& sources;  // copied out of the profile at the start
    const CaldavSeams& seams;
};

Json list_sources(const Call& c) {
    Json out = Json::array();
    for (const Source& s : c.sources)
        out.push_back(Json{{"id", s.id},
                           {"name", s.name},
                           {"url", s.url},
                           {"kind", s.kind},
                           {"username", s.username}});
    return out;
}

Result<Json> connect_source(const Call& c) {
    const Json* given = find_member(c.payload, "source");
    auto read = codec::read_value<Source>(given ? *given : Json());
    if (!read) return fail("Ungültige Kalenderverbindung.");
    Source source = std::move(read).value();
    if (source.password.empty()) {
        for (const Source& stored : c.sources)
            if (stored.id == source.id) {
                if (same_login(stored, source)) source.password = stored.password;
                break;
            }
    }
    QUILL_TRY(caldav::check_calendar_url(source));
    // A source that cannot be read is never added.
    Json events = QUILL_TRY(caldav::fetch_caldav_events(source, request_zone(c.payload), c.seams));
    const std::string id = source.id;
    QUILL_TRY(store_updates::store_add_calendar_source(c.state, std::move(source)));
    // From here on the source stays stored: the next reading brings its events.
    QUILL_TRY(replace_source_events(c.state, id, std::move(events)));
    return Json{{"connected", true}};
}

Result<Json> sync_source(const Call& c, const Source& source) {
    Json events = QUILL_TRY(caldav::fetch_caldav_events(source, request_zone(c.payload), c.seams));
    QUILL_TRY(replace_source_events(c.state, source.id, std::move(events)));
    return updated();
}

Json sync_all_sources(const Call& c) {
    const std::string zone = request_zone(c.payload);
    Json failures = Json::array();
    for (const Source& source : c.sources) {
        auto events = caldav::fetch_caldav_events(source, zone, c.seams);
        auto stored = events ? replace_source_events(c.state, source.id, std::move(events).value())
                             : Result<void>(std::move(events).take_error());
        if (!stored) failures.push_back(Json{{"name", source.name}, {"error", stored.error()}});
    }
    return Json{{"updated", true}, {"failures", std::move(failures)}};
}

Result<Json> rename_source(const Call& c, const Source& source) {
    const Json* given = find_member(c.payload, "name");
    const std::string name(platform::text::trim_white_space(
        given && given->is_string() ? given->get<std::string>() : ""));
    if (name.empty() || name.size() > kMaxNameBytes || has_control_character(name))
        return fail("Bitte einen Anzeigenamen mit höchstens 200 Zeichen eingeben.");
    // The events keep their old "sourceName" until the source is read again.
    QUILL_TRY(store_updates::store_change_calendar_source(c.state, source.id, name));
    return updated();
}

Result<Json> disconnect_source(const Call& c, const Source& source) {
    QUILL_TRY(store_updates::store_update_calendars(c.state, source.id));
    QUILL_TRY(replace_source_events(c.state, source.id, Json::array()));
    return updated();
}

// The sources of the unlocked profile, copied under a brief hold of the store lock.
Result<std::vector<Source>> copy_sources(const AppState& state) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::calendar_busy));
    if (!*guard) return fail("Bitte zuerst anmelden oder entsperren.");
    return (*guard)->data.calendars;
}

}  // namespace

std::string request_zone(const Json& payload) {
    const Json* zone = find_member(payload, "timezone");
    return zone && zone->is_string() ? zone->get<std::string>()
                                     : std::string(calendar::kDefaultZoneName);
}

Result<Json> run_calendar_remote(const AppState& state, std::string_view operation,
                                 const Json& payload, const CaldavSeams& seams) {
    // One call at a time, with the cloud-account calls too, for the whole run.
    auto held = QUILL_TRY(app::lock_area(*state.sync_lock, sentences::calendar_sync_busy));
    const std::vector<Source> sources = QUILL_TRY(copy_sources(state));
    const Call c{state, payload, sources, seams};

    if (operation == "list") return list_sources(c);
    if (operation == "connect") return connect_source(c);
    if (operation == "sync_all") return sync_all_sources(c);

    // Every other name, known or not, needs a source first.
    const Json* id = find_member(payload, "id");
    if (!id || !id->is_string()) return fail("Kalenderkennung fehlt.");
    const Source* source = nullptr;
    for (const Source& s : sources)
        if (s.id == id->get_ref<const std::string&>()) {
            source = &s;
            break;
        }
    if (!source) return fail("Kalender nicht gefunden.");

    if (operation == "sync") return sync_source(c, *source);
    if (operation == "rename") return rename_source(c, *source);
    if (operation == "disconnect") return disconnect_source(c, *source);
    if (operation == "save" || operation == "delete")
        return write_remote_event(state, *source, operation, payload, seams);
    return fail("Unbekannte Kalenderaktion.");
}

}  // namespace quill::calendar_remote
