/*
 * Fills two command slots: one lambda runs the updater's action, the other passes an already
 * verified value to the installer start and then asks the program to end.
 */
#include "app/updater_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "platform/os/spawn.hpp"
#include "profile/json_member.hpp"

namespace quill::updater_commands {

app::Outcome start_verified_installer(const Json& verified, const StartProgram& start,
                                      const EndProgram& end) {
    const Json* path = find_member(verified, "path");
    // Leaves before anything is started, so the program keeps running.
    if (!path || !path->is_string()) return fail("Update-Datei fehlt.");
    if (!start(std::filesystem::path(path->get_ref<const std::string&>())))
        return fail("Installer konnte nicht gestartet werden.");
    // Reached only after the start reported success; ending first could leave the user with
    // neither program nor installer.
    end(0);
    return verified;
}

void register_updater_commands(app::CommandBodies& bodies, updater::UpdaterSeams seams) {
    // Copies of the lambda share this one const object, which lives as long as the last of them.
    auto shared = std::make_shared<const updater::UpdaterSeams>(std::move(seams));
    bodies.update_request = [shared](std::filesystem::path data_dir,
                                     app::UpdateRequestArgs args) -> app::Outcome {
        return updater::update_action(data_dir, args.operation, args.payload, *shared);
    };
}

void register_update_install(app::CommandBodies& bodies, EndProgram end, StartProgram start) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (!start) start = &platform::os::start_detached;
    bodies.update_install = [start = std::move(start), end = std::move(end)](Json verified) {
        return start_verified_installer(verified, start, end);
    };
}

}  // namespace quill::updater_commands
