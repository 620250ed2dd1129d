/*
 * Connects the dictate slot to a function that answers with the failure text kNotAvailable.
 */
#include "app/voice_commands.hpp"

namespace quill::voice_commands {

app::Outcome dictate() {
    return fail(std::string(kNotAvailable));
}

void register_voice_commands(app::CommandBodies& bodies) {
    bodies.dictate = [](app::NoArguments) { return dictate(); };
}

}  // namespace quill::voice_commands
