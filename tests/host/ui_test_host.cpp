// The UI test host: the program's command side without its window, for the page tests in
// Chromium. It serves the page files the program carries on 127.0.0.1 (a free port) under the
// program's policy, answers POST /__command (with the run's token) through the real dispatcher
// with an AppState on a temporary data folder, and sends the host events over POST /__events.
// The test drives it through POST /__test/* (token too): real Dovecot and SMTP sink peers for
// the mailboxes, the scripted web services and Radicale (host/web_services.hpp) with the seams
// that point the program at them, the save dialog, the two events, a profile file, and a restart
// of the program.
//
//   ui_test_host                    serve; one JSON line on stdout when ready; ends when stdin
//                                   closes or on SIGTERM
//   ui_test_host --print-csp ORIGIN the page's policy for that command channel, then end
//   ui_test_host --network-of PID --cloud-ca FILE
//                                   serve as a second device: in the private network of the
//                                   host PID, whose fake account server (its CA in FILE) it uses
//
// The account rules pin SMTP to 465 and 587, and the account form proposes IMAP on 993, so the
// host puts its mail side into a network namespace of its own (it runs as root, as the tests
// do): the page's listening socket is opened first, in the machine's namespace, where Chromium
// reaches it; every later socket, thread and peer lives in the private one. A keyring of its own
// (gnome-keyring on a private session bus) keeps the background key, as on a desktop.
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "app/account_commands.hpp"
#include "app/ai_commands.hpp"
#include "app/app_config.hpp"
#include "app/app_dispatch.hpp"
#include "app/cloud_commands.hpp"
#include "app/operation_router.hpp"
#include "app/outlook_commands.hpp"
#include "app/ridgenote_commands.hpp"
#include "app/save_attachment_commands.hpp"
#include "app/semantic_commands.hpp"
#include "app/updater_commands.hpp"
#include "assistant/index_worker.hpp"
#include "calendar/calendar_file.hpp"
#include "host/web_services.hpp"
#include "invitations/invitation_actions.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/random.hpp"
#include "platform/desk/embedded.hpp"
#include "profile/account_id.hpp"
#include "profile/envelope.hpp"
#include "profile/record_codec.hpp"
#include "support/fake_cloud.hpp"
#include "support/keyring_peer.hpp"
#include "support/mail_peers.hpp"
#include "support/net.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/test_main_thread.hpp"

namespace {

namespace fs = std::filesystem;
namespace desk = quill::platform::desk;
namespace app = quill::app;
namespace test = quill::test;
using namespace std::chrono_literals;
using nlohmann::json;
using quill::Result;

// The answers the test plans for the next save dialogs; without a plan the dialog chooses the
// proposed name in the save folder, as a user pressing "Save" would.
class SaveDialog {
  public:
    explicit SaveDialog(fs::path folder) : folder_(std::move(folder)) {}

    void plan(const json& answers) {
        std::lock_guard held(mutex_);
        planned_.clear();
        for (const auto& answer : answers) planned_.push_back(answer);
    }

    Result<std::optional<std::string>> ask(const std::string& proposed) {
        std::lock_guard held(mutex_);
        asked_.push_back(proposed);
        if (planned_.empty()) return std::optional<std::string>((folder_ / proposed).string());
        json answer = planned_.front();
        planned_.pop_front();
        if (answer.value("cancel", false)) return std::optional<std::string>();
        if (answer.contains("fail")) return quill::fail(answer["fail"].get<std::string>());
        return std::optional<std::string>(answer.value("location", ""));
    }

    json asked() const {
        std::lock_guard held(mutex_);
        return asked_;
    }
    const fs::path& folder() const { return folder_; }

