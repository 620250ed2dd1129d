// The window test host: the program's own run routine, plugins, setup, tray, window events and
// command dispatcher, with a test page instead of the interface and a few test commands besides
// the program's. The page reports what it saw through the "report" command; each report is one
// line on stdout.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app_config.hpp"
#include "app/app_run.hpp"
#include "app/updater_commands.hpp"

namespace quill::window_test {
platform::desk::EmbeddedTable page_files();
}

namespace {

namespace desk = quill::platform::desk;
using nlohmann::json;

desk::Context test_context() {
    desk::Context context = quill::app_config::generated_context();
    context.identifier = "app.quillmarch.desktop.windowtest";
    // Dialogs carry the product name; this one tells them apart from the main window.
    context.product_name = "Quillmarch Fenstertest";
    context.files = quill::window_test::page_files();
    return context;
}

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool test_commands(desk::App& app, const std::string& name, const std::string& args_json,
                   desk::Responder responder) {
    json args = json::parse(args_json, nullptr, false);
    if (name == "echo") {
        responder.resolve(args);
    } else if (name == "fail") {
        responder.reject("Das ist absichtlich fehlgeschlagen.");
    } else if (name == "later") {
        // Answered from another thread; the layer brings the answer to the main thread.
        std::thread([responder, args] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            responder.resolve(json{{"n", args.value("n", 0)}, {"thread", "worker"}});
        }).detach();
    } else if (name == "drop") {
        // Taken over and never answered: the page must still hear back.
    } else if (name == "emit") {
        app.emit(args.value("name", ""), args.value("payload", json()));
        responder.resolve(nullptr);
    } else if (name == "report") {
        print_line("REPORT " + args.dump());
        responder.resolve(nullptr);
    } else if (name == "plugins") {
        responder.resolve(app.plugin_names());
    } else if (name == "poll") {
        // The smoke test leaves its next actions in a file; the page picks them up.
        std::string actions;
        if (const char* path = std::getenv("QUILL_WINDOW_TEST_CONTROL")) {
            std::ifstream in(path);
            std::getline(in, actions, '\0');
            in.close();
            if (!actions.empty()) std::ofstream(path, std::ios::trunc).close();
        }
        responder.resolve(actions);
    } else if (name == "close_window") {
        if (desk::Window* window = app.window("main")) window->request_close();
        responder.resolve(nullptr);
    } else if (name == "notify") {
        // From another thread, as the background check loop shows its notices.
        std::thread([&app, args] {
            app.notify(args.value("title", ""), args.value("body", ""));
        }).join();
        responder.resolve(nullptr);
    } else if (name == "tray") {
        quill::app::on_tray_menu_event(app, args.value("id", ""));
        responder.resolve(nullptr);
    } else if (name == "save") {
        std::thread([&app, responder, args] {
            auto chosen = app.pick_save_file_blocking(args.value("name", ""));
            if (!chosen.ok()) {
                responder.reject(chosen.error());
            } else if (!*chosen) {
                responder.resolve(nullptr);
            } else {
                std::ofstream(**chosen) << args.value("text", "");
                responder.resolve(**chosen);
            }
        }).detach();
    } else {
        return false;
    }
    return true;
}

// The program's background loops without the IDLE supervisor: the smoke test's program opens no
// mail connections, whatever its profile holds.
quill::app::BackgroundLoops quiet_loops() {
    quill::app::BackgroundLoops loops = quill::app::background_loops();
    loops.supervise_idle_watchers = [](quill::app::AppState, quill::app::AppHandlePtr,
                                       quill::app::WakeSignal) {};
    return loops;
}

// The install test (tests/window/smoke.py) names its update server, the server's CA, the key its
// offers are signed with and the clock to check them by.
std::function<void(quill::app::CommandBodies&)> updater_seams() {
    const char* given = std::getenv("QUILL_WINDOW_TEST_UPDATER");
    if (!given) return {};
    json seams = json::parse(given, nullptr, false);
    if (!seams.is_object()) return {};
    return [seams](quill::app::CommandBodies& bodies) {
        quill::updater::UpdaterSeams s;
        s.manifest.key_text = seams.value("publicKey", "");
        const std::int64_t now = seams.value("now", std::int64_t{0});
        s.manifest.now = [now] { return now; };
        s.ca_file = seams.value("caFile", "");
        quill::updater_commands::register_updater_commands(bodies, s);
    };
}

}  // namespace

int main(int argc, char** argv) {
    // The test commands come first; every other name goes to the program's own dispatcher.
    quill::app::RunParts parts{test_context, test_commands, quiet_loops()};
    parts.adjust_bodies = updater_seams();
    return quill::app::run(argc, argv, std::move(parts));
}
