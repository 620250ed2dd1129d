// The SMTP client against a scripted server, line by line: implicit TLS and STARTTLS, the exact
// command texts, each authentication exchange, refusals at every step, dropped connections,
// broken replies, and what must never reach the wire (credentials before TLS, bytes injected
// before the TLS upgrade, line breaks in an address).
#include "platform/smtp/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/scripted_server.hpp"
#include "support/smtp_script.hpp"
#include "support/test_ca.hpp"

namespace quill::platform::smtp {
namespace {

using test::CertFiles;
using test::ScriptedServer;
using test::ScriptOptions;
using test::ScriptPeer;

const test::TestCa& certs() {
    static const test::TestCa* ca = test::TestCa::shared().value();
    return *ca;
}

const CertFiles& good_leaf() {
    return certs().server();
}

const CertFiles& self_signed_leaf() {
    static const CertFiles files = certs().self_signed().value();
    return files;
}

ScriptOptions implicit(const CertFiles& files = good_leaf()) {
    ScriptOptions o;
    o.cert_file = files.cert.string();
    o.key_file = files.key.string();
    return o;
}

ScriptOptions upgradable(const CertFiles& files = good_leaf()) {
    ScriptOptions o = implicit(files);
    o.tls = false;
    o.starttls = true;
    return o;
}

ConnectSeams seams_to(std::uint16_t port) {
    ConnectSeams s;
    auto endpoint = net::endpoint_from_literal("127.0.0.1", port).value();
    s.resolver = [endpoint](const std::string&,
                            std::uint16_t) -> Result<std::vector<net::Endpoint>> {
        return std::vector<net::Endpoint>{endpoint};
    };
    s.tls.extra_root_file = certs().ca_file().string();
    s.timeout = std::chrono::milliseconds(3000);
    return s;
}

Transport transport(Security security = Security::implicit_tls) {
    Transport t;
    t.host = "localhost";
    t.port = security == Security::implicit_tls ? 465 : 587;
    t.security = security;
    t.server_name = net::server_name_for("localhost").value();
    t.username = "max@example.org";
    t.secret = crypto::SecretString("geheim");
    t.mechanisms = {Mechanism::plain, Mechanism::login};
    return t;
}

using namespace test::smtp_script;

std::string b64(const std::string& bytes) {
    return base64(bytes);
}

const std::string plain_auth = plain_auth_line("max@example.org", "geheim");

// Greeting, EHLO with PLAIN, the PLAIN exchange.
void logged_in(ScriptPeer& p, std::vector<std::string> extensions = {"AUTH PLAIN LOGIN"}) {
    greet(p);
    ehlo(p, extensions);
    step(p, plain_auth, "235 2.7.0 Authentication successful");
}

bool received_line_starting(const ScriptedServer& server, const std::string& prefix) {
    auto lines = server.received();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

TEST(SmtpSession, ImplicitTlsDeliveryWithExactCommands) {
    ScriptedServer server(implicit());
    std::string sni;
    std::vector<std::string> data;
    server.serve({[&](ScriptPeer& p) {
        sni = p.sni();
        logged_in(p, {"SIZE 35882577", "AUTH PLAIN LOGIN XOAUTH2", "8BITMIME"});
        step(p, "MAIL FROM:<max@example.org>", "250 2.1.0 Ok");
        step(p, "RCPT TO:<erika@example.org>", "250 2.1.5 Ok");
        step(p, "RCPT TO:<jan@example.org>", "251 2.1.5 forwarded");
        step(p, "DATA", "354 End data with <CR><LF>.<CR><LF>");
        data = data_lines(p);
        p.send("250 2.0.0 Ok: queued as 12345\r\n");
        step(p, "QUIT", "221 2.0.0 Bye");
    }});
    auto session = Session::open(transport(), seams_to(server.port()));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->has_extension("8bitmime"));
    auto sent = session->send({"max@example.org", {"erika@example.org", "jan@example.org"}},
                              "Subject: Test\r\n\r\n.versteckt\r\n.\r\nEnde");
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    session->quit();
    server.join();
    EXPECT_EQ(sni, "localhost");
    EXPECT_EQ(data, (std::vector<std::string>{"Subject: Test", "", "..versteckt", "..", "Ende"}));
}

TEST(SmtpSession, StartTlsUpgradesBeforeLoginAndSaysEhloAgain) {
    ScriptedServer server(upgradable());
    bool upgraded = false;
    server.serve({[&](ScriptPeer& p) {
        greet(p);
        ehlo(p, {"PIPELINING", "STARTTLS"});  // no AUTH before TLS, as many servers do
        step(p, "STARTTLS", "220 2.0.0 Ready to start TLS");
        upgraded = p.start_tls();
        ehlo(p, {"AUTH LOGIN"});
        step(p, "AUTH LOGIN", "334 VXNlcm5hbWU6");
        step(p, b64("max@example.org"), "334 UGFzc3dvcmQ6");
        step(p, b64("geheim"), "235 2.7.0 Authentication successful");
        step(p, "NOOP", "250 2.0.0 Ok");
        step(p, "QUIT", "221 Bye");
    }});
    auto session = Session::open(transport(Security::starttls), seams_to(server.port()));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->noop());
    session->quit();
    server.join();
    EXPECT_TRUE(upgraded);
}

TEST(SmtpSession, StartTlsIsRequiredAndNothingSecretGoesOutWithoutIt) {
    struct Case {
        const char* what;
        ScriptedServer::Script script;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"not offered",
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH PLAIN LOGIN"});
             p.read_line();
         },
         sentence::no_starttls},
        {"refused",
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"STARTTLS", "AUTH PLAIN"});
             step(p, "STARTTLS", "454 4.7.0 TLS not available");
             p.read_line();
         },
         sentence::starttls},
        {"bytes injected after the go-ahead",
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"STARTTLS"});
             EXPECT_EQ(p.read_line(), "STARTTLS");
             p.send("220 Go ahead\r\n250-fake\r\n250 AUTH PLAIN\r\n");
             p.read_line();
         },
         sentence::protocol},
        {"self-signed certificate after the upgrade",
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"STARTTLS"});
             step(p, "STARTTLS", "220 Go ahead");
             EXPECT_FALSE(p.start_tls());
         },
         sentence::secure},
    };
    for (auto& c : cases) {
        ScriptedServer server(std::string(c.what).find("self-signed") != std::string::npos
                                  ? upgradable(self_signed_leaf())
                                  : upgradable());
        server.serve({c.script});
        auto session = Session::open(transport(Security::starttls), seams_to(server.port()));
        server.join();
        ASSERT_FALSE(session) << c.what;
        EXPECT_EQ(session.error(), c.expected) << c.what;
        EXPECT_FALSE(received_line_starting(server, "AUTH")) << c.what;
    }
}

