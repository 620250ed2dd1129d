#include "app/calendar_commands.hpp"

#include <utility>

#include "calendar/core_api_calendar.hpp"

namespace quill::calendar_commands {

namespace {

lib::Outcome calendar_load(const lib::AppState& state, lib::NoArguments) {
    return core_api::load_calendar(state);
}

lib::Outcome calendar_save(const lib::AppState& state, lib::CalendarSaveArgs args) {
    QUILL_TRY(core_api::save_calendar(state, args.events));
    return nlohmann::json(nullptr);
}

}  // namespace

void register_calendar_commands(lib::CommandBodies& bodies) {
    bodies.calendar_load = &calendar_load;
    bodies.calendar_save = &calendar_save;
}

}  // namespace quill::calendar_commands
