// The Microsoft sign-in through the dispatcher entry against a fake identity platform, with the
// finished account tested against Dovecot (oauth2 passdb asking the fake by introspection) and the
// SMTP sink (XOAUTH2), and the token renewal before mail work.
#include "mail/outlook_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/outlook_commands.hpp"
#include "mail/mail.hpp"
#include "mail/mail_account_rules.hpp"
#include "platform/text/uuid.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/mail_accounts.hpp"
#include "support/dovecot_peer.hpp"
#include "support/fake_microsoft.hpp"
#include "support/smtp_sink.hpp"
#include "support/temp_dir.hpp"
#include "support/test_main_thread.hpp"

namespace quill::outlook_auth {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using app::Dispatcher;
using platform::runtime::Runtime;
using platform::runtime::RuntimeOptions;

constexpr const char* client = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
constexpr const char* mailbox = "max@outlook.com";
// Twelve characters, above the minimum of eight that short_password speaks of.
constexpr const char* app_password = "lang-genug-1";

// The answer for an id that no longer stands for a sign-in, whether that was completed, refused,
// expired, cancelled or replaced by a newer one.
const std::string restart = "Bitte die Microsoft-Anmeldung neu starten.";
const std::string short_password = "Bitte ein App-Passwort mit mindestens 8 Zeichen festlegen.";
const std::string unlock_first = "Bitte zuerst den vorhandenen App-Speicher entsperren.";

// A valid config for a personal account; the input tests spoil one field of it at a time.
json login_config(std::string tenant = "consumers", bool personal = true) {
    return {{"clientId", client},
            {"tenant", tenant},
            {"email", mailbox},
            {"name", "Max Muster"},
            {"personal", personal}};
}

// Leads every lookup to one local port, whatever host and port are asked for, so the code under
// test keeps using Microsoft's host names. The flag is read at each lookup, which lets a test cut
// the connection after the resolver has been handed on; a null pointer means the peer is always
// up.
platform::net::Resolver to_port(std::uint16_t port, std::shared_ptr<std::atomic<bool>> down) {
    auto e = platform::net::endpoint_from_literal("127.0.0.1", port).value();
    return [e, down](const std::string&,
                     std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
        if (down && *down) return fail("down");
        return std::vector<platform::net::Endpoint>{e};
    };
}

// Runs the sign-in commands through a real dispatcher, with the identity service, both clocks and
// the mail resolvers replaced through seams_. Tests move time by changing the offsets instead of
// sleeping. The dispatcher refers to the runtime, the main thread and the registry, which are
// declared before it and so are destroyed after it.
class OutlookSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.emplace(std::move(test::TempDir::create("quill-outlook")).value());
        runtime_ = std::move(Runtime::start(RuntimeOptions{.workers = 2})).value();
        state_ = app::create_app_state(dir_->path());
        ASSERT_TRUE(states_.register_state(state_));
        auto ms = test::FakeMicrosoft::start(fake_options());
        ASSERT_TRUE(ms) << ms.error();
        ms_ = std::move(ms).value();
        seams_.identity_base = ms_->base_url();
        seams_.ca_file = ms_->ca_file();
        // The clock keeps its own reference to the shared counter, so wait() moves the time for
        // code that already holds a copy of this function.
        auto offset = offset_;
        seams_.steady_now = [offset] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
        };
        // Separate from the steady offset: this clock is compared with the expiry of tokens, the
        // other one with poll intervals and the life of the device code. Moving one leaves the
        // other alone.
        auto unix_offset = unix_offset_;
        seams_.unix_now = [unix_offset] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   unix_offset->load();
        };
        // Without mail peers every account test fails at once.
        seams_.mail.imap.resolver =
            [](const std::string&, std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
            return fail("kein Netz");
        };
        make_dispatcher();
    }

    virtual test::FakeMicrosoftOptions fake_options() {
        return {.client_id = client, .username = mailbox};
    }

    // Called again after each change to seams_, so that the commands are registered with the new
    // values. A pending sign-in belongs to state_ and not to the dispatcher, so it outlives the
    // exchange.
    void make_dispatcher() {
        app::CommandBodies bodies;
        outlook_commands::register_outlook_commands(bodies, seams_);
        dispatcher_ = std::make_unique<Dispatcher>(*runtime_, main_, states_, std::move(bodies));
    }

    // Dovecot with an oauth2 passdb asking the fake, and the SMTP sink taking the first tokens.
    void start_mail_peers() {
        auto ca = test::TestCa::shared();
        ASSERT_TRUE(ca);
        // Issued once for the whole program. It carries Microsoft's IMAP name and both SMTP names
        // because the client checks the certificate against the host it means to reach, although
        // the resolver leads it to a local port.
        static const auto cert =
            (**ca).issue({.file_stem = "outlook-signin",
                          .common_name = std::string(mail::microsoft_imap_host),
                          .dns_names = {std::string(mail::microsoft_imap_host),
                                        std::string(mail::microsoft_smtp_host_personal),
                                        std::string(mail::microsoft_smtp_host_work)},
                          .ip_addresses = {}});
        ASSERT_TRUE(cert) << cert.error();
        test::DovecotOptions o;
        o.users = {{mailbox, "nur-fuer-die-ablage"}};
        o.certificate = *cert;
        o.auth_mechanisms = "plain login xoauth2";
        // Dovecot posts the token it is shown to the fake's /introspect and lets the user in only
        // if the answer says active is true. So the fake decides which token is valid at the
        // moment, and a renewed token can shut out the one before it.
        o.extra_files = {{"oauth2.conf.ext",
                          "introspection_mode = post\n"
                          "introspection_url = " +
                              ms_->base_url() +
                              "/introspect\n"
                              "username_attribute = username\n"
                              "active_attribute = active\n"
                              "active_value = true\n"
                              "tls_ca_cert_file = @STATE@/token-ca.pem\n"}};
        // The introspection goes over https, so Dovecot needs the CA in a file of its own to check
        // the fake's certificate.
        auto pem = (**ca).ca_pem();
        ASSERT_TRUE(pem) << pem.error();
        o.extra_files.push_back({"token-ca.pem", *pem});
        o.extra_config = "passdb {\n  driver = oauth2\n  args = @STATE@/oauth2.conf.ext\n}\n";
        auto d = test::DovecotPeer::start(o);
        ASSERT_TRUE(d) << d.error();
        dovecot_ = std::move(d).value();

        test::SmtpSinkOptions s;
        s.users = {{mailbox, "nur-fuer-die-ablage"}};
        s.xoauth2_tokens = {{mailbox, "zugang-1"}};  // the first token the fake issues
        s.implicit_tls_port = 0;
        s.starttls_port = 0;
        s.certificate = *cert;
        auto sink = test::SmtpSink::start(s);
        ASSERT_TRUE(sink) << sink.error();
        sink_ = std::move(sink).value();

        // Only IMAP hangs on imap_down_; that is enough to make the account test fail, and SMTP
        // stays reachable throughout.
        seams_.mail.imap.resolver = to_port(dovecot_->imaps_port(), imap_down_);
        seams_.mail.imap.tls.extra_root_file = dovecot_->ca_file().string();
        seams_.mail.smtp.resolver = to_port(sink_->starttls_port(), nullptr);
        seams_.mail.smtp.tls.extra_root_file = dovecot_->ca_file().string();
        make_dispatcher();
    }

    // Makes a plain call out of the dispatcher's callback: one command in, its single answer out.
    Answer call(std::string_view name, const json& arguments) {
        test::Answers answers(main_, runtime_.get());
        dispatcher_->invoke(name, arguments, answers.callback());
        return answers.only();
    }
    // The value's JSON text, or the rejection behind a marker.
    std::string text_of(const Answer& a) {
        if (a.kind == Answer::Kind::value) return a.value.dump();
        return (a.kind == Answer::Kind::rejection ? "rejected: " : "error: ") + a.text;
    }
    std::string begin() {
        Answer a = call("outlook_begin", {{"config", login_config()}});
        EXPECT_EQ(a.kind, Answer::Kind::value) << text_of(a);
        return a.value.value("loginId", "");
    }
    std::string poll(const std::string& id, std::string password = app_password) {
        return text_of(call("outlook_poll", {{"loginId", id}, {"masterPassword", password}}));
    }
    // Moves the steady clock alone and returns at once. The wall clock stays where it is, so
    // waiting for a poll does not use up the life of a token.
    void wait(int seconds) { *offset_ += seconds; }
    // Polls and renewals both go to a path ending in /token and are counted together; requests for
    // a device code are not.
    std::size_t token_requests() {
        std::size_t n = 0;
        for (const auto& r : ms_->sign_in_requests()) n += r.path.ends_with("/token");
        return n;
    }
    // The store holds a pointer to the unlocked data, and null stands for locked.
    bool store_unlocked() { return static_cast<bool>(*state_.store->lock().value()); }
    fs::path credentials() const { return dir_->path() / "credentials.json"; }

    std::optional<test::TempDir> dir_;
    test::TestMainThread main_;
    app::StateRegistry states_;
    // A placeholder that SetUp replaces with a state in the temporary folder before any command
    // runs.
    AppState state_ = app::create_app_state("/");
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::unique_ptr<test::FakeMicrosoft> ms_;
    std::unique_ptr<test::DovecotPeer> dovecot_;
    std::unique_ptr<test::SmtpSink> sink_;
    OutlookSeams seams_;
    std::shared_ptr<std::atomic<long long>> offset_ = std::make_shared<std::atomic<long long>>(0);
    std::shared_ptr<std::atomic<long long>> unix_offset_ =
        std::make_shared<std::atomic<long long>>(0);
    std::shared_ptr<std::atomic<bool>> imap_down_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(OutlookSignIn, ASignInEndsAsAStoredAccountThatReachesDovecotAndTheSink) {
    ASSERT_NO_FATAL_FAILURE(start_mail_peers());
    Answer started = call("outlook_begin", {{"config", login_config()}});
    ASSERT_EQ(started.kind, Answer::Kind::value) << text_of(started);
    const std::string id = started.value["loginId"];
    // Index 14 is the version digit of a UUID: 8 digits, a dash, 4 digits and another dash come
    // before it. A 4 there marks a random UUID.
    EXPECT_TRUE(platform::text::is_uuid(id) && id.size() == 36 && id[14] == '4') << id;
    EXPECT_EQ(started.value["userCode"], "QX7-1");
    EXPECT_EQ(started.value["verificationUri"], "https://microsoft.com/devicelogin");
    EXPECT_EQ(started.value["interval"], 5);
    EXPECT_EQ(started.value["expiresIn"], 900);
    auto sent = ms_->sign_in_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/consumers/oauth2/v2.0/devicecode");
    // Compared as raw text, so the order of the fields and the form encoding count as well: a
    // space becomes +, a colon %3A and a slash %2F.
    EXPECT_EQ(sent[0].body, std::string("client_id=") + client +
                                "&scope=offline_access+https%3A%2F%2Foutlook.office.com%2FIMAP."
                                "AccessAsUser.All+https%3A%2F%2Foutlook.office.com%2FSMTP.Send");

    // Within the interval nothing leaves the program.
    EXPECT_EQ(poll(id), R"({"interval":5,"status":"pending"})");
    EXPECT_EQ(token_requests(), 0u);
    wait(5);
    EXPECT_EQ(poll(id), R"({"interval":5,"status":"pending"})");
    // Five seconds have passed, so this poll does reach the fake, and since nobody has approved
    // yet the answer looks the same as the one held back before. Only the request count tells the
    // two apart.
    EXPECT_EQ(token_requests(), 1u);
    EXPECT_EQ(ms_->sign_in_requests().back().body,
              std::string("client_id=") + client +
                  "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
                  "&device_code=geraet-1");

    ms_->approve();
    wait(5);
    Answer done = call("outlook_poll", {{"loginId", id}, {"masterPassword", app_password}});
    ASSERT_EQ(done.kind, Answer::Kind::value) << text_of(done) << dovecot_->log();
    EXPECT_EQ(done.value["status"], "completed");
    EXPECT_EQ(done.value["account"]["email"], mailbox);
    // The fake's access tokens begin with "zugang", so this shows that none is handed out with the
    // account.
    EXPECT_EQ(done.value["account"].dump().find("zugang"), std::string::npos);

    // A new profile was made with the app password, holding the tokens; the sign-in is over.
    ASSERT_TRUE(store_unlocked());
    // Read from disk with the app password, which proves both that the file was written and which
    // password encrypts it.
    auto data = envelope::decrypt_store(credentials(), SecretString(app_password));
    ASSERT_TRUE(data) << data.error();
    auto stored = mail::find_account(std::nullopt, *data);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->smtp_host, mail::microsoft_smtp_host_personal);
    ASSERT_TRUE(stored->oauth);
    EXPECT_EQ(stored->oauth->access_token.view(), "zugang-1");
    EXPECT_EQ(stored->oauth->refresh_token.view(), "erneuerung-1");
    EXPECT_EQ(poll(id), "rejected: " + restart);
    // The sink's own record shows that the SMTP half of the account test signed in with the token.
    auto got = sink_->events();
    ASSERT_TRUE(got) << got.error();
    bool xoauth2 = false;
    for (const auto& e : *got)
        xoauth2 = xoauth2 || (e.value("event", "") == "auth" &&
                              e.value("mechanism", "") == "XOAUTH2" && e.value("success", false));
    EXPECT_TRUE(xoauth2);

    // Renewal before mail work: a token with 121 seconds left stays, one with 120 is renewed, and
    // only the new one gets into Dovecot afterwards.
    std::int64_t left =
        stored->oauth->expires_at - std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    *unix_offset_ = left - 121;
    // The offset of left - 121 puts the clock 121 seconds before expiry. With 3600 seconds left
    // that would be a jump of 3479, and the next step uses 3480 to reach 120.
    auto same = refresh_outlook_token(state_, seams_);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->oauth->access_token.view(), "zugang-1");
    // Still the two polls from the sign-in: the first while approval was pending, the second after
    // it. No renewal has been sent.
    EXPECT_EQ(token_requests(), 2u);
    *unix_offset_ = left - 120;
    auto renewed = refresh_outlook_token(state_, seams_);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->oauth->access_token.view(), "zugang-2");
    EXPECT_EQ(renewed->oauth->refresh_token.view(), "erneuerung-2");
    // The renewal sends the refresh token that came with the first access token, and asks for the
    // same scopes as the sign-in did.
    EXPECT_EQ(ms_->sign_in_requests().back().body,
              std::string("client_id=") + client +
                  "&grant_type=refresh_token&refresh_token=erneuerung-1&scope=offline_access+"
                  "https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+https%3A%2F%2F"
                  "outlook.office.com%2FSMTP.Send");
    // The new tokens have to reach the disk as well as the caller. The old refresh token has been
    // replaced, so a file still holding it could not be relied on after a restart.
    auto again = envelope::decrypt_store(credentials(), SecretString(app_password));
    ASSERT_TRUE(again);
    EXPECT_EQ(mail::find_account(std::nullopt, *again)->oauth, renewed->oauth);
    auto session = mail::connect_imap(*renewed, seams_.mail.imap);
    ASSERT_TRUE(session) << session.error() << dovecot_->log();
    EXPECT_TRUE(session->logout());
    EXPECT_FALSE(mail::connect_imap(*stored, seams_.mail.imap));
}

