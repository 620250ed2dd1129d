// The run routine of the program: the window framework's application with its plugins, the
// setup hook, the command dispatcher, the tray, a second start and the window's events.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_dispatch.hpp"
#include "app/app_setup.hpp"
#include "app/updater_commands.hpp"
#include "platform/desk/desk.hpp"

namespace quill::app {

// The process's main function: runs the program and gives its exit status.
int enter_program(int argc, char** argv);

// What `run` is built from. The program uses the generated configuration, the dispatcher and its
// own background loops alone; the window tests give their own page, a few commands of their own,
// which are tried before the dispatcher, and may give background loops of their own and put test
// seams into the command bodies (after the run routine has filled them).
struct RunParts {
    std::function<platform::desk::Context()> make_context;
    platform::desk::CommandHandler extra_commands;
    BackgroundLoops loops = background_loops();
    std::function<void(CommandBodies&)> adjust_bodies = {};
};

// Builds and runs the application; returns once the event loop has ended. Start-up failures
// are written to standard error and give status 101.
int run(int argc, char** argv, RunParts parts);

inline constexpr int kFatalStatus = 101;
inline constexpr std::string_view kStartFailed = "Quillmarch konnte nicht gestartet werden.";
inline constexpr std::string_view kResumedEvent = "mail-window-resumed";
inline constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;

// The application as the background work reaches it. The run routine cuts the link before the
// application goes away, so a loop that is still running then reaches nothing.
struct AppLink {
    std::mutex mutex;
    platform::desk::App* app = nullptr;
};

// The installer start's ending: the same request as the tray's "quit", with exit status 0. Once
// the link is cut the event loop has gone, and the process ends at once with status 0.
updater_commands::EndProgram window_ending(std::shared_ptr<AppLink> link);

// The handlers the run routine registers; all run on the main thread.
void on_second_instance(platform::desk::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);
void on_tray_menu_event(platform::desk::App& app, const std::string& item_id);
void on_app_event(const StateRegistry& states, const SetupServices& services,
                  platform::desk::App& app, platform::desk::Window& window,
                  platform::desk::WindowEvent& event);

}  // namespace quill::app
