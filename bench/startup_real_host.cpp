// The program's own run routine with the real interface, for the start-up benchmark. Its script
// bundle starts with a probe that sends one command; that command is reported as one line on
// stdout and then handled by the program as always (an unknown command, answered as such).
#include <cstdio>
#include <string>

#include "app/app_config.hpp"
#include "app/lib.hpp"
#include "platform/desk/embedded.hpp"

namespace quill::bench {
platform::desk::EmbeddedTable probed_dist_files();
}

namespace {

namespace desk = quill::platform::desk;

desk::Context real_context() {
    desk::Context context = quill::app_config::generated_context();
    // A program of its own beside an installed one; the files are the interface's.
    context.identifier = "app.quillmarch.desktop.startupbench";
    context.files = quill::bench::probed_dist_files();
    return context;
}

// Only the probe counts: a bundle without it would report a later moment.
bool first_command(desk::App&, const std::string& name, const std::string&, desk::Responder) {
    static bool reported = false;
    if (!reported) {
        reported = true;
        std::fputs(name == "first-script" ? "REPORT {\"name\":\"first-script\"}\n"
                                          : "REPORT {\"name\":\"no-probe\"}\n",
                   stdout);
        std::fflush(stdout);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    quill::lib::RunParts parts{real_context, first_command};
    return quill::lib::run(argc, argv, std::move(parts));
}