TEST_F(OutlookSignIn, TokensSurviveAFailedAccountTestAndAFailedSave) {
    ASSERT_NO_FATAL_FAILURE(start_mail_peers());
    *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{records::Data{}, SecretString(app_password)});
    std::string id = begin();
    ms_->approve();
    wait(5);
    *imap_down_ = true;
    // This poll gets the tokens and then fails in the account test, because the IMAP lookup is
    // refused. The pending sign-in has to keep them, as the request count after the last poll
    // confirms.
    std::string first = poll(id);
    EXPECT_EQ(first.rfind("rejected: ", 0), 0u) << first;
    EXPECT_EQ(token_requests(), 1u);
    EXPECT_FALSE(fs::exists(credentials()));

    // The test passes now, but the profile cannot be written where folders stand.
    *imap_down_ = false;
    fs::create_directories(credentials());
    fs::create_directories(dir_->path() / "credentials.bak");
    std::string second = poll(id);
    EXPECT_EQ(second.rfind("rejected: ", 0), 0u) << second;
    // When the file cannot be written, the account must not appear in the unlocked data either;
    // otherwise memory would show an account that is lost at the next start.
    EXPECT_TRUE((*state_.store->lock().value())->data.accounts.empty());
    fs::remove(credentials());
    fs::remove(dir_->path() / "credentials.bak");

    // No wait() since the first poll: once the tokens are in hand nothing is asked of Microsoft,
    // so the interval no longer holds a poll back.
    Answer done = call("outlook_poll", {{"loginId", id}, {"masterPassword", app_password}});
    ASSERT_EQ(done.kind, Answer::Kind::value) << text_of(done);
    EXPECT_EQ(done.value["status"], "completed");
    EXPECT_EQ(token_requests(), 1u);  // Microsoft was asked once for the whole sign-in
}