  private:
    fs::path folder_;
    mutable std::mutex mutex_;
    std::deque<json> planned_;
    std::vector<std::string> asked_;
};

// One run of the program's command side. Members end in reverse order: the runtime first, so
// that no task is left using the dispatcher, the state registry or the main thread.
struct Program {
    test::TestMainThread main;
    app::StateRegistry states;
    std::unique_ptr<app::Dispatcher> dispatcher;
    std::unique_ptr<quill::platform::runtime::Runtime> runtime;
};

// The trusted root of the cloud commands: this host's test CA, or for a second device the CA of
// the host whose account server it uses. Set before the first program starts.
quill::cloud::CloudSeams& host_cloud_seams() {
    static quill::cloud::CloudSeams seams;
    return seams;
}

// The program's command bodies as it registers them, with the seams to the host's peers in
// place of the real services' addresses. A module that takes seams is registered again here.
app::CommandBodies host_command_bodies(test::host::HostPeers& peers) {
    app::CommandBodies bodies = app::default_command_bodies();
    quill::outlook_commands::register_outlook_commands(bodies, peers.outlook_seams());
    // The assistant and the knowledge service answer both as commands and as app_request
    // operations of the router: both ways get the seams; the calendar only as the router's.
    const quill::ai::AiSeams ai_seams = peers.ai_seams();
    const quill::ridgenote::KbSeams kb_seams = peers.kb_seams();
    quill::operation_router::Services services = quill::operation_router::default_services();
    services.assistant = [ai_seams](const app::AppState& state, std::string_view operation,
                                    nlohmann::json payload) {
        return quill::ai_commands::assistant_operation(state, operation, std::move(payload),
                                                       ai_seams);
    };
    services.knowledge_service = quill::ridgenote_commands::knowledge_operations(kb_seams);
    // calendar_remote reaches the host's Radicale under the calendar name.
    services.calendar = [caldav = peers.caldav_seams()](const app::AppState& state,
                                                        std::string_view operation,
                                                        nlohmann::json payload) {
        return quill::calendar_file::calendar_operation(state, operation, std::move(payload),
                                                        caldav);
    };
    // The invitation actions' CalDAV targets are the same calendars; their mail goes as before.
    services.invitations = [caldav = peers.caldav_seams()](const app::AppState& state,
                                                           std::string_view,
                                                           nlohmann::json payload) {
        quill::invitation_actions::InvitationSeams seams;
        seams.caldav = caldav;
        const auto inner = payload.find("payload");
        return quill::invitation_actions::run_invitation_action(
            state, inner != payload.end() ? *inner : nlohmann::json(), seams);
    };
    // The search by meaning, as command and as the router's operation, with its own seams.
    const quill::semantic_search::SemanticSeams semantic_seams = peers.semantic_seams();
    services.semantic_search = [semantic_seams](const app::AppState& state,
                                                std::string_view operation,
                                                nlohmann::json payload) {
        return quill::semantic_commands::semantic_operation(state, operation, std::move(payload),
                                                            semantic_seams);
    };
    quill::operation_router::register_core_commands(bodies, services);
    quill::semantic_commands::register_semantic_commands(bodies, semantic_seams);
    quill::ai_commands::register_ai_commands(bodies, services, ai_seams);
    quill::ridgenote_commands::register_ridgenote_commands(bodies, kb_seams);
    quill::updater_commands::register_updater_commands(bodies, peers.updater_seams());
    quill::updater_commands::register_update_install(bodies, peers.program_end(),
                                                     peers.install_start());
    // The account server is the one the page signs in to, trusted by the seam's root.
    quill::cloud_commands::register_cloud_commands(bodies, host_cloud_seams());
    return bodies;
}

std::shared_ptr<Program> start_program(const fs::path& data_dir, SaveDialog& dialog,
                                       test::host::HostPeers& peers) {
    auto program = std::make_shared<Program>();
    auto runtime = quill::platform::runtime::Runtime::start({});
    if (!runtime.ok()) throw std::runtime_error(runtime.error());
    program->runtime = std::move(runtime).value();
    program->states.register_state(app::create_app_state(data_dir));
    app::CommandBodies bodies = host_command_bodies(peers);
    app::register_save_attachment(
        bodies, [&dialog](const std::string& proposed) { return dialog.ask(proposed); });
    program->dispatcher = std::make_unique<app::Dispatcher>(*program->runtime, program->main,
                                                            program->states, std::move(bodies));
    return program;
}

// Host events for the page, kept in order; a page asks for what came after the last it saw.
class Events {
  public:
    void emit(std::string name) {
        {
            std::lock_guard held(mutex_);
            log_.push_back(std::move(name));
        }
        changed_.notify_all();
    }
    void stop() {
        {
            std::lock_guard held(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    // Without `after` the current position at once (the subscription stands from there); else
    // waits a while for anything newer.
    json wait(std::optional<std::size_t> after) {
        std::unique_lock held(mutex_);
        if (after) {
            changed_.wait_for(held, 15s, [&] { return stopping_ || log_.size() > *after; });
        }
        json events = json::array();
        for (std::size_t i = after.value_or(log_.size()); i < log_.size(); ++i)
            events.push_back(log_[i]);
        return {{"events", events}, {"next", log_.size()}};
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
    bool stopping_ = false;
};

Result<std::string> random_token() {
    std::uint8_t bytes[24];
    QUILL_TRY(quill::platform::crypto::fill_random(bytes));
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (std::uint8_t byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0xf];
    }
    return token;
}

// A profile file as the program writes it, for tests that start behind the unlock gate.
Result<void> write_profile(const fs::path& data_dir, const json& request) {
    quill::records::Data data;
    if (request.contains("account") && !request["account"].is_null()) {
        auto account =
            QUILL_TRY(quill::codec::read_value<quill::records::AccountConfig>(request["account"]));
        data.accounts[quill::app_store::account_id_for_email(account.email)] = account;
        data.account = std::move(account);
    }
    return quill::envelope::store_encrypt(
        data_dir / "credentials.json", data,
        quill::platform::crypto::SecretString(request.at("password").get<std::string>()));
}

json answer_json(const app::Answer& answer) {
    if (answer.kind == app::Answer::Kind::value) return {{"ok", true}, {"value", answer.value}};
    return {{"ok", false}, {"error", answer.text}};
}

void reply(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                         "application/json");
}

class Host {
  public:
    Host(fs::path data_dir, fs::path save_dir, std::string token, test::host::HostPeers& web,
         bool second_device = false)
        : data_dir_(std::move(data_dir)),
          dialog_(std::move(save_dir)),
          token_(std::move(token)),
          web_(web),
          second_device_(second_device) {
        program_ = start_program(data_dir_, dialog_, web_);
    }

    void routes(httplib::Server& server, const std::string& origin) {
        const std::string policy = quill::app_config::content_security_policy(origin);
        server.Get(
            ".*", [this, policy](const httplib::Request& request, httplib::Response& response) {
                auto served =
                    desk::serve_request(quill::app_config::dist_files(), request.path, policy);
                if (!served.ok()) {
                    response.status = 404;
                    return;
                }
                // The document carries the start state as the window's scheme gives it.
                const auto running = program();
                const auto state = running ? running->states.registered() : std::nullopt;
                if (served->content_type == "text/html" && state)
                    served->body = desk::with_start_state(
                        std::move(served->body), quill::account_commands::start_state(*state));
                response.set_header("Cache-Control", "no-store");
                if (!served->content_security_policy.empty())
                    response.set_header("Content-Security-Policy", served->content_security_policy);
                response.set_content(served->body, served->content_type.c_str());
            });
        server.Post("/__command",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        if (!trusted(request, response)) return;
                        reply(response, 200, command(request.body));
                    });
        server.Post("/__events",
                    [this](const httplib::Request& request, httplib::Response& response) {
                        if (!trusted(request, response)) return;
                        json body = json::parse(request.body, nullptr, false);
                        std::optional<std::size_t> after;
                        if (body.is_object() && body.value("after", json()).is_number_unsigned())
                            after = body["after"].get<std::size_t>();
                        reply(response, 200, events_.wait(after));
                    });
        server.Post(R"(/__test/([a-z-]+))", [this](const httplib::Request& request,
                                                   httplib::Response& response) {
            if (!trusted(request, response)) return;
            json body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
            if (!body.is_object()) return reply(response, 400, {{"error", "not a JSON object"}});
            try {
                auto outcome = test_operation(request.matches[1], body);
                if (!outcome.ok()) return reply(response, 500, {{"error", outcome.error()}});
                reply(response, 200, *outcome);
            } catch (const std::exception& failure) {
                reply(response, 400, {{"error", failure.what()}});
            }
        });
    }

    void stop() { events_.stop(); }

    // The program ends before the peers: its sessions may still be talking to them.
    void end_program() {
        std::lock_guard held(program_mutex_);
        program_.reset();
    }

  private:
    bool trusted(const httplib::Request& request, httplib::Response& response) const {
        if (request.get_header_value("x-quill-token") == token_) return true;
        response.status = 403;
        return false;
    }

    std::shared_ptr<Program> program() {
        std::lock_guard held(program_mutex_);
        return program_;
    }

    // One command, answered as the window's bridge answers it.
    json command(const std::string& text) {
        json call = json::parse(text, nullptr, false);
        if (!call.is_object() || !call.value("name", json()).is_string())
            return {{"ok", false}, {"error", "invalid command message: expected a command name"}};
        const std::string name = call["name"].get<std::string>();
        json args = call.value("args", json::object());
        if (!args.is_object())
            return {{"ok", false},
                    {"error", "invalid args for command " + name + ": expected an object"}};
        auto running = program();
        if (!running) return {{"ok", false}, {"error", "the program has ended"}};
        auto answered = std::make_shared<std::promise<app::Answer>>();
        auto answer = answered->get_future();
        running->dispatcher->invoke(
            name, args, [answered](app::Answer a) { answered->set_value(std::move(a)); });
        if (answer.wait_for(300s) != std::future_status::ready)
            return {{"ok", false}, {"error", "command " + name + " did not answer"}};
        return answer_json(answer.get());
    }

    Result<json> test_operation(const std::string& operation, const json& body) {
        if (operation == "mailbox") {
            return peers_.add_mailbox(
                {body.at("email").get<std::string>(), body.at("password").get<std::string>()});
        }
        if (operation == "deliver") return peers_.deliver(body);
        if (operation == "messages") return peers_.messages(body);
        if (operation == "sent") return peers_.sent();
        if (operation == "emit") {
            const std::string name = body.at("name").get<std::string>();
            if (name != "mail-inbox-changed" && name != "mail-window-resumed")
                return quill::fail("the program emits no event " + name);
            events_.emit(name);
            return json(nullptr);
        }
        if (operation == "profile") {
            QUILL_TRY(write_profile(data_dir_, body));
            return json(nullptr);
        }
        if (operation == "restart") {
            // The program ends and starts again on the same data folder: the profile is locked.
            std::lock_guard held(program_mutex_);
            program_.reset();
            program_ = start_program(data_dir_, dialog_, web_);
            return json(nullptr);
        }
        if (operation == "index-pass") {
            // One pass of the index worker's indexing (the knowledge feeders left out), when the
            // test says: the program's loop would run one every 2 seconds.
            auto running = program();
            auto state = running ? running->states.registered() : std::nullopt;
            if (!state) return quill::fail("the program has ended");
            quill::index_worker::run_index_worker_pass(*state, {}, web_.semantic_seams());
            return json(nullptr);
        }
        if (operation == "semantic-requests") return web_.semantic_requests();
        if (operation == "web-services") return web_.describe();
        if (operation == "web-script") {
            QUILL_TRY(web_.script(body.value("answers", json::array())));
            return json(nullptr);
        }
        if (operation == "web-requests") {
            std::optional<std::string> host;
            if (body.value("host", json()).is_string()) host = body["host"].get<std::string>();
            return web_.requests(host);
        }
        if (operation == "web-clear") {
            web_.clear_requests();
            return json(nullptr);
        }
        if (operation == "radicale") return web_.radicale(body);
        if (operation == "radicale-events") return web_.radicale_events(body);
        if (operation == "cloud") return cloud(body);
        if (operation == "cloud-profile") {
            std::lock_guard held(cloud_mutex_);
            if (!cloud_) return quill::fail("the account server has not started");
            return cloud_->profile(body.at("email").get<std::string>());
        }
        if (operation == "update-offer") return web_.update_offer(body);
        if (operation == "update-installs") return web_.installs();
        if (operation == "save-dialog") {
            dialog_.plan(body.value("answers", json::array()));
            return json(nullptr);
        }
        if (operation == "saved") {
            json files = json::array();
            std::vector<fs::path> paths;
            for (const auto& entry : fs::directory_iterator(dialog_.folder()))
                paths.push_back(entry.path());
            std::sort(paths.begin(), paths.end());
            for (const auto& path : paths) {
                auto bytes = QUILL_TRY(test::read_file(path));
                std::span<const std::uint8_t> raw(
                    reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                files.push_back({{"filename", path.filename().string()},
                                 {"base64", quill::platform::crypto::base64_encode(raw)}});
            }
            return json{{"files", files}, {"asked", dialog_.asked()}};
        }
        return quill::fail("no test operation " + operation);
    }

    // The fake account server with its services, started on first use; the accounts given are
    // added. A second device uses the first host's.
    Result<json> cloud(const json& body) {
        if (second_device_) return quill::fail("the account server runs in the first host");
        std::lock_guard held(cloud_mutex_);
        if (!cloud_) {
            test::FakeCloud::Options options;
            options.account_services = true;
            cloud_ = QUILL_TRY(test::FakeCloud::start(options));
        }
        for (const auto& account : body.value("accounts", json::array()))
            cloud_->add_account(account.at("email").get<std::string>(),
                                account.at("password").get<std::string>());
        return json{{"baseUrl", cloud_->base_url()},
                    {"caFile", cloud_->seams().ca_file.value_or("")},
                    {"authenticatorCode", test::FakeCloud::authenticator_code},
                    {"pid", static_cast<long>(::getpid())}};
    }

    fs::path data_dir_;
    SaveDialog dialog_;
    std::string token_;
    Events events_;
    test::MailPeers peers_;
    test::host::HostPeers& web_;
    std::mutex program_mutex_;
    std::shared_ptr<Program> program_;
    bool second_device_ = false;
    std::mutex cloud_mutex_;
    std::unique_ptr<test::FakeCloud> cloud_;
};

// A second device: the network of the first host and the CA of its account server.
struct Joined {
    int process_id = 0;
    std::string cloud_ca;
};

int serve(const std::optional<Joined>& joined) {
    // Asked for by SIGTERM and SIGINT (taken by a thread below) and by the end of stdin.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    httplib::Server server;
    // Long polls and waiting commands each hold a thread.
    server.new_task_queue = [] { return new httplib::ThreadPool(48); };
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "ui_test_host: no port on 127.0.0.1\n";
        return 1;
    }
    auto entered =
        joined ? test::join_private_network(joined->process_id) : test::enter_private_network();
    if (!entered.ok()) {
        std::cerr << "ui_test_host: " << entered.error() << "\n";
        return 1;
    }
    // The mail side trusts the peers' test CA the way OpenSSL lets any program be told so;
    // set before any thread can read the environment.
    auto ca = test::TestCa::shared();
    if (!ca.ok()) {
        std::cerr << "ui_test_host: " << ca.error() << "\n";
        return 1;
    }
    ::setenv("SSL_CERT_FILE", (*ca)->ca_file().c_str(), 1);
    host_cloud_seams().ca_file = joined ? joined->cloud_ca : (*ca)->ca_file().string();
    // A second device also reaches the first host's mail servers, which its CA signed.
    std::optional<test::TempDir> trust;
    if (joined) {
        auto folder = test::TempDir::create("quill-host-trust");
        auto own = (*ca)->ca_pem();
        auto other = test::read_file(joined->cloud_ca);
        if (!folder.ok() || !own.ok() || !other.ok()) {
            std::cerr << "ui_test_host: cannot read the two CAs\n";
            return 1;
        }
        trust.emplace(std::move(folder).value());
        const fs::path bundle = trust->path() / "trusted.pem";
        if (!test::write_file(bundle, *own + "\n" + *other).ok()) {
            std::cerr << "ui_test_host: cannot write the trusted roots\n";
            return 1;
        }
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    }
    // Before the program starts: the background key goes to this keyring, not to whatever
    // session bus the test run has (or none).
    auto keyring = test::KeyringPeer::start();
    if (!keyring.ok()) {
        std::cerr << "ui_test_host: " << keyring.error() << "\n";
        return 1;
    }

    auto data = test::TempDir::create("quill-host-data");
    auto saved = test::TempDir::create("quill-host-saved");
    auto token = random_token();
    if (!data.ok() || !saved.ok() || !token.ok()) {
        std::cerr << "ui_test_host: no temporary folders or token\n";
        return 1;
    }
    std::optional<test::TempDir> data_dir(std::move(data).value());
    std::optional<test::TempDir> save_dir(std::move(saved).value());
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // The web fakes listen in the private network too, where the program's requests go.
    auto web = test::host::HostPeers::start(test::host::HostPeers::program_service_names());
    if (!web.ok()) {
        std::cerr << "ui_test_host: " << web.error() << "\n";
        return 1;
    }
    auto host = std::make_unique<Host>(data_dir->path(), save_dir->path(), *token, **web,
                                       joined.has_value());
    host->routes(server, origin);

    auto stop = [&] {
        host->stop();
        server.stop();
    };
    std::thread signals([&] {
        int received = 0;
        sigwait(&stop_signals, &received);
        stop();
    });
    signals.detach();
    std::thread input([&] {
        char buffer[256];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        stop();
    });
    input.detach();

    std::cout << json{{"origin", origin},
                      {"token", *token},
                      {"dataDir", data_dir->path().string()},
                      {"saveDir", save_dir->path().string()}}
                     .dump()
              << std::endl;
    server.listen_after_bind();
    host->end_program();
    host.reset();
    web->reset();
    // Let go of the bus before it goes away.
    secret_service_disconnect();
    keyring->reset();
    data_dir.reset();
    save_dir.reset();
    trust.reset();
    // Not returning: the two watcher threads above still refer to this frame.
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--print-csp") {
        std::cout << quill::app_config::content_security_policy(argv[2]) << "\n";
        return 0;
    }
    if (argc == 5 && std::string_view(argv[1]) == "--network-of" &&
        std::string_view(argv[3]) == "--cloud-ca") {
        return serve(Joined{std::atoi(argv[2]), argv[4]});
    }
    if (argc != 1) {
        std::cerr
            << "usage: ui_test_host [--print-csp ORIGIN | --network-of PID --cloud-ca FILE]\n";
        return 2;
    }
    return serve(std::nullopt);
}
