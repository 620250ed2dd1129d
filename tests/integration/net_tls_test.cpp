// The TLS stream layer on its own: server names, the STARTTLS upgrade of a plain connection (for
// SMTP), the system roots through OpenSSL's SSL_CERT_FILE, and writes to a vanished peer.
#include "platform/net/tls.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/net/tcp.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"

namespace quill::platform::net {
namespace {

// The initializer of a function-local static runs once even when several threads come first, so
// every caller gets the same CA. Without one no test here could go on, hence the abort after the
// error is reported.
const test::TestCa& ca() {
    static const test::TestCa* shared = [] {
        auto c = test::TestCa::shared();
        if (!c) {
            ADD_FAILURE() << c.error();
            std::abort();
        }
        return *c;
    }();
    return *shared;
}

// A failed issue is recorded as a test failure but does not stop the test: the caller gets empty
// paths.
test::CertFiles issued(const test::CertRequest& request) {
    auto files = ca().issue(request);
    EXPECT_TRUE(files) << (files ? "" : files.error());
    return files ? *files : test::CertFiles{};
}

// The server begins in plain text, and TLS starts only when the script calls start_tls().
test::ScriptOptions starttls_server(const test::CertFiles& files) {
    test::ScriptOptions o;
    o.tls = false;
    o.starttls = true;
    o.cert_file = files.cert.string();
    o.key_file = files.key.string();
    return o;
}

// Both the connect and later reads are limited to five seconds, so a server that stays silent
// makes the test fail instead of hanging it.
Socket connect_to(std::uint16_t port) {
    auto e = endpoint_from_literal("127.0.0.1", port).value();
    auto s = connect_first({e}, std::chrono::milliseconds(5000));
    EXPECT_TRUE(s);
    Socket socket = std::move(s).value();
    EXPECT_TRUE(socket.set_receive_timeout(std::chrono::milliseconds(5000)));
    return socket;
}

// Reads byte by byte so that nothing behind the newline is taken from the stream; whatever follows
// stays for the next reader. A failed read ends the line early, and the caller's comparison then
// shows the partial text.
std::string read_line(Stream& stream) {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        auto n = stream.read_some(&c, 1);
        if (!n) return line;
        line.push_back(c);
    }
    return line;
}

TEST(NetTls, ServerNamesOfHosts) {
    // For rejected hosts only the error sentence is compared, so their kind and text are fillers.
    // The accepted ones show that a final dot is dropped ("mail.example.org." becomes
    // "mail.example.org") and that an IPv6 address is taken bare but not in brackets.
    struct Case {
        const char* host;
        bool ok;
        ServerName::Kind kind;
        const char* text;
    } cases[] = {
        {"localhost", true, ServerName::Kind::dns, "localhost"},
        {"mail.example.org.", true, ServerName::Kind::dns, "mail.example.org"},
        {"xn--bcher-kva.de", true, ServerName::Kind::dns, "xn--bcher-kva.de"},
        {"127.0.0.1", true, ServerName::Kind::ip, "127.0.0.1"},
        {"::1", true, ServerName::Kind::ip, "::1"},
        {"[::1]", false, ServerName::Kind::dns, ""},
        {"bad_name!", false, ServerName::Kind::dns, ""},
        {"", false, ServerName::Kind::dns, ""},
        {"a..b", false, ServerName::Kind::dns, ""},
        {"-a.example", false, ServerName::Kind::dns, ""},
        {"b\xc3\xbc"
         "cher.de",
         false, ServerName::Kind::dns, ""},
        {"1.2.3", false, ServerName::Kind::dns, ""},
        {"imap.example.org:993", false, ServerName::Kind::dns, ""},
    };
    for (const auto& c : cases) {
        auto name = server_name_for(c.host);
        // Has to stop the test on a mismatch, since the lines below read either the error or the
        // value, whichever c.ok promises.
        ASSERT_EQ(name.ok(), c.ok) << c.host;
        if (!c.ok) {
            EXPECT_EQ(name.error(), "Ungültiger Servername.");
            continue;
        }
        EXPECT_EQ(name->kind, c.kind) << c.host;
        EXPECT_EQ(name->text, c.text);
    }
    // 250 + 4 = 254 characters, with a first label of 250: over the DNS limits of 253 for a name
    // and 63 for a label.
    EXPECT_FALSE(server_name_for(std::string(250, 'a') + ".com"));
}

TEST(NetTls, StartTlsUpgradesAPlainConnection) {
    const auto& good = ca().server();
    // Signed by itself and absent from the extra root file, so the client has no chain to a root
    // it knows.
    auto untrusted = issued({.file_stem = "untrusted", .ip_addresses = {}, .self_signed = true});
    for (bool trusted : {true, false}) {
        test::ScriptedServer server(starttls_server(trusted ? good : untrusted));
        std::string sni;
        server.serve({[&](test::ScriptPeer& p) {
            EXPECT_EQ(p.read_line(), "STARTTLS");
            p.send("220 go ahead\r\n");
            // When the client breaks off the handshake, the script ends here instead of waiting
            // for an EHLO that will not come.
            if (!p.start_tls()) return;
            sni = p.sni();
            EXPECT_EQ(p.read_line(), "EHLO x");
            p.send("250 fine\r\n");
        }});
        PlainStream plain(connect_to(server.port()));
        ASSERT_TRUE(plain.write_all("STARTTLS\r\n"));
        EXPECT_EQ(read_line(plain), "220 go ahead\r\n");
        TlsOptions options;
        options.extra_root_file = ca().ca_file().string();
        // release() hands over the connected socket, so the handshake runs on the connection that
        // carried STARTTLS. Creating the stream succeeds for both certificates; trust is decided
        // only in handshake().
        auto tls =
            TlsStream::create(plain.release(), server_name_for("localhost").value(), options);
        ASSERT_TRUE(tls);
        auto shake = (*tls)->handshake();
        if (!trusted) {
            ASSERT_FALSE(shake);
            EXPECT_EQ(shake.error(), "Die sichere Verbindung ist fehlgeschlagen.");
            EXPECT_EQ((*tls)->last_error(), IoError::failed);
            server.join();
            continue;
        }
        ASSERT_TRUE(shake) << shake.error();
        EXPECT_FALSE((*tls)->protocol().empty());
        ASSERT_TRUE((*tls)->write_all("EHLO x\r\n"));
        EXPECT_EQ(read_line(**tls), "250 fine\r\n");
        server.join();
        // Looked at after join(), when the script that fills sni has finished.
        EXPECT_EQ(sni, "localhost");
    }
}

TEST(NetTls, SystemRootsComeFromOpenSslsOwnSettings) {
    // Without further roots the test CA is unknown; OpenSSL's SSL_CERT_FILE makes it a system
    // root. The shared context reads it once, so this is its first use in this program.
    const auto& good = ca().server();
    test::ScriptOptions o;
    o.cert_file = good.cert.string();
    o.key_file = good.key.string();
    {
        // A fresh context (an unrelated extra root) reads the settings as they are now.
        TlsOptions unrelated;
        // This root signed nothing the server shows, so the handshake could succeed only through
        // the system roots. Its failure proves that the test CA is not among them before
        // SSL_CERT_FILE is changed.
        unrelated.extra_root_file = issued({.file_stem = "unrelated",
                                            .common_name = "x",
                                            .dns_names = {"x"},
                                            .ip_addresses = {},
                                            .self_signed = true})
                                        .cert.string();
        test::ScriptedServer server(o);
        server.serve({[](test::ScriptPeer&) {}});
        auto tls = TlsStream::create(connect_to(server.port()),
                                     server_name_for("localhost").value(), unrelated);
        ASSERT_TRUE(tls);
        EXPECT_FALSE((*tls)->handshake());
        server.join();
    }
    const char* before = getenv("SSL_CERT_FILE");
    std::optional<std::string> saved;
    // Copied because setenv may invalidate the pointer from getenv. The optional keeps "not set"
    // apart from "set to an empty value", so the end of the test can restore either.
    if (before) saved = before;
    ASSERT_EQ(setenv("SSL_CERT_FILE", ca().ca_file().c_str(), 1), 0);
    test::ScriptedServer server(o);
    server.serve({[](test::ScriptPeer& p) { p.send("* OK\r\n"); }});
    auto tls = TlsStream::create(connect_to(server.port()), server_name_for("localhost").value());
    ASSERT_TRUE(tls);
    auto shake = (*tls)->handshake();
    EXPECT_TRUE(shake) << (shake ? "" : shake.error());
    server.join();
    if (saved)
        setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
}

// Contexts with an extra root are kept per file; a file that changes is read again.
TEST(NetTls, AnExtraRootFileIsReadAgainWhenItChanges) {
    // Two separate CAs, so a certificate from one is refused while the file holds the other.
    auto first = test::TestCa::create();
    auto second = test::TestCa::create();
    ASSERT_TRUE(first && second);
    auto roots = first->folder() / "roots.pem";
    auto write_roots = [&](const test::TestCa& from, int second_of_time) {
        // The temporary stream is closed at the end of this statement, before utimensat runs; a
        // later flush would replace the chosen time with the current one.
        std::ofstream(roots, std::ios::trunc) << from.ca_pem().value();
        // The same time stamp twice would hide the change from a cache keyed on it.
        struct timespec times[2] = {{second_of_time, 0}, {second_of_time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, roots.c_str(), times, 0), 0);
    };
    // Starts a server with a certificate from server_ca and tells whether a client trusting
    // roots.pem accepts it. A stream that cannot be created counts as false too.
    auto handshake_with = [&](const test::TestCa& server_ca) {
        test::ScriptOptions o;
        o.cert_file = server_ca.server().cert.string();
        o.key_file = server_ca.server().key.string();
        test::ScriptedServer server(o);
        server.serve({[](test::ScriptPeer& p) { p.send("* OK\r\n"); }});
        TlsOptions options;
        options.extra_root_file = roots.string();
        auto tls = TlsStream::create(connect_to(server.port()),
                                     server_name_for("localhost").value(), options);
        bool ok = tls && (*tls)->handshake().ok();
        server.join();
        return ok;
    };
    write_roots(*first, 1000);
    EXPECT_TRUE(handshake_with(*first));
    EXPECT_TRUE(handshake_with(*first));
    EXPECT_FALSE(handshake_with(*second));
    // From here both answers must turn round: the second CA is accepted and the first, accepted
    // twice before, is refused.
    write_roots(*second, 2000);
    EXPECT_TRUE(handshake_with(*second));
    EXPECT_FALSE(handshake_with(*first));
    std::filesystem::remove(roots);
    // With the file gone, create() itself has to fail. No handshake is tried, so a plain server
    // with an empty script is enough.
    auto gone = [&] {
        TlsOptions options;
        options.extra_root_file = roots.string();
        test::ScriptOptions o;
        o.tls = false;
        test::ScriptedServer server(o);
        server.serve({[](test::ScriptPeer&) {}});
        auto tls = TlsStream::create(connect_to(server.port()),
                                     server_name_for("localhost").value(), options);
        server.join();
        return tls.ok();
    };
    EXPECT_FALSE(gone());
}

TEST(NetTls, WritesToAVanishedPeerFailWithoutSignals) {
    test::ScriptOptions plain;
    plain.tls = false;
    test::ScriptedServer server(plain);
    server.serve({[](test::ScriptPeer&) {}});
    PlainStream stream(connect_to(server.port()));
    // After the join the script is over and the peer has gone.
    server.join();
    std::string block(1 << 20, 'x');
    bool failed = false;
    // The first blocks of 1 MiB may still fit into socket buffers and succeed, so up to 64 are
    // written until one fails. A SIGPIPE would end the whole test program here.
    for (int i = 0; i < 64 && !failed; ++i) failed = !stream.write_all(block);
    EXPECT_TRUE(failed);
    char c;
    EXPECT_FALSE(stream.read_some(&c, 1));
}

}  // namespace
}  // namespace quill::platform::net