TEST_F(OutlookSignIn, AnUnlockedProfileKeepsItsPasswordAndALockedOneMustBeUnlockedFirst) {
    ASSERT_NO_FATAL_FAILURE(start_mail_peers());
    // A profile on disk that is locked: neither begin nor a poll may write over it.
    records::Data existing;
    // Written straight to disk while the store in memory stays null, which is how a locked profile
    // looks to the commands.
    ASSERT_TRUE(envelope::store_encrypt(credentials(), existing, SecretString("eigenes-pw-9")));
    EXPECT_EQ(text_of(call("outlook_begin", {{"config", login_config()}})),
              "rejected: " + unlock_first);
    EXPECT_TRUE(ms_->sign_in_requests().empty());

    *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{existing, SecretString("eigenes-pw-9")});
    std::string id = begin();
    ms_->approve();
    wait(5);
    *state_.store->lock().value() = nullptr;  // locked again meanwhile
    // The refusal does not end the sign-in. Once the store is unlocked again the same id
    // completes, without another wait.
    EXPECT_EQ(poll(id), "rejected: " + unlock_first);
    *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{existing, SecretString("eigenes-pw-9")});
    // The empty master password is fine while the store is unlocked; its own password is used.
    EXPECT_EQ(call("outlook_poll", {{"loginId", id}, {"masterPassword", ""}}).value["status"],
              "completed");
    // The file still opens with the password it had, so neither the empty one from the last poll
    // nor the app password from the refused one has replaced it.
    EXPECT_TRUE(envelope::decrypt_store(credentials(), SecretString("eigenes-pw-9")));
    EXPECT_EQ(token_requests(), 1u);
}

