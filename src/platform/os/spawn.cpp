#include "platform/os/spawn.hpp"

#include <spawn.h>
#include <sys/types.h>

#include <string>

extern char** environ;

namespace quill::platform::os {

bool start_detached(const std::filesystem::path& file) {
    std::string program = file.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn reports a file that cannot be executed as its result, not from the child.
    return ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0;
}

}  // namespace quill::platform::os