TEST(SmtpSession, CertificatesAreCheckedForImplicitTls) {
    const CertFiles other = certs().other_host("other.test").value();
    for (const auto* files : {&self_signed_leaf(), &other}) {
        ScriptedServer server(implicit(*files));
        bool handshake_ok = true;
        server.serve({[&](ScriptPeer& p) {
            handshake_ok = p.tls_ok();
            greet(p);
        }});
        auto session = Session::open(transport(), seams_to(server.port()));
        server.join();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), sentence::secure);
        EXPECT_FALSE(handshake_ok);
        EXPECT_TRUE(server.received().empty());
    }
    // A plain-text server on the implicit-TLS port fails in the handshake as well.
    ScriptOptions plain;
    plain.tls = false;
    ScriptedServer server(plain);
    server.serve({[](ScriptPeer& p) {
        greet(p);
        p.read_line();
    }});
    EXPECT_EQ(Session::open(transport(), seams_to(server.port())).error(), sentence::secure);
    server.join();
}

TEST(SmtpSession, AuthenticationExchanges) {
    struct Case {
        const char* what;
        std::vector<Mechanism> mechanisms;
        ScriptedServer::Script script;
        std::string expected;  // "ok" or the sentence
    };
    const std::string xoauth2 = "AUTH XOAUTH2 " + b64("user=max@example.org\x01"
                                                      "auth=Bearer geheim\x01\x01");
    std::vector<Case> cases = {
        {"PLAIN refused",
         {Mechanism::plain, Mechanism::login},
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH PLAIN LOGIN"});
             step(p, plain_auth, "535 5.7.8 Authentication credentials invalid");
         },
         sentence::auth},
        {"older AUTH= form",
         {Mechanism::plain, Mechanism::login},
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH=LOGIN PLAIN"});
             step(p, plain_auth, "235 ok");
         },
         "ok"},
        {"PLAIN answered with a challenge",
         {Mechanism::plain},
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH PLAIN"});
             step(p, plain_auth, "334 ");
             step(p, "*", "501 5.7.0 cancelled");
         },
         sentence::auth},
        {"LOGIN password refused",
         {Mechanism::plain, Mechanism::login},
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH LOGIN CRAM-MD5"});
             step(p, "AUTH LOGIN", "334 VXNlcm5hbWU6");
             step(p, b64("max@example.org"), "334 UGFzc3dvcmQ6");
             step(p, b64("geheim"), "535 5.7.8 no");
         },
         sentence::auth},
        {"no mechanism of ours",
         {Mechanism::plain, Mechanism::login},
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH CRAM-MD5 GSSAPI"});
             p.read_line();
         },
         sentence::no_mechanism},
        {"no AUTH at all",
         {Mechanism::plain, Mechanism::login},
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {});
             p.read_line();
         },
         sentence::no_mechanism},
        {"XOAUTH2",
         {Mechanism::xoauth2},
         [xoauth2](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH PLAIN LOGIN XOAUTH2"});
             step(p, xoauth2, "235 2.7.0 Accepted");
         },
         "ok"},
        {"XOAUTH2 refused with an error challenge",
         {Mechanism::xoauth2},
         [xoauth2](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH XOAUTH2"});
             step(p, xoauth2, "334 eyJzdGF0dXMiOiI0MDEifQ==");
             step(p, "", "535 5.7.3 Authentication unsuccessful");
         },
         sentence::auth},
        {"a token account never falls back to a password",
         {Mechanism::xoauth2},
         [](ScriptPeer& p) {
             greet(p);
             ehlo(p, {"AUTH PLAIN LOGIN"});
             p.read_line();
         },
         sentence::no_mechanism},
    };
    for (auto& c : cases) {
        ScriptedServer server(implicit());
        server.serve({c.script});
        Transport t = transport();
        t.mechanisms = c.mechanisms;
        auto session = Session::open(t, seams_to(server.port()));
        std::string outcome = session ? "ok" : session.error();
        session = Result<Session>(fail("done"));  // closes the connection
        server.join();
        EXPECT_EQ(outcome, c.expected) << c.what;
    }
}

