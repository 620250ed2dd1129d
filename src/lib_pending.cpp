// Stand-ins for functions that modules of later steps define. Each one goes when its module
// lands (the linker then reports the second definition); until then the feature answers that it
// is not available yet.
#include "lib_state.hpp"

namespace quill::app_store {

// No unlocked profile can exist before the encrypted store lands, so this is never reached.
bool holds_request_account(const UnlockedStore&, std::string_view) {
    return false;
}

Result<nlohmann::json> unlock_app_store(lib::AppState, platform::crypto::SecretString password) {
    password.wipe();
    return fail(std::string(lib::sentences::not_yet_available));
}

}  // namespace quill::app_store
