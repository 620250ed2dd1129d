/*
 * Runs a Python SMTP server as a child process and works with it through files in a temporary
 * state folder. Users and switches go out as JSON files, replaced whole; messages, events and the
 * log are read back from the same folder. start() retries launch(), which picks the ports, writes
 * the users, spawns the child and waits for its "ready" file. stop() ends the child but leaves the
 * folder, so results stay readable until the object is destroyed.
 */
#include "support/smtp_sink.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

#include "support/net.hpp"

namespace quill::test {
namespace {

using namespace std::chrono_literals;

bool valid_reply(const std::string& reply) {
    // The size check comes first and keeps the indexed reads in range. "550 No" has the right
    // shape; "550-No" fails on the hyphen at index 3.
    return reply.size() >= 4 && std::isdigit(static_cast<unsigned char>(reply[0])) &&
           std::isdigit(static_cast<unsigned char>(reply[1])) &&
           std::isdigit(static_cast<unsigned char>(reply[2])) && reply[3] == ' ' &&
           single_line_without(reply, "");
}

const char* step_name(SmtpStep step) {
    switch (step) {
        case SmtpStep::connect:
            return "connect";
        case SmtpStep::ehlo:
            return "ehlo";
        case SmtpStep::starttls:
            return "starttls";
        case SmtpStep::auth:
            return "auth";
        case SmtpStep::mail:
            return "mail";
        case SmtpStep::rcpt:
            return "rcpt";
        case SmtpStep::data:
            return "data";
        case SmtpStep::message:
            return "message";
    }
    return "none";
}

// A value that is no array counts as an empty list. An item that is no string makes get() throw,
// which messages() turns into an error.
std::vector<std::string> strings(const nlohmann::json& value) {
    std::vector<std::string> out;
    if (value.is_array())
        for (const auto& item : value) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

Result<std::unique_ptr<SmtpSink>> SmtpSink::start(SmtpSinkOptions options) {
    auto state = QUILL_TRY(TempDir::create("quill-smtp"));
    std::unique_ptr<SmtpSink> sink(new SmtpSink(std::move(options), std::move(state)));
    // With free ports, another test may take one between choosing and binding it.
    for (int attempt = 1;; ++attempt) {
        // launch() takes the ports from the options again each time, so a port given as 0 is drawn
        // anew, while a fixed one is tried as it is.
        auto launched = sink->launch();
        if (launched.ok()) return sink;
        // The text can be found here because launch() puts the sink's log into its error. Any
        // other failure returns at once, and the third one returns whatever its cause.
        if (attempt == 3 || launched.error().find("Address already in use") == std::string::npos)
            return std::move(launched).take_error();
    }
}

Result<void> SmtpSink::write_users() const {
    // Both objects are there even when empty, so the file has the same two keys with or without
    // tokens. If a name occurs twice, the later entry wins.
    nlohmann::json users = {{"passwords", nlohmann::json::object()},
                            {"xoauth2_tokens", nlohmann::json::object()}};
    for (const auto& user : options_.users) users["passwords"][user.name] = user.password;
    for (const auto& [name, token] : options_.xoauth2_tokens) users["xoauth2_tokens"][name] = token;
    return replace_file(state_ / "users.json", users.dump());
}

Result<void> SmtpSink::add_user(PeerUser user) {
    // Adding to the vector may move its elements, so a reference obtained from user() must not be
    // used after this call.
    options_.users.push_back(std::move(user));
    return write_users();
}

Result<void> SmtpSink::launch() {
    // The sink only borrows the CA: one passed in the options has to outlive the sink.
    ca_ = options_.ca ? options_.ca : QUILL_TRY(TestCa::shared());
    const CertFiles cert = options_.certificate.value_or(ca_->server());
    const auto& dir = state_.path();

    implicit_tls_port_ = options_.implicit_tls_port;
    starttls_port_ = options_.starttls_port;
    // One fixed port is enough to need the private network, even if the other is 0.
    if ((implicit_tls_port_ != 0 || starttls_port_ != 0) && !in_private_network())
        return fail(
            "the SMTP sink on fixed ports needs a network namespace of the test's own: put "
            "QUILL_TEST_PRIVATE_NETWORK(); into the test file, or ask for port 0");
    if (implicit_tls_port_ == 0) implicit_tls_port_ = QUILL_TRY(free_port());
    // The first port is chosen but not bound yet, so free_port() could return it again; the loop
    // draws until the two differ.
    while (starttls_port_ == 0 || starttls_port_ == implicit_tls_port_)
        starttls_port_ = QUILL_TRY(free_port());

    QUILL_TRY(write_users());

    std::error_code error;
    // A retry must not find the "Address already in use" of the attempt before in its own log. On
    // the first attempt there is nothing to remove, which is no error.
    std::filesystem::remove(dir / "sink.log", error);
    ProcessOptions process;
    process.argv = {"/usr/bin/python3",
                    peer_file("smtp/smtp_sink.py").string(),
                    "--state",
                    dir.string(),
                    "--cert",
                    cert.cert.string(),
                    "--key",
                    cert.key.string(),
                    "--tls-port",
                    std::to_string(implicit_tls_port_),
                    "--starttls-port",
                    std::to_string(starttls_port_)};
    if (options_.require_auth) process.argv.push_back("--require-auth");
    // Both streams go to the file that log() reads, so a Python traceback shows up in the start
    // error.
    process.stdout_file = dir / "sink.log";
    process.stderr_file = dir / "sink.log";
    // Debian's interpreter with Debian's aiosmtpd, whatever Python the developer has set up.
    process.env = {{"PYTHONDONTWRITEBYTECODE", "1"},
                   {"PYTHONUNBUFFERED", "1"},
                   {"PYTHONNOUSERSITE", "1"},
                   {"PYTHONPATH", ""},
                   {"PYTHONHOME", ""}};
    process_.emplace(QUILL_TRY(ChildProcess::spawn(process)));

    auto deadline = std::chrono::steady_clock::now() + 15s;
    auto pause = 2ms;
    // The pause doubles up to a limit: 2, 4, 8, 16, then 20 ms. A quick start is noticed early and
    // a slow one is not polled too often.
    while (!std::filesystem::exists(dir / "ready")) {
        // A child that has exited ends the wait at once instead of using up the 15 seconds.
        if (!process_->running() || std::chrono::steady_clock::now() >= deadline) {
            std::string text = "the SMTP sink did not start:\n" + log();
            stop();
            return fail(text);
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return {};
}

SmtpSink::~SmtpSink() {
    // Runs before the members are destroyed, so the child is stopped before state_ removes the
    // folder it writes to.
    stop();
}

void SmtpSink::stop() {
    if (process_) process_->stop(std::chrono::milliseconds(0));
    // With process_ empty, a second call does nothing, as when the destructor follows an explicit
    // stop().
    process_.reset();
}

std::string SmtpSink::log() const {
    auto text = read_file(state_ / "sink.log");
    // A missing log gives an empty string, so launch() can build its error text in any case.
    return text.ok() ? *text : std::string();
}

Result<std::vector<SmtpMessage>> SmtpSink::messages() const {
    std::vector<std::filesystem::path> envelopes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(state_ / "messages", error))
        if (entry.path().extension() == ".json") envelopes.push_back(entry.path());
    // If the folder cannot be opened, the iterator starts at its end and the loop is skipped; the
    // failure shows only in this check.
    if (error) return fail("cannot list the sink's messages: " + error.message());
    // Directory order is unspecified. Paths are compared as text, so arrival order depends on
    // names that sort that way, as 0009.json before 0010.json would.
    std::sort(envelopes.begin(), envelopes.end());
    std::vector<SmtpMessage> out;
    for (const auto& path : envelopes) {
        std::string text = QUILL_TRY(read_file(path));
        SmtpMessage message;
        // at() throws on a missing key and get() on a wrong type; both end in the error below,
        // which names the file.
        try {
            auto record = nlohmann::json::parse(text);
            message.id = record.at("id").get<int>();
            message.port = record.at("port").get<std::uint16_t>();
            message.kind = record.at("kind").get<std::string>();
            // A missing or non-string ehlo becomes an empty string. The auth key must exist, but a
            // null there leaves message.auth unset.
            message.ehlo = record.value("ehlo", nlohmann::json()).is_string()
                               ? record.at("ehlo").get<std::string>()
                               : std::string();
            if (record.at("auth").is_string()) message.auth = record.at("auth").get<std::string>();
            message.mail_from = record.at("mail_from").get<std::string>();
            message.mail_options = strings(record.at("mail_options"));
            message.rcpt_to = strings(record.at("rcpt_to"));
            message.rcpt_options = strings(record.at("rcpt_options"));
        } catch (const std::exception& e) {
            return fail("unreadable envelope " + path.string() + ": " + e.what());
        }
        // The bytes lie beside the envelope under the same stem. They must be there once the .json
        // is visible, since a missing .eml fails the whole call.
        auto data = path;
        data.replace_extension(".eml");
        message.data = QUILL_TRY(read_file(data));
        out.push_back(std::move(message));
    }
    return out;
}

Result<std::vector<SmtpMessage>> SmtpSink::wait_for_messages(
    std::size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looking before checking the clock gives even a zero timeout one try. An error from
        // messages() ends the wait at once, and the result may hold more than `count`.
        auto got = QUILL_TRY(messages());
        if (got.size() >= count) return got;
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("the SMTP sink holds " + std::to_string(got.size()) + " of " +
                        std::to_string(count) + " messages after " +
                        std::to_string(timeout.count()) + " ms");
        std::this_thread::sleep_for(5ms);
    }
}

Result<std::vector<nlohmann::json>> SmtpSink::events() const {
    std::vector<nlohmann::json> out;
    auto path = state_ / "events.jsonl";
    // No file means no events so far, not a failure.
    if (!std::filesystem::exists(path)) return out;
    std::istringstream lines(QUILL_TRY(read_file(path)));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const std::exception& e) {
            // The sink may be writing the last line right now.
            if (lines.peek() == EOF) break;
            // Reached only when more follows the broken line. A half-written last line is left
            // out, and a later call reads it once it is whole.
            return fail(std::string("unreadable sink event: ") + e.what());
        }
    }
    return out;
}

Result<void> SmtpSink::set_reply(const std::string& command, std::string reply) {
    // Checked before switches_ is touched, so a bad reply changes nothing.
    if (!valid_reply(reply)) return fail("an SMTP reply is one line \"NNN text\": " + reply);
    // switches_ holds all settings and is written whole, so replies for different commands add up,
    // while a second one for the same command replaces the first.
    switches_["replies"][command] = std::move(reply);
    return write_switches();
}

Result<void> SmtpSink::refuse_auth(std::string reply) {
    return set_reply("AUTH", std::move(reply));
}

Result<void> SmtpSink::refuse_rcpt(std::string reply, std::vector<std::string> only) {
    // Stored first so that set_reply() writes the list and the reply in one file replacement. An
    // empty list also overwrites the names of an earlier call.
    switches_["refuse_rcpt_only"] = only;
    return set_reply("RCPT", std::move(reply));
}

Result<void> SmtpSink::refuse_mail(std::string reply) {
    return set_reply("MAIL", std::move(reply));
}

Result<void> SmtpSink::refuse_data(std::string reply) {
    return set_reply("DATA", std::move(reply));
}

Result<void> SmtpSink::drop_at(SmtpStep step) {
    // There is one drop step at a time: a second call moves it.
    switches_["drop_at"] = step_name(step);
    return write_switches();
}

Result<void> SmtpSink::clear_switches() {
    // An empty object rather than null, so the file reads "{}". Users added with add_user() stay,
    // as they live in users.json.
    switches_ = nlohmann::json::object();
    return write_switches();
}

Result<void> SmtpSink::write_switches() {
    return replace_file(state_ / "switches.json", switches_.dump());
}

}  // namespace quill::test