TEST(SmtpSession, RefusalsAndDropsDuringDelivery) {
    struct Case {
        const char* what;
        ScriptedServer::Script after_login;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"sender refused",
         [](ScriptPeer& p) { step(p, "MAIL FROM:<max@example.org>", "550 5.7.1 no"); },
         sentence::mail},
        {"second recipient refused",
         [](ScriptPeer& p) {
             step(p, "MAIL FROM:<max@example.org>", "250 Ok");
             step(p, "RCPT TO:<a@example.org>", "250 Ok");
             step(p, "RCPT TO:<b@example.org>", "550 5.1.1 unknown");
         },
         sentence::rcpt},
        {"DATA refused",
         [](ScriptPeer& p) {
             step(p, "MAIL FROM:<max@example.org>", "250 Ok");
             step(p, "RCPT TO:<a@example.org>", "250 Ok");
             step(p, "RCPT TO:<b@example.org>", "250 Ok");
             step(p, "DATA", "554 5.5.1 no valid recipients");
         },
         sentence::data},
        {"message refused after the data",
         [](ScriptPeer& p) {
             step(p, "MAIL FROM:<max@example.org>", "250 Ok");
             step(p, "RCPT TO:<a@example.org>", "250 Ok");
             step(p, "RCPT TO:<b@example.org>", "250 Ok");
             step(p, "DATA", "354 go");
             data_lines(p);
             p.send("554 5.6.0 spam\r\n");
         },
         sentence::data},
        {"dropped before the final reply",
         [](ScriptPeer& p) {
             step(p, "MAIL FROM:<max@example.org>", "250 Ok");
             step(p, "RCPT TO:<a@example.org>", "250 Ok");
             step(p, "RCPT TO:<b@example.org>", "250 Ok");
             step(p, "DATA", "354 go");
             data_lines(p);
         },
         sentence::broken},
        {"dropped after MAIL",
         [](ScriptPeer& p) { EXPECT_EQ(p.read_line(), "MAIL FROM:<max@example.org>"); },
         sentence::broken},
        {"service closing",
         [](ScriptPeer& p) { step(p, "MAIL FROM:<max@example.org>", "421 4.3.2 shutting down"); },
         sentence::mail},
    };
    for (auto& c : cases) {
        ScriptedServer server(implicit());
        server.serve({[&](ScriptPeer& p) {
            logged_in(p);
            c.after_login(p);
        }});
        auto session = Session::open(transport(), seams_to(server.port()));
        ASSERT_TRUE(session) << c.what << ": " << session.error();
        auto sent = session->send({"max@example.org", {"a@example.org", "b@example.org"}}, "x");
        session->quit();
        server.join();
        ASSERT_FALSE(sent) << c.what;
        EXPECT_EQ(sent.error(), c.expected) << c.what;
    }
}

