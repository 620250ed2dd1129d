// The program's own run routine with the real interface, for the start-up benchmark. Its bundles
// start with a probe (startup_probe.js) that sends "first-script", "first-paint" and
// "first-response"; each is reported as one line on stdout and then handled by the program as
// always (an unknown command, answered as such).
#include <cstdio>
#include <string>
#include <utility>

#include "app/app_config.hpp"
#include "app/app_run.hpp"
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

// Only the probe's first command counts as the first script: a bundle without the probe would
// report a later moment.
bool probe_commands(desk::App&, const std::string& name, const std::string& args_json,
                    desk::Responder) {
    static bool first = true;
    const bool probe = name == "first-script" || name == "first-paint" || name == "first-response";
    if (first || probe) {
        const bool was_first = std::exchange(first, false);
        std::string line = was_first && name != "first-script"
                               ? "REPORT {\"name\":\"no-probe\"}\n"
                               : "REPORT {\"name\":\"" + name + "\",\"value\":" + args_json + "}\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    quill::app::RunParts parts{real_context, probe_commands};
    return quill::app::run(argc, argv, std::move(parts));
}