TEST_F(OutlookSignIn, WaitingAnswersStretchTheIntervalAndOtherErrorsEndTheSignIn) {
    // The waits below run 5, 10, 15 and so on up to 120, which makes 1500 seconds, and another 120
    // follow. A code with the usual 900 seconds would expire on the way.
    ms_->set_code_expires_in(3600);
    std::string id = begin();
    ms_->fail_token_polls("slow_down");
    std::vector<int> intervals;
    int interval = 5;
    for (int i = 0; i < 24; ++i) {
        wait(interval);
        Answer a = call("outlook_poll", {{"loginId", id}, {"masterPassword", app_password}});
        ASSERT_EQ(a.kind, Answer::Kind::value) << text_of(a);
        // Each slow_down adds five seconds, and the next round waits exactly the interval it was
        // told, so every poll of the loop goes out to the fake.
        interval = a.value["interval"];
        intervals.push_back(interval);
    }
    EXPECT_EQ(intervals.front(), 10);
    EXPECT_EQ(intervals[1], 15);
    EXPECT_EQ(intervals.back(), 120);
    // Poll 23 reaches 120 by adding (5 + 23 * 5), and poll 24 would come to 125. Checking the last
    // two shows that the value stops at 120.
    EXPECT_EQ(intervals[intervals.size() - 2], 120);
    // One second short of the stretched interval: no request.
    std::size_t asked = token_requests();
    wait(119);
    EXPECT_EQ(poll(id), R"({"interval":120,"status":"pending"})");
    EXPECT_EQ(token_requests(), asked);

    ms_->fail_token_polls("access_denied");
    // 119 + 1 = 120. The poll that was held back did not start the interval anew, so one more
    // second is enough for a request.
    wait(1);
    EXPECT_EQ(poll(id), "rejected: Die Microsoft-Anmeldung wurde abgelehnt.");
    // Unlike slow_down, a refusal removes the sign-in, so the same id is unknown afterwards.
    EXPECT_EQ(poll(id), "rejected: " + restart);
}

