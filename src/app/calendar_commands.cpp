/*
 * Connects the two calendar commands to the calendar file, handing results and errors straight
 * back.
 */
#include "app/calendar_commands.hpp"

#include <utility>

#include "calendar/calendar_file.hpp"

namespace quill::calendar_commands {

namespace {

app::Outcome calendar_load(const app::AppState& state, app::NoArguments) {
    return calendar_file::load_calendar(state);
}

app::Outcome calendar_save(const app::AppState& state, app::CalendarSaveArgs args) {
    QUILL_TRY(calendar_file::save_calendar(state, args.events));
    // Reached only after a successful save, since QUILL_TRY returns the error before it; success
    // carries no data.
    return nlohmann::json(nullptr);
}

}  // namespace

void register_calendar_commands(app::CommandBodies& bodies) {
    bodies.calendar_load = &calendar_load;
    bodies.calendar_save = &calendar_save;
}

}  // namespace quill::calendar_commands
