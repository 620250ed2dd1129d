/*
 * Keeps the calendar and the choice of default calendar as JSON files in the profile's data
 * directory, and serves the named calendar operations on them. calendar_operation unpacks the
 * payload and hands it to the function for that operation. Reads and writes of both files run
 * under the one profile-files lock, which load_calendar, save_calendar, modify_calendar and
 * update_calendar_preferences take themselves. A calendar is written only after
 * validate_calendar_events has accepted the whole list, so a rejected change leaves the stored
 * file as it was.
 */
#include "calendar/calendar_file.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "calendar/calendar.hpp"
#include "calendar/calendar_remote.hpp"
#include "profile/app_store.hpp"
#include "profile/files.hpp"

namespace quill::calendar_file {

namespace fs = std::filesystem;

namespace {

// A missing key and a value that is no object both give the shared null, so callers need no
// separate check. Otherwise the reference points into the object and is valid only as long as that
// object is.
const Json& member(const Json& object, const char* key) {
    static const Json null_value;
    if (!object.is_object()) return null_value;
    auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// The JSON parser stores non-negative integers as unsigned; the second branch covers values built
// in code from signed integers. Negative numbers, fractions and other types give none.
std::optional<std::uint64_t> sequence_of(const Json& event) {
    const Json& value = member(event, "sequence");
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Compact text with the members of every object in byte order of their keys (the order in which
// the value tree keeps them). Text that is not UTF-8 cannot be written as JSON.
std::optional<std::string> compact_json(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// The backup counts too, so a calendar whose main file is gone is read from the backup and not
// mistaken for one that was never saved.
bool file_or_backup_exists(const fs::path& path, files::FileSystem& disk = files::system_files()) {
    return disk.exists(path) || disk.exists(files::sibling(path, "bak"));
}

// The stored text parsed as one JSON value; none when it is no JSON.
std::optional<Json> parse_json(const std::string& text) {
    // The last argument turns exceptions off; a syntax error then comes back as a discarded value.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Copies just the two members that check_default_calendar reads, so nothing else from the profile
// data leaves this function.
Json sources_as_json(const records::Data& data) {
    Json sources = Json::array();
    for (const auto& source : data.calendars)
        sources.push_back(Json{{"id", source.id}, {"kind", source.kind}});
    return sources;
}

}  // namespace

// The caller must already hold the profile-files lock. With neither file nor backup the answer is
// an empty calendar. The value may be any JSON type, so a caller that needs an array has to check
// for it.
Result<Json> read_calendar_locked(const AppState& state, std::string_view not_json,
                                  files::FileSystem& disk) {
    const fs::path path = calendar_path(state);
    if (!file_or_backup_exists(path, disk)) return Json::array();
    auto bytes = QUILL_TRY(files::read_file_or_backup(path, disk));
    // Broken text is not retried from the backup: the backup is older than what was saved last.
    auto value = parse_json(bytes);
    if (!value) return fail(std::string(not_json));
    return std::move(*value);
}

fs::path calendar_path(const AppState& state) {
    return state.data_dir / "calendar.json";
}

fs::path calendar_preferences_path(const AppState& state) {
    return state.data_dir / "calendar-preferences.json";
}

Result<Json> load_calendar(const AppState& state) {
    auto held = QUILL_TRY(app::lock_area(*state.profile_files_lock, app::sentences::calendar_busy));
    return read_calendar_locked(state);
}

// Replaces the whole stored list without looking at it; a change that depends on the stored events
// belongs in modify_calendar.
Result<void> save_calendar(const AppState& state, const Json& events) {
    // The check needs no lock; only the write runs under it.
    QUILL_TRY(calendar::validate_calendar_events(events));
    auto held = QUILL_TRY(app::lock_area(*state.profile_files_lock, app::sentences::calendar_busy));
    auto text = compact_json(events);
    if (!text) return fail("Speichern fehlgeschlagen.");
    return files::write_file_atomic(calendar_path(state), *text);
}

// Reading, changing, checking and writing happen under one hold of the lock, so no other holder
// can write in between and have its events overwritten. The callback runs with the lock held; if
// it fails, or its result is not valid, nothing is written.
Result<Json> modify_calendar(const AppState& state, const std::function<Result<Json>(Json)>& change,
                             files::FileSystem& disk) {
    auto held = QUILL_TRY(app::lock_area(*state.profile_files_lock, app::sentences::calendar_busy));
    auto stored = QUILL_TRY(read_calendar_locked(state, calendar_unreadable, disk));
    // Valid JSON that is no array is treated like broken text, so the callback can rely on getting
    // an array.
    if (!stored.is_array()) return fail(std::string(calendar_unreadable));
    auto changed = QUILL_TRY(change(std::move(stored)));
    QUILL_TRY(calendar::validate_calendar_events(changed));
    auto text = compact_json(changed);
    if (!text) return fail("Kalender konnte nicht gespeichert werden.");
    QUILL_TRY(files::write_file_atomic(calendar_path(state), *text, disk));
    return changed;
}

// Imported events with a new id are appended; one with a known id replaces the stored event unless
// the stored sequence is higher. With 2 stored, an incoming 1 is skipped and an incoming 2
// replaces it.
Json merge_imported_events(Json stored, const Json& imported) {
    // First position of each string id; other ids (null, numbers, ...) are looked up one by one,
    // since JSON equality of those is not plain text equality.
    std::unordered_map<std::string, std::size_t> by_text_id;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const Json& id = member(stored[i], "id");
        // try_emplace leaves an existing entry alone, so of several stored events with one id the
        // first is the one found.
        if (id.is_string()) by_text_id.try_emplace(id.get<std::string>(), i);
    }
    auto find = [&](const Json& id) -> std::optional<std::size_t> {
        if (id.is_string()) {
            auto it = by_text_id.find(id.get_ref<const std::string&>());
            if (it == by_text_id.end()) return std::nullopt;
            return it->second;
        }
        for (std::size_t i = 0; i < stored.size(); ++i)
            if (member(stored[i], "id") == id) return i;
        return std::nullopt;
    };
    for (const Json& event : imported) {
        const Json& id = member(event, "id");
        auto at = find(id);
        if (!at) {
            // The size before push_back is the index the event is about to get. Recording it lets
            // a later imported event with the same id meet this one instead of being appended as a
            // duplicate.
            if (id.is_string()) by_text_id.emplace(id.get<std::string>(), stored.size());
            stored.push_back(event);
            continue;
        }
        // A missing incoming sequence counts as 0, so it loses to a stored 1 but replaces a stored
        // 0. A stored event without a sequence is replaced whatever comes in.
        std::uint64_t incoming = sequence_of(event).value_or(0);
        auto kept = sequence_of(stored[*at]);
        if (kept && *kept > incoming) continue;
        // Replacing in place keeps every position, and the id is the same, so by_text_id needs no
        // update.
        stored[*at] = event;
    }
    return stored;
}

// The merged list is validated as a whole: one imported event that fails the check keeps the
// entire import from being written.
Result<Json> merge_calendar_save(const AppState& state, const Json& imported) {
    if (!imported.is_array()) return fail("Ungültiger Kalender.");
    return modify_calendar(state, [&](Json stored) -> Result<Json> {
        return merge_imported_events(std::move(stored), imported);
    });
}

// One operation for both directions: a payload without the member id reads the stored choice, one
// with it sets a new choice.
Result<Json> update_calendar_preferences(const AppState& state, const Json& payload) {
    auto held = QUILL_TRY(
        app::lock_area(*state.profile_files_lock, app::sentences::calendar_settings_busy));
    const fs::path path = calendar_preferences_path(state);

    // The test is for presence, not for a value: an id of null goes on to the setting path and
    // fails there as no string.
    if (!payload.is_object() || !payload.contains("id")) {
        if (!file_or_backup_exists(path)) return Json{{"id", nullptr}};
        auto bytes = QUILL_TRY(files::read_file_or_backup(path));
        auto value = parse_json(bytes);
        if (!value) return fail("Standardkalender konnte nicht geladen werden.");
        return std::move(*value);
    }

    const Json& id = payload.at("id");
    if (!id.is_string()) return fail("Ungültiger Standardkalender.");
    // Lock order: the profile files first, then the store; the store is released first.
    auto store = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
    // An empty store has no calendar sources to check against, so a choice can be set only while
    // the profile is open; reading it above works without one.
    if (!*store) return fail("Bitte zuerst anmelden oder entsperren.");
    // The answer holds nothing but the id, so other members of the payload never reach the file.
    auto chosen = QUILL_TRY(calendar::check_default_calendar(id, sources_as_json((*store)->data)));
    auto text = compact_json(chosen);
    if (!text) return fail("Ungültiger Standardkalender.");
    QUILL_TRY(files::write_file_atomic(path, *text));
    return chosen;
}

Result<Json> calendar_operation(const AppState& state, std::string_view operation, Json payload,
                                const caldav::CaldavSeams& seams) {
    // A member that is missing (or a payload that is no object) counts as null.
    auto text_member = [&](const char* name) -> Result<std::string> {
        // The failure sentence ends with the member's name, such as "Ungültiges Feld: from".
        const Json& value = member(payload, name);
        if (!value.is_string()) return fail(std::string("Ungültiges Feld: ") + name);
        return value.get<std::string>();
    };
    if (operation == "calendar_load") return load_calendar(state);
    if (operation == "calendar_save") {
        // Missing events arrive as null, which the validation rejects, so such a request cannot
        // empty the calendar.
        QUILL_TRY(save_calendar(state, member(payload, "events")));
        return Json(nullptr);
    }
    if (operation == "calendar_import") {
        auto text = QUILL_TRY(text_member("text"));
        const Json& zone = member(payload, "timezone");
        const std::string zone_name =
            zone.is_string() ? zone.get<std::string>() : calendar::kDefaultZoneName;
        // The text is parsed before any lock is taken; a faulty import ends here with the stored
        // calendar untouched.
        auto events = QUILL_TRY(calendar::import_ics(text, zone_name));
        return merge_calendar_save(state, events);
    }
    if (operation == "calendar_occurrences") {
        // The file is read first: its sentence wins over a faulty range.
        auto calendar = QUILL_TRY(load_calendar(state));
        auto from = QUILL_TRY(text_member("from"));
        auto to = QUILL_TRY(text_member("to"));
        // load_calendar has given its lock back by now, so a long expansion does not hold up other
        // calendar work.
        return calendar::expand_occurrences(calendar, from, to);
    }
    if (operation == "calendar_preferences") return update_calendar_preferences(state, payload);
    if (operation == "calendar_remote") {
        auto inner = QUILL_TRY(text_member("operation"));
        return calendar_remote::run_calendar_remote(state, inner, member(payload, "payload"),
                                                    seams);
    }
    return fail(std::string(app::sentences::not_yet_available));
}

}  // namespace quill::calendar_file