TEST_F(OutlookSignIn, TheCodeExpiresOnTheMonotonicClock) {
    std::string id = begin();
    // One second before the end of the 900 the code is still good, and the poll gets a normal
    // answer.
    wait(899);
    EXPECT_EQ(poll(id), R"({"interval":5,"status":"pending"})");
    // Now 901 seconds have passed. The first poll reports the expiry and drops the sign-in, so the
    // second finds none.
    wait(2);
    EXPECT_EQ(poll(id), "rejected: Der Microsoft-Code ist abgelaufen. Bitte erneut anmelden.");
    EXPECT_EQ(poll(id), "rejected: " + restart);
}

TEST_F(OutlookSignIn, ShortPasswordsBeginAgainAndCancelTouchOnlyTheirOwnSignIn) {
    std::string first = begin();
    // There is one pending sign-in at a time; a second begin takes the place of the first, whose
    // id is then refused.
    std::string second = begin();
    EXPECT_NE(first, second);
    wait(5);
    EXPECT_EQ(poll(first), "rejected: " + restart);
    // The last of these has seven characters but 14 bytes in UTF-8. It is refused, so the minimum
    // of eight counts characters and not bytes.
    for (std::string pw : {"", "1234567", "äöüäöüä"})
        EXPECT_EQ(poll(second, pw), "rejected: " + short_password) << pw;
    EXPECT_EQ(token_requests(), 0u);
    // Eight umlauts are enough. The request leaves at once, without another wait, so the refused
    // passwords have not used up the interval.
    EXPECT_EQ(poll(second, "äöüäöüäö"), R"({"interval":5,"status":"pending"})");
    EXPECT_EQ(token_requests(), 1u);

    // Cancelling an outdated id is answered like a real cancel but leaves the current sign-in
    // alone, as the next poll shows.
    EXPECT_EQ(text_of(call("outlook_cancel", {{"loginId", first}})), R"({"cancelled":true})");
    wait(5);
    EXPECT_EQ(poll(second), R"({"interval":5,"status":"pending"})");
    EXPECT_EQ(text_of(call("outlook_cancel", {{"loginId", second}})), R"({"cancelled":true})");
    EXPECT_EQ(poll(second), "rejected: " + restart);
}

