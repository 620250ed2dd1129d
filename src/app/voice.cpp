/*
 * Fills the dictate slot with a lambda whose result is the fixed failure sentence.
 */
#include "app/voice.hpp"

namespace quill::voice {

lib::Outcome dictate() {
    return fail(std::string(kNotAvailable));
}

void register_voice_commands(lib::CommandBodies& bodies) {
    bodies.dictate = [](lib::NoArguments) { return dictate(); };
}

}  // namespace quill::voice