TEST(SmtpSession, GreetingsRepliesAndTimeouts) {
    struct Case {
        const char* what;
        ScriptedServer::Script script;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"refused at the greeting", [](ScriptPeer& p) { p.send("554 5.3.2 go away\r\n"); },
         sentence::greeting},
        {"EHLO refused",
         [](ScriptPeer& p) {
             greet(p);
             step(p, "EHLO [127.0.0.1]", "502 5.5.2 not implemented");
         },
         sentence::ehlo},
        {"silent server", [](ScriptPeer& p) { p.read_line(); }, sentence::timeout},
        {"closed at once", [](ScriptPeer&) {}, sentence::broken},
        {"codes that change inside one reply",
         [](ScriptPeer& p) {
             greet(p);
             EXPECT_EQ(p.read_line(), "EHLO [127.0.0.1]");
             p.send("250-smtp.example.org\r\n220 AUTH PLAIN\r\n");
         },
         sentence::protocol},
        {"no reply code", [](ScriptPeer& p) { p.send("hello there\r\n"); }, sentence::protocol},
        {"a line without end", [](ScriptPeer& p) { p.send("220 " + std::string(20000, 'x')); },
         sentence::protocol},
        {"a reply without end",
         [](ScriptPeer& p) {
             std::string flood;
             for (int i = 0; i < 600; ++i) flood += "220-more\r\n";
             p.send(flood);
         },
         sentence::protocol},
    };
    for (auto& c : cases) {
        ScriptedServer server(implicit());
        server.serve({c.script});
        auto seams = seams_to(server.port());
        seams.timeout = std::chrono::milliseconds(700);
        auto session = Session::open(transport(), seams);
        std::string outcome = session ? "ok" : session.error();
        session = Result<Session>(fail("done"));
        server.join();
        EXPECT_EQ(outcome, c.expected) << c.what;
    }
    // Multi-line greetings and bare codes are fine.
    ScriptedServer server(implicit());
    server.serve({[](ScriptPeer& p) {
        p.send("220-smtp.example.org\r\n220-Willkommen\r\n220\r\n");
        ehlo(p, {"AUTH PLAIN"});
        step(p, plain_auth, "235 ok");
        step(p, "NOOP", "502 no");
        step(p, "NOOP", "250");
    }});
    auto session = Session::open(transport(), seams_to(server.port()));
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(session->noop().error(), sentence::noop);
    EXPECT_TRUE(session->noop());
    server.join();
}

TEST(SmtpSession, EnvelopeAddressesAreCheckedBeforeMail) {
    struct Case {
        const char* what;
        std::vector<std::string> extensions;
        Envelope envelope;
        std::string expected_mail;  // empty: nothing may be sent after AUTH
    };
    std::vector<Case> cases = {
        {"line break in a recipient",
         {"AUTH PLAIN"},
         {"max@example.org", {"a@example.org\r\nRCPT TO:<spy@example.org>"}},
         ""},
        {"no recipient", {"AUTH PLAIN"}, {"max@example.org", {}}, ""},
        {"international address without SMTPUTF8",
         {"AUTH PLAIN"},
         {"max@example.org", {"jürgen@example.org"}},
         ""},
        {"international address with SMTPUTF8",
         {"AUTH PLAIN", "SMTPUTF8"},
         {"jürgen@example.org", {"a@example.org"}},
         "MAIL FROM:<jürgen@example.org> SMTPUTF8"},
    };
    for (auto& c : cases) {
        ScriptedServer server(implicit());
        server.serve({[&](ScriptPeer& p) {
            logged_in(p, c.extensions);
            if (c.expected_mail.empty()) {
                step(p, "QUIT", "221 bye");
                return;
            }
            step(p, c.expected_mail, "250 ok");
            step(p, "RCPT TO:<a@example.org>", "250 ok");
            step(p, "DATA", "354 go");
            data_lines(p);
            p.send("250 ok\r\n");
            step(p, "QUIT", "221 bye");
        }});
        auto session = Session::open(transport(), seams_to(server.port()));
        ASSERT_TRUE(session) << session.error();
        auto sent = session->send(c.envelope, "x");
        session->quit();
        server.join();
        EXPECT_EQ(sent ? "ok" : sent.error(), c.expected_mail.empty() ? sentence::address : "ok")
            << c.what;
        if (c.expected_mail.empty()) {
            EXPECT_FALSE(received_line_starting(server, "MAIL")) << c.what;
        }
    }
}

TEST(SmtpSession, UnknownAndUnreachableServers) {
    ConnectSeams unknown = seams_to(1);
    unknown.resolver = [](const std::string&, std::uint16_t) -> Result<std::vector<net::Endpoint>> {
        return fail("unbekannt");
    };
    EXPECT_EQ(Session::open(transport(), unknown).error(), sentence::not_found);
    ConnectSeams nothing = seams_to(1);
    nothing.resolver = [](const std::string&, std::uint16_t) -> Result<std::vector<net::Endpoint>> {
        return std::vector<net::Endpoint>{};
    };
    EXPECT_EQ(Session::open(transport(), nothing).error(), sentence::unreachable);
}

}  // namespace
}  // namespace quill::platform::smtp
