// A source's events in the calendar file: replaced as a whole after every reading of the source.
#include <algorithm>

#include "calendar/calendar_file.hpp"
#include "calendar/calendar_remote.hpp"
#include "profile/json_member.hpp"

namespace quill::calendar_remote {
namespace {

constexpr const char* kLocalChanged =
    "Der lokale Termin wurde während der Übertragung geändert. Beide Fassungen bleiben "
    "erhalten; bitte den Kalender aktualisieren.";

// The event's "id"; a missing member (or a value that is no object) counts as null.
Json id_of(const Json& event) {
    const Json* id = find_member(event, "id");
    return id ? *id : Json();
}

bool belongs_to(const Json& event, std::string_view source_id) {
    const Json* owner = find_member(event, "sourceId");
    return owner && owner->is_string() && owner->get_ref<const std::string&>() == source_id;
}

}  // namespace

Result<void> store_remote_events(const AppState& state, std::string_view source_id, Json events,
                                 const std::optional<Json>& local_copy) {
    if (!events.is_array()) return fail("Ungültiger Kalender.");
    auto written = calendar_file::modify_calendar(state, [&](Json stored) -> Result<Json> {
        auto& list = stored.get_ref<Json::array_t&>();
        if (local_copy) {
            // The local event must be exactly what was sent; an edit made meanwhile wins.
            const Json local_id = id_of(*local_copy);
            auto found = std::find_if(list.begin(), list.end(),
                                      [&](const Json& e) { return id_of(e) == local_id; });
            if (found == list.end() || *found != *local_copy) return fail(kLocalChanged);
            std::erase_if(list, [&](const Json& e) { return id_of(e) == local_id; });
        }
        std::erase_if(list, [&](const Json& e) { return belongs_to(e, source_id); });
        auto& added = events.get_ref<Json::array_t&>();
        list.reserve(list.size() + added.size());
        std::move(added.begin(), added.end(), std::back_inserter(list));
        return stored;
    });
    if (!written) return std::move(written).take_error();
    return {};
}

Result<void> replace_source_events(const AppState& state, std::string_view source_id, Json events) {
    return store_remote_events(state, source_id, std::move(events), std::nullopt);
}

}  // namespace quill::calendar_remote