// The sign-in lock is held across the request to Microsoft: a cancel sent while a poll waits for
// the answer is answered only after that poll.
TEST_F(OutlookSignIn, ACancelDuringAPollWaitsForThePollsRequest) {
    std::string id = begin();
    wait(5);
    // Keeps the poll's request open for 1.5 seconds, long enough to send the cancel in the middle
    // of it.
    ms_->delay_token_answers(std::chrono::milliseconds(1500));
    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, std::string> answers;
    std::map<std::string, std::chrono::steady_clock::time_point> answered;
    // Makes a callback that files the answer and its arrival time under a name. The name is copied
    // because the parameter is gone by the time the answer comes. The mutex guards both maps, as
    // the waiting test thread reads them too.
    auto note = [&](std::string name) {
        return [&, name](Answer a) {
            std::lock_guard lock(m);
            answers[name] = text_of(a);
            answered[name] = std::chrono::steady_clock::now();
            cv.notify_all();
        };
    };
    dispatcher_->invoke("outlook_poll", json{{"loginId", id}, {"masterPassword", app_password}},
                        note("poll"));
    // Waits up to two seconds for the poll's request to arrive at the fake. A cancel sent earlier
    // might take the lock before the poll and would then prove nothing.
    for (int i = 0; i < 200 && token_requests() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(token_requests(), 1u);
    // The answers reach the main thread in either order; what counts is that the cancel had to
    // wait for Microsoft's delayed answer to the poll.
    const auto sent = std::chrono::steady_clock::now();
    dispatcher_->invoke("outlook_cancel", json{{"loginId", id}}, note("cancel"));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() == 2; }));
    EXPECT_EQ(answers["poll"], R"({"interval":5,"status":"pending"})");
    EXPECT_EQ(answers["cancel"], R"({"cancelled":true})");
    // A cancel that did not wait would be answered almost at once. Of the 1500 ms delay a little
    // is gone before sent is taken, so 1000 leaves room for a slow machine.
    EXPECT_GE(answered["cancel"] - sent, std::chrono::milliseconds(1000));
    lock.unlock();
    EXPECT_EQ(poll(id), "rejected: " + restart);
}

