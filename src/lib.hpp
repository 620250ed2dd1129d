// The run routine of the program.
#pragma once

namespace quill::lib {

// Starts the program and returns its exit status.
int enter_program(int argc, char** argv);

}  // namespace quill::lib
