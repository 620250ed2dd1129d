/*
 * Sets up what a command needs in a temporary folder and sends test commands through it. The
 * constructor makes the folder, then the state over it, the runtime, and last the dispatcher,
 * which is built on the runtime, the main-thread loop and the registry. A call goes through the
 * dispatcher and returns the one answer collected for it. The profile helpers bypass the
 * dispatcher and work on the same folder and state.
 */
#include "support/command_harness.hpp"

#include <stdexcept>

#include "profile/envelope.hpp"

namespace quill::test {

using platform::crypto::SecretString;

records::AccountConfig plain_account(std::string email) {
    records::AccountConfig a;
    a.name = "Anna";
    a.email = std::move(email);
    a.username = "anna";
    a.password = SecretString("mail-geheim");
    a.imap_host = "imap.beispiel.de";
    a.imap_port = 993;
    a.smtp_host = "smtp.beispiel.de";
    a.smtp_port = 465;
    return a;
}

namespace {
TempDir make_dir() {
    auto dir = TempDir::create("quill-commands");
    if (!dir.ok()) throw std::runtime_error(dir.error());
    return std::move(dir).value();
}
}  // namespace

CommandHarness::CommandHarness(app::CommandBodies bodies)
    : dir_(make_dir()), state_(app::create_app_state(dir_.path())) {
    states_.register_state(state_);
    runtime_ = std::move(platform::runtime::Runtime::start({})).value();
    use(std::move(bodies));
}

CommandHarness::~CommandHarness() {
    // The dispatcher was built on *runtime_, so it goes before the runtime. Both are gone before
    // the registry, the loop and the state are destroyed as members.
    dispatcher_.reset();
    runtime_.reset();
}

void CommandHarness::use(app::CommandBodies bodies) {
    // Only the dispatcher is replaced: state_ stays, so whatever the store holds carries over to
    // the new bodies.
    dispatcher_ = std::make_unique<app::Dispatcher>(*runtime_, main_, states_, std::move(bodies));
}

app::Answer CommandHarness::call(std::string_view name, std::string arguments) {
    Answers answers(main_, runtime_.get());
    dispatcher_->invoke(name, std::move(arguments), answers.callback());
    return answers.only();
}

app::Answer CommandHarness::call(std::string_view name, const nlohmann::json& arguments) {
    return call(name, arguments.dump());
}

app::Answer CommandHarness::app(std::string_view operation, nlohmann::json payload) {
    nlohmann::json args = nlohmann::json::object();
    args["operation"] = std::string(operation);
    args["payload"] = std::move(payload);
    return call("app_request", args);
}

Result<void> CommandHarness::write_profile(const records::Data& data, std::string_view password) {
    return envelope::store_encrypt(credentials(), data, SecretString(password));
}

Result<records::Data> CommandHarness::read_profile(std::string_view password) const {
    return envelope::decrypt_store(credentials(), SecretString(password));
}

Result<nlohmann::json> CommandHarness::unlock(std::string_view password) {
    return app_store::unlock_app_store(state_, SecretString(password));
}

std::shared_ptr<const app_store::UnlockedStore> CommandHarness::held() const {
    auto guard = state_.store->lock();
    // A guard that tests false also gives null, so null alone does not prove that the store is
    // merely locked.
    return guard ? **guard : nullptr;
}

void CommandHarness::poison_store() {
    if (auto guard = state_.store->lock()) guard->fail();
}

}  // namespace quill::test