TEST_F(OutlookSignIn, TheBeginChecksItsInputBeforeAskingMicrosoft) {
    struct Case {
        json config;
        std::string answer;
    };
    // One fault for each config, so that an answer can be traced to a single check. The name of
    // 201 characters is one over the limit; the one of 200 below has to pass.
    json other_app = login_config();
    other_app["clientId"] = "not-a-uuid";
    json bad_tenant = login_config("contoso.com");
    json bad_mail = login_config();
    bad_mail["email"] = "max";
    json long_name = login_config();
    long_name["name"] = std::string(201, 'x');
    json extra = login_config();
    extra["server"] = "x";
    json null_personal = login_config();
    null_personal["personal"] = nullptr;
    const Case cases[] = {
        {other_app, "rejected: Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden."},
        {bad_tenant, "rejected: Bitte eine gültige Microsoft-App-ID und Mandanten-ID verwenden."},
        {bad_mail, "rejected: Bitte die Outlook-E-Mail-Adresse angeben."},
        {long_name, "rejected: Der Absendername ist zu lang."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of(call("outlook_begin", {{"config", c.config}})), c.answer);
    // An unknown key or a null where a boolean belongs makes the config unreadable as an argument.
    // That is an argument error, while values that can be read but are not allowed get a rejection
    // with a sentence for the user.
    for (const json& c : {extra, null_personal})
        EXPECT_EQ(call("outlook_begin", {{"config", c}}).kind, Answer::Kind::argument_error);
    EXPECT_TRUE(ms_->sign_in_requests().empty());

    json name_200 = login_config("organizations", false);
    name_200["name"] = std::string(200, 'x');
    Answer fits = call("outlook_begin", {{"config", name_200}});
    EXPECT_EQ(fits.kind, Answer::Kind::value) << text_of(fits);
    // The tenant from the config becomes the first part of the path.
    EXPECT_EQ(ms_->sign_in_requests().back().path, "/organizations/oauth2/v2.0/devicecode");
}

TEST_F(OutlookSignIn, TheDeviceCodeAnswerIsCheckedAndItsIntervalBounded) {
    // Already at the upper limit for expires_in, since 3601 is refused below.
    json good{{"device_code", "geraet"},
              {"user_code", "ABC"},
              {"verification_uri", "https://www.microsoft.com/link"},
              {"expires_in", 3600},
              {"interval", 5}};
    // Copies good with the given fields replaced. A null value removes the key, so {"interval",
    // nullptr} stands for an answer without an interval and not for one holding null.
    auto with = [&](json change) {
        json b = good;
        for (auto& [k, v] : change.items()) {
            if (v.is_null())
                b.erase(k);
            else
                b[k] = v;
        }
        return b.dump();
    };
    struct Case {
        int status;
        std::string body;
        std::string answer;  // the rejection, or the interval of an accepted answer
    };
    const std::string code = "rejected: Microsoft-Anmeldecode fehlt.";
    const std::string unknown = "rejected: Unbekannte Microsoft-Anmeldeadresse.";
    // The interval is brought into the range 5 to 60: 3 becomes 5, 61 becomes 60, and a missing
    // one or the text "9" counts as 5. The address must use https and name a Microsoft host
    // exactly, so neither "microsoft.com.example" nor an address with user information passes. The
    // size cases append spaces, which leave the JSON valid, so only the length decides.
    const Case cases[] = {
        {200, with({}), "5"},
        {200, with({{"interval", 0}}), "5"},
        {200, with({{"interval", 3}}), "5"},
        {200, with({{"interval", 6}}), "6"},
        {200, with({{"interval", 60}}), "60"},
        {200, with({{"interval", 61}}), "60"},
        {200, with({{"interval", "9"}}), "5"},
        {200, with({{"interval", nullptr}}), "5"},
        {200, with({{"verification_uri", "https://login.microsoftonline.com/device"}}), "5"},
        {200, with({{"expires_in", 3601}}), "rejected: Ungültige Code-Gültigkeit."},
        {200, with({{"expires_in", 0}}), "rejected: Ungültige Code-Gültigkeit."},
        {200, with({{"device_code", ""}}), code},
        {200, with({{"device_code", std::string(64000, 'd')}}), code},
        {200, with({{"user_code", std::string(100, 'u')}}), code},
        {200, with({{"user_code", nullptr}}), code},
        {200, with({{"verification_uri", nullptr}}), "rejected: Microsoft-Anmeldeadresse fehlt."},
        {200, with({{"verification_uri", "microsoft.com/link"}}),
         "rejected: Ungültige Microsoft-Anmeldeadresse."},
        {200, with({{"verification_uri", "http://microsoft.com/link"}}), unknown},
        {200, with({{"verification_uri", "https://microsoft.com.example/link"}}), unknown},
        {200, with({{"verification_uri", "https://max:pw@microsoft.com/link"}}), unknown},
        {400, R"({"error":"invalid_client","error_description":"geheim"})",
         "rejected: Die Microsoft-App-ID ist nicht für diese Anmeldung freigegeben. Bitte "
         "App-Registrierung und öffentliche Clientflows prüfen."},
        {500, "<html>kaputt</html>", "rejected: Microsoft hat eine ungültige Antwort geliefert."},
        // Exactly the limit is read; one byte more is refused.
        {200, with({}) + std::string(256000 - with({}).size(), ' '), "5"},
        {200, with({}) + std::string(256001 - with({}).size(), ' '),
         "rejected: Microsoft-Antwort ist zu groß."},
    };
    for (const auto& c : cases) {
        ms_->override_replies(c.status, c.body);
        Answer a = call("outlook_begin", {{"config", login_config()}});
        // Brings both outcomes into one string, so that a case needs just one expected value: the
        // interval as text, or the marked rejection.
        std::string got = a.kind == Answer::Kind::value ? a.value["interval"].dump() : text_of(a);
        EXPECT_EQ(got, c.answer) << c.body.substr(0, 200);
    }
}

TEST_F(OutlookSignIn, AnUnreachableServiceKeepsThePendingSignIn) {
    std::string id = begin();
    // Nothing is expected to listen on port 1 of the local machine, so the connection fails
    // without a long wait.
    seams_.identity_base = "https://127.0.0.1:1";
    make_dispatcher();
    wait(5);
    const std::string down =
        "rejected: Microsoft ist gerade nicht erreichbar. Bitte erneut versuchen.";
    EXPECT_EQ(poll(id), down);
    // A begin that gets no device code must not push out the sign-in that is already pending; its
    // id works again below.
    EXPECT_EQ(text_of(call("outlook_begin", {{"config", login_config()}})), down);
    seams_.identity_base = ms_->base_url();
    make_dispatcher();
    wait(5);
    EXPECT_EQ(poll(id), R"({"interval":5,"status":"pending"})");
}

TEST_F(OutlookSignIn, AnUnusableSignInLockHasItsOwnSentence) {
    // Marks the lock as failed, so that later attempts to take it report an error. The id "x"
    // belongs to no sign-in, yet the answer is the busy sentence, so the lock is tried before the
    // id is looked at.
    state_.outlook_login->lock().value().fail();
    const std::string busy = "rejected: Microsoft-Anmeldung ist beschäftigt.";
    EXPECT_EQ(text_of(call("outlook_begin", {{"config", login_config()}})), busy);
    EXPECT_EQ(poll("x"), busy);
    EXPECT_EQ(text_of(call("outlook_cancel", {{"loginId", "x"}})), busy);
}

// A stored Microsoft account, its tokens as the store holds them.
class OutlookRefresh : public OutlookSignIn {
  protected:
    // Puts the same account into the encrypted file and the unlocked store, as after a completed
    // sign-in. The expiry is counted from the shifted wall clock; with 120 seconds or fewer left,
    // the next refresh has to ask for a new token.
    void store_account(std::int64_t seconds_left, std::string refresh = "erneuerung-0") {
        records::AccountConfig a;
        a.name = "Max";
        a.email = a.username = mailbox;
        a.imap_host = std::string(mail::microsoft_imap_host);
        a.imap_port = mail::microsoft_imap_port;
        a.smtp_host = std::string(mail::microsoft_smtp_host_work);
        a.smtp_port = mail::microsoft_smtp_port;
        records::Tokens t{client, "organizations", SecretString("zugang-0"), SecretString(refresh),
                          seams_.unix_now() + seconds_left};
        a.oauth = t;
        records::Data d;
        ASSERT_TRUE(mail::upsert_account(d, a));
        ASSERT_TRUE(envelope::store_encrypt(credentials(), d, SecretString(app_password)));
        *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{d, SecretString(app_password)});
    }
    // Reads the file and not the memory, so the tests see what would be left after a restart.
    records::Tokens stored_tokens() {
        auto d = envelope::decrypt_store(credentials(), SecretString(app_password));
        EXPECT_TRUE(d) << d.error();
        return *mail::find_account(std::nullopt, *d)->oauth;
    }
};

