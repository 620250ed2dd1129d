/*
 * Merges an event built from an invitation into the stored calendar, either the local file or a
 * CalDAV calendar. Saving and checking share the same merge helpers, so they refuse for the same
 * reasons; checking merely discards the result. The merge finds the stored event by UID and
 * calendar, then adds, replaces or cancels it, or records an override for one occurrence. For the
 * local calendar the whole list is written back, for a remote one only the merged event is sent.
 */
#include "invitations/invitation_save.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "calendar/calendar.hpp"
#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"

namespace quill::invitation_save {

namespace {

// Gives a shared null for a missing key or a non-object; otherwise the reference points into
// `object` and ends with it.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// The iTIP sequence: a non-negative integer, anything else 0.
std::uint64_t sequence_number(const Json& event) {
    // Both integer forms are needed because the JSON library stores signed and unsigned numbers as
    // different types. A float such as 3.0 counts as 0.
    const Json& value = member(event, "sequence");
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

// The calendar an event belongs to: a non-empty "sourceId", otherwise the local calendar.
std::string_view calendar_of(const Json& event) {
    const Json& source = member(event, "sourceId");
    if (source.is_string() && !source.get_ref<const std::string&>().empty())
        return source.get_ref<const std::string&>();
    return "local";
}

// The changed members of one occurrence, taken from the incoming event.
Json occurrence_override(const Json& event) {
    // Members the event lacks are stored as null, so the override has the same six keys each time.
    Json out = Json::object();
    for (const char* name : {"start", "end", "title", "location", "notes", "response"})
        out[name] = member(event, name);
    return out;
}

bool is_local(std::string_view calendar_id) {
    return calendar_id == "local";
}

// The merged list for the local file, checked as a whole.
Result<Json> merged_local(Json events, Json value, bool cancellation) {
    // `events` is this function's own copy, so a failed merge or check leaves the caller's list as
    // it was. The check covers the whole list, and another invalid event in it also stops the
    // save.
    QUILL_TRY(merge_invitation_event(events, std::move(value), cancellation, "local"));
    QUILL_TRY(calendar::validate_calendar_events(events));
    return events;
}

// The merged event for the remote save of a CalDAV calendar, from the stored value.
Result<Json> merged_remote(const Json& stored, Json value, bool cancellation,
                           std::string_view calendar_id) {
    if (!stored.is_array()) return fail("Kalender nicht lesbar.");
    // A copy, not a reference, because `value` is moved away before the UID is needed again.
    const Json uid = member(value, "uid");
    Json copy = stored;
    QUILL_TRY(merge_invitation_event(copy, std::move(value), cancellation, calendar_id));
    // The merge does not report which element it touched, so the event is looked up again by UID
    // and calendar.
    for (Json& event : copy) {
        const Json& source = member(event, "sourceId");
        if (member(event, "uid") == uid && source.is_string() &&
            source.get_ref<const std::string&>() == calendar_id)
            return std::move(event);
    }
    return fail("Termin nicht gefunden.");
}

}  // namespace

// Changes `events` in place. The stored version must not have a higher sequence: with 3 stored, an
// incoming 2 is refused and an incoming 3 accepted.
Result<void> merge_invitation_event(Json& events, Json value, bool cancellation,
                                    std::string_view calendar_id) {
    if (!events.is_array()) return fail("Ungültiger Kalender.");
    if (!value.is_object()) return fail("Ungültiger Termin.");
    const Json& uid = member(value, "uid");
    const Json& recurrence_id = member(value, "recurrenceId");

    Json* stored = nullptr;
    for (Json& event : events) {
        // Only an object can be the stored version; anything else fails the calendar check.
        if (event.is_object() && member(event, "uid") == uid && calendar_of(event) == calendar_id) {
            stored = &event;
            break;
        }
    }

    if (!stored) {
        // A cancellation or a single occurrence has nothing to act on without the stored series,
        // and adding it would create a stray event.
        if (cancellation || recurrence_id.is_string()) return fail(kSeriesMissing);
        // A local event gets no "sourceId", since calendar_of reads its absence as local.
        if (!is_local(calendar_id)) value["sourceId"] = std::string(calendar_id);
        events.push_back(std::move(value));
        return {};
    }

    // An equal number passes, so the same invitation can be saved again.
    if (sequence_number(*stored) > sequence_number(value)) return fail(kNewerStored);

    if (recurrence_id.is_string()) {
        // Indexing creates a null member when there are no overrides yet, which the next line
        // turns into an object.
        Json& overrides = (*stored)["overrides"];
        if (!overrides.is_object()) overrides = Json::object();
        // Under the occurrence's start, null marks it as cancelled and an object holds its changed
        // members. An earlier entry for the same start is replaced, not merged.
        const bool gone = cancellation || member(value, "cancelled") == Json(true);
        overrides[recurrence_id.get<std::string>()] = gone ? Json() : occurrence_override(value);
        return {};
    }
    // A cancelled series stays in the list with a mark instead of being removed.
    if (cancellation) {
        (*stored)["cancelled"] = true;
        (*stored)["sequence"] = member(value, "sequence");
        return {};
    }
    // These members survive from the stored event and win over incoming ones; any other stored
    // member that the new event lacks is lost. The copying must come before the move, which
    // overwrites the stored event.
    for (const char* name : kKeptMembers) {
        auto kept = stored->find(name);
        if (kept != stored->end()) value[name] = *kept;
    }
    *stored = std::move(value);
    return {};
}

Result<void> save_invitation_event(const app::AppState& state, Json value, bool cancellation,
                                   std::string_view calendar_id, const SaveSeams& seams) {
    if (is_local(calendar_id)) {
        // One hold of the profile-files lock from the read to the write.
        auto change = [&](Json stored) -> Result<Json> {
            // This moves `value` out, so the callback can do its work only once.
            return merged_local(std::move(stored), std::move(value), cancellation);
        };
        files::FileSystem& disk = seams.files ? *seams.files : files::system_files();
        QUILL_TRY(calendar_file::modify_calendar(state, change, disk));
        return {};
    }
    const Json stored = QUILL_TRY(calendar_file::load_calendar(state));
    // The full list serves only to find and merge the event; the payload carries that event alone.
    Json event = QUILL_TRY(merged_remote(stored, std::move(value), cancellation, calendar_id));
    Json payload{{"id", std::string(calendar_id)}, {"event", std::move(event)}};
    QUILL_TRY(calendar_remote::run_calendar_remote(state, "save", payload, seams.caldav));
    return {};
}

// A dry run of the save: it reads and merges but writes and sends nothing. The stored calendar can
// change afterwards, so a later save can still fail.
Result<void> check_invitation_event(const app::AppState& state, Json value, bool cancellation,
                                    std::string_view calendar_id) {
    const Json stored = QUILL_TRY(calendar_file::load_calendar(state));
    if (is_local(calendar_id)) {
        if (!stored.is_array()) return fail("Kalender konnte nicht gelesen werden.");
        QUILL_TRY(merged_local(stored, std::move(value), cancellation));
        return {};
    }
    QUILL_TRY(merged_remote(stored, std::move(value), cancellation, calendar_id));
    return {};
}

}  // namespace quill::invitation_save
