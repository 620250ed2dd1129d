// "save" and "delete": one event written to a CalDAV source under its entity tag, then the whole
// source read again and stored, so that the calendar file only ever holds the server's copy.
#include <algorithm>

#include "calendar/calendar.hpp"
#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/url.hpp"
#include "profile/json_member.hpp"

namespace quill::calendar_remote {
namespace {

constexpr const char* kBadTransfer = "Ungültige Übertragung eines Quillmarch-Termins.";

// The member when it is a string; none otherwise.
const std::string* text_member(const Json& value, std::string_view name) {
    // Points into value, so the caller must keep that Json alive and unchanged while it uses the
    // pointer.
    const Json* member = find_member(value, name);
    return member && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

// An empty string counts as absent here, unlike in text_member. An event with "remoteHref": "" is
// therefore treated as not yet on the server.
bool has_text(const Json& value, std::string_view name) {
    const std::string* text = text_member(value, name);
    return text && !text->empty();
}

// The local event that "localId" names: the first of that id that belongs to no source.
Result<Json> local_event(const AppState& state, const std::string& local_id) {
    const Json calendar = QUILL_TRY(calendar_file::load_calendar(state));
    if (!calendar.is_array()) return fail("Kalender konnte nicht gelesen werden.");
    for (const Json& event : calendar) {
        const std::string* id = text_member(event, "id");
        // An entry with a non-empty sourceId is skipped even when its id matches, so an event that
        // came from a source is never taken for the local original.
        if (id && *id == local_id && !has_text(event, "sourceId")) return event;
    }
    return fail("Der ursprüngliche Termin fehlt. Bitte den Kalender neu öffnen.");
}

// Compact text with keys in byte order; never throws on text that is not UTF-8.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What of an imported event counts when a written event is read back.
void make_comparable(Json& events) {
    // Edits the list in place and drops what may differ between two copies of one event: the
    // sequence number, the two time stamps and the order of the properties. Entries that are not
    // objects, or that have no property array, keep the rest of their content as it is.
    for (Json& event : events) {
        if (!event.is_object()) continue;
        event.erase("sequence");
        auto kept = event.find("icalProperties");
        if (kept == event.end() || !kept->is_array()) continue;
        auto& list = kept->get_ref<Json::array_t&>();
        std::erase_if(list, [](const Json& p) {
            const std::string* name = text_member(p, "name");
            return name && (*name == "LAST-MODIFIED" || *name == "CREATED");
        });
        if (list.size() < 2) continue;
        std::vector<std::pair<std::string, Json>> keyed;
        keyed.reserve(list.size());
        // std::move is only a cast here. The pair's constructor takes the value after compact(p)
        // has returned, so the key is built from the intact property.
        for (Json& p : list) keyed.emplace_back(compact(p), std::move(p));
        // Sorting by the serialised text makes the order independent of the sender: [B, A] and [A,
        // B] both become [A, B] and compare equal.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < list.size(); ++i) list[i] = std::move(keyed[i].second);
    }
}

}  // namespace

// The name depends on nothing but the key, so a repeated create of one event addresses the same
// resource instead of making a second one. The digest also keeps characters of the key that have a
// meaning in a path out of the path. It is appended without a separator: a source path "/cal/"
// gives "/cal/<digest>.ics".
Result<std::string> event_resource_path(const Source& source, std::string_view key) {
    const auto url = platform::text::parse_url(source.url);
    if (!url) return fail("Ungültige Kalenderadresse.");
    return url->path_text() + platform::crypto::sha256_hex(key) + ".ics";
}

// Both texts go through the same import with the same zone, so differences in line folding or
// property order do not count. A failed request or a text that cannot be imported answers false,
// which lets the caller pass the result of its GET in unchecked.
bool same_remote_event(const Result<std::string>& received, std::string_view sent,
                       const Json& payload) {
    if (!received) return false;
    const std::string zone = request_zone(payload);
    auto ours = calendar::import_ics(sent, zone);
    if (!ours) return false;
    auto theirs = calendar::import_ics(*received, zone);
    if (!theirs) return false;
    Json a = std::move(ours).value();
    Json b = std::move(theirs).value();
    make_comparable(a);
    make_comparable(b);
    return a == b;
}

// The order matters: checks come first, then the one change on the server, then the reload, and
// the local store last. A failure before the request leaves both sides as they were; a failure
// after it leaves the local calendar untouched although the server may have changed.
Result<Json> write_remote_event(const AppState& state, const Source& source,
                                std::string_view operation, const Json& payload,
                                const CaldavSeams& seams) {
    if (source.kind != "caldav") return fail("Dieser abonnierte Kalender ist schreibgeschützt.");
    const Json* given = find_member(payload, "event");
    // A missing event becomes a null Json, so the validation below decides on it like on other bad
    // input.
    const Json event = given ? *given : Json();
    QUILL_TRY(calendar::validate_event(event));

    std::optional<Json> moved;
    // A localId means that a local event moves to this source. That fits only a save of an event
    // without a remoteHref. The original is looked up before anything is sent, so a missing one
    // stops the move early.
    if (const std::string* local_id = text_member(payload, "localId")) {
        if (operation != "save" || has_text(event, "remoteHref")) return fail(kBadTransfer);
        moved = QUILL_TRY(local_event(state, *local_id));
    }

    // key points into the local copy event, which lives to the end of the function; it is used
    // again after the reload.
    const std::string* key = text_member(event, "uid");
    if (!key) key = text_member(event, "id");
    if (!key) return fail("Termin-ID fehlt.");

    const bool stored_remotely = has_text(event, "remoteHref");
    const std::string path = stored_remotely ? *text_member(event, "remoteHref")
                                             : QUILL_TRY(event_resource_path(source, *key));
    // "*" marks a create. An event already on the server replaces it with its etag, and without an
    // etag it is refused rather than written blindly.
    std::string precondition = "*";
    if (stored_remotely) {
        if (!has_text(event, "etag"))
            return fail("Die Serverversion fehlt. Bitte zuerst synchronisieren.");
        precondition = *text_member(event, "etag");
    }

    if (operation == "delete") {
        if (!stored_remotely) return fail("Termin ist nicht auf dem Server gespeichert.");
        QUILL_TRY(
            caldav::send_caldav_request(source, "DELETE", path, std::nullopt, precondition, seams));
    } else {
        const std::string body = QUILL_TRY(calendar::export_ics(event, std::nullopt, std::nullopt));
        auto put = caldav::send_caldav_request(source, "PUT", path, body, precondition, seams);
        if (!put) {
            // A create refused because the resource exists may be our own earlier create.
            if (precondition != "*") return std::move(put).take_error();
            // The resource is read back and compared with the body just sent. If they match, the
            // create counts as done; otherwise the error of the PUT is reported, not that of the
            // GET.
            auto there =
                caldav::send_caldav_request(source, "GET", path, std::nullopt, std::nullopt, seams);
            if (!same_remote_event(there, body, payload)) return std::move(put).take_error();
        }
    }

    // The server is changed now; from here on the user must refresh rather than save again.
    auto reloaded = caldav::fetch_caldav_events(source, request_zone(payload), seams);
    if (!reloaded)
        return fail(
            "Der Kalenderanbieter hat die Änderung bestätigt, aber das Nachladen ist "
            "fehlgeschlagen. Bitte zuerst den Kalender aktualisieren; nicht erneut als neuen "
            "Termin anlegen.");
    if (operation == "save") {
        // A save is stored only when the fetched list holds an event whose uid equals the key that
        // named the resource.
        const bool confirmed = std::any_of(reloaded->begin(), reloaded->end(), [&](const Json& e) {
            const std::string* uid = text_member(e, "uid");
            return uid && *uid == *key;
        });
        if (!confirmed)
            return fail(
                "Der Kalenderanbieter hat den Termin noch nicht beim Nachladen bestätigt. Bitte "
                "den Kalender aktualisieren.");
    }
    QUILL_TRY(store_remote_events(state, source.id, std::move(reloaded).value(), moved));
    return Json{{"updated", true}};
}

}  // namespace quill::calendar_remote