TEST_F(OutlookRefresh, AFailedRenewalLeavesTheStoredTokens) {
    // 60 seconds left make a renewal due, and the fake does not know this refresh token.
    store_account(60, "unbekannt");
    auto failed = refresh_outlook_token(state_, seams_);
    EXPECT_EQ(failed.error(),
              "Die Microsoft-Anmeldung ist abgelaufen oder wurde widerrufen. Bitte erneut "
              "verbinden.");
    EXPECT_EQ(stored_tokens().access_token.view(), "zugang-0");
    EXPECT_EQ(ms_->sign_in_requests().back().path, "/organizations/oauth2/v2.0/token");

    // One second more than a day. The answer is otherwise complete, so only the lifetime can be
    // the cause of the refusal, and the old token must stay in the file.
    ms_->override_replies(200, R"({"token_type":"Bearer","expires_in":86401,"access_token":"x"})");
    EXPECT_EQ(refresh_outlook_token(state_, seams_).error(),
              "Ungültige Microsoft-Gültigkeitsdauer.");
    EXPECT_EQ(stored_tokens().access_token.view(), "zugang-0");
}

// Mail requests of one account at the same moment, all with an expiring token: one renewal asks
// Microsoft, the others wait for it and use its token; none of them fails.
TEST_F(OutlookRefresh, RenewalsAtTheSameTimeShareOneToken) {
    store_account(30);
    // A new refresh token with every answer: the one a second request started from is used up.
    ms_->override_replies(200, R"({"token_type":"Bearer","expires_in":3600,)"
                               R"("access_token":"neu","refresh_token":"erneuerung-neu"})");
    // Holds the first renewal open long enough for the other threads to arrive while it is still
    // running.
    ms_->delay_token_answers(std::chrono::milliseconds(300));
    constexpr int kRequests = 4;
    // Filled with an error beforehand, so a slot that is not written shows up as a failure. The
    // size is fixed before the threads start and each writes only its own element, so no lock is
    // needed.
    std::vector<Result<records::AccountConfig>> renewed(kRequests, fail("nicht gelaufen"));
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] { renewed[i] = refresh_outlook_token(state_, seams_); });
    for (auto& thread : threads) thread.join();
    for (const auto& r : renewed) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->oauth->access_token.view(), "neu");
    }
    // The real proof of sharing: the fixed reply would give every thread the token "neu" even if
    // each had asked for itself.
    EXPECT_EQ(ms_->sign_in_requests().size(), 1u);
    EXPECT_EQ(stored_tokens(), *renewed.front()->oauth);
}

TEST_F(OutlookRefresh, AnAnswerWithoutRefreshTokenKeepsTheOldOne) {
    store_account(0);
    // The type is written "bearer" here and "Bearer" in the other replies; both spellings have to
    // be accepted.
    ms_->override_replies(200, R"({"token_type":"bearer","expires_in":3600,"access_token":"neu"})");
    auto renewed = refresh_outlook_token(state_, seams_);
    ASSERT_TRUE(renewed) << renewed.error();
    EXPECT_EQ(renewed->oauth->access_token.view(), "neu");
    EXPECT_EQ(renewed->oauth->refresh_token.view(), "erneuerung-0");
    // Compares the whole record, so the new expiry and the kept refresh token must have been saved
    // together.
    EXPECT_EQ(stored_tokens(), *renewed->oauth);
}

TEST_F(OutlookRefresh, PasswordAccountsAndLockedStoresAreNotRenewed) {
    records::AccountConfig a;
    a.name = "Max";
    a.email = a.username = "max@example.org";
    a.password = SecretString("pw");
    a.imap_host = a.smtp_host = "mail.example.org";
    a.imap_port = 993;
    a.smtp_port = 465;
    records::Data d;
    ASSERT_TRUE(mail::upsert_account(d, a));
    // The store is still locked here, as d has not been placed in it, so there is no account to
    // look at.
    EXPECT_EQ(refresh_outlook_token(state_, seams_).error(),
              "Bitte verbinde oder entsperre dein Mailkonto.");
    *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{d, SecretString(app_password)});
    // An account without oauth comes back unchanged, password included, and Microsoft is not
    // asked.
    auto same = refresh_outlook_token(state_, seams_);
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, a);
    EXPECT_TRUE(ms_->sign_in_requests().empty());
}

}  // namespace
}  // namespace quill::outlook_auth
