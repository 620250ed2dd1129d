// The command update_request: its job runs the update action on the data folder alone, and after a
// verified "install" the command's task starts the installer and ends the program.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/app_dispatch.hpp"
#include "platform/result.hpp"
#include "updater/updater.hpp"

namespace quill::updater_commands {

using Json = nlohmann::json;

// Starts a program file without arguments and without waiting; false when it cannot be started.
using StartProgram = std::function<bool(const std::filesystem::path&)>;
// Asks the window framework to end the program with this status.
using EndProgram = std::function<void(int status)>;

// The second half of "install", on the command's task after the job verified the installer: the
// file named by the value's `path` is started and the program asked to end with status 0; the
// value goes back unchanged. "Update-Datei fehlt." without a text `path`, "Installer konnte nicht
// gestartet werden." when it cannot be started (the program then keeps running).
app::Outcome start_verified_installer(const Json& verified, const StartProgram& start,
                                      const EndProgram& end);

// Fills the slot of update_request (every operation; "install" stops after the verification until
// the run routine adds the installer start).
void register_updater_commands(app::CommandBodies& bodies, updater::UpdaterSeams seams = {});

// Fills the slot of the installer start. The run routine gives the window's ending.
void register_update_install(app::CommandBodies& bodies, EndProgram end,
                             StartProgram start = StartProgram());

}  // namespace quill::updater_commands
