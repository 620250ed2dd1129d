// The IMAP connection steps and session commands against a scripted TLS server, for the replies
// and failures a real server does not produce on demand.
#include "platform/imap/session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/imap_seams.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"

namespace quill::platform::imap {
namespace {

using test::CertFiles;
using test::CertRequest;
using test::ScriptedServer;
using test::ScriptOptions;
using test::ScriptPeer;
namespace sent = sentence;

// LITERAL+ is offered here, yet the scripts below expect plain {n} literals and answer each with a
// go-ahead line. The offer must not make the client send literal bytes unasked.
constexpr const char* greeting = "* OK [CAPABILITY IMAP4rev1 LITERAL+ IDLE] Ready.\r\n";

// The static is set up once on first use, so the certificates of one run share an issuer and a
// single root file covers them. The pointer belongs to the support code and is not freed here.
const test::TestCa& ca() {
    static const test::TestCa* shared = [] {
        auto c = test::TestCa::shared();
        if (!c) {
            ADD_FAILURE() << c.error();
            // Recording a failure does not leave this lambda, and going on would read a value that
            // the failed result does not hold.
            std::abort();
        }
        return *c;
    }();
    return *shared;
}

CertFiles issued(const CertRequest& request) {
    auto files = ca().issue(request);
    EXPECT_TRUE(files) << (files ? "" : files.error());
    // On failure the test is already marked failed; empty paths are returned so that the error
    // result is not dereferenced.
    return files ? *files : CertFiles{};
}

// For localhost and 127.0.0.1.
const CertFiles& good_leaf() {
    return ca().server();
}

// Resolves every host to the given endpoints (the connect-to seam).
net::Resolver fixed(std::vector<net::Endpoint> endpoints) {
    // The list is captured by value because the resolver is stored in the seams and called after
    // fixed has returned. Host and port are ignored, so the account can name a host while the
    // connection goes elsewhere.
    return [endpoints](const std::string&, std::uint16_t) -> Result<std::vector<net::Endpoint>> {
        return endpoints;
    };
}

net::Endpoint loopback(std::uint16_t port, const char* ip = "127.0.0.1") {
    return net::endpoint_from_literal(ip, port).value();
}

ConnectSeams seams_to(std::uint16_t port) {
    ConnectSeams s = test::imap_seams_to(port, ca().ca_file());
    // Bounds each wait for the server, so a script that sends too little makes connect or a
    // command fail instead of hanging the test.
    s.timeouts.receive = std::chrono::milliseconds(3000);
    return s;
}

LoginData account(const std::string& host = "localhost") {
    LoginData d;
    d.host = host;
    // The usual IMAPS port, for form: the seams direct the connection to the scripted server's own
    // port.
    d.port = 993;
    d.username = "max@example.org";
    d.password = crypto::SecretString("geheim");
    return d;
}

ScriptOptions tls_with(const CertFiles& files) {
    ScriptOptions o;
    o.cert_file = files.cert.string();
    o.key_file = files.key.string();
    return o;
}

std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one. getsockname then reads
    // back which one it was; once the socket is closed, a connection to that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Plays the greeting and the LOGIN step for the unchanged account(). expect yields the command's
// tag, which the tagged reply must repeat. The login uses up tag A1, so a session's next command
// is A2.
void logs_in(ScriptPeer& peer) {
    peer.send(greeting);
    peer.reply(peer.expect("LOGIN \"max@example.org\" \"geheim\""), "OK Logged in");
}

TEST(ImapConnect, LogsInOverVerifiedTlsWithSni) {
    ScriptedServer server(tls_with(good_leaf()));
    std::string sni, protocol;
    server.serve({[&](ScriptPeer& peer) {
        sni = peer.sni();
        protocol = peer.protocol();
        logs_in(peer);
        peer.reply(peer.expect("LOGOUT"), "OK bye");
    }});
    auto session = connect(account(), seams_to(server.port()));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->logout());
    // The script writes sni and protocol while connect runs in this thread, so both are read only
    // after the join.
    server.join();
    EXPECT_EQ(sni, "localhost");
    EXPECT_TRUE(protocol == "TLSv1.2" || protocol == "TLSv1.3") << protocol;
}

TEST(ImapConnect, IpLiteralIsCheckedAsAddressWithoutSni) {
    // Takes the default DNS names but no address entry, for the second half of the test.
    auto dns_only = issued({.file_stem = "dns-only", .ip_addresses = {}});
    ScriptedServer ok_server(tls_with(good_leaf()));
    // A start value other than the expected empty string, so the check below also shows that the
    // script ran and stored what it saw. TLS server names are host names, so none is sent for an
    // address.
    std::string sni = "unset";
    ok_server.serve({[&](ScriptPeer& peer) {
        sni = peer.sni();
        logs_in(peer);
    }});
    EXPECT_TRUE(connect(account("127.0.0.1"), seams_to(ok_server.port())));
    ok_server.join();
    EXPECT_EQ(sni, "");

    // A certificate that names the host but not the address does not do for the address.
    ScriptedServer bad_server(tls_with(dns_only));
    bad_server.serve({[](ScriptPeer& peer) { peer.send(greeting); }});
    auto r = connect(account("127.0.0.1"), seams_to(bad_server.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sent::secure);
}

TEST(ImapConnect, EveryCertificateFaultEndsAtTheGreetingStep) {
    struct Case {
        const char* what;
        CertRequest request;
    } cases[] = {
        {"self-signed", {.file_stem = "bad-self-signed", .ip_addresses = {}, .self_signed = true}},
        {"expired",
         {.file_stem = "bad-expired", .ip_addresses = {}, .validity = test::Validity::expired}},
        {"not yet valid",
         {.file_stem = "bad-not-yet-valid",
          .ip_addresses = {},
          .validity = test::Validity::not_yet_valid}},
        {"other host",
         {.file_stem = "bad-other-host",
          .common_name = "other.test",
          .dns_names = {"other.test"},
          .ip_addresses = {}}},
        {"wildcard for another level",
         {.file_stem = "bad-wildcard",
          .common_name = "*.host",
          .dns_names = {"*.localhost"},
          .ip_addresses = {}}},
    };
    // The last case turns on the label count: *.localhost stands for one label before localhost,
    // so it matches a.localhost but not the plain localhost that account() asks for.
    for (const auto& c : cases) {
        auto files = issued(c.request);
        ScriptedServer server(tls_with(files));
        // Starts as true, so false at the end proves that the script ran and saw the handshake
        // fail. The client thus broke off during the handshake, before it could send a login.
        bool handshake_ok = true;
        server.serve({[&](ScriptPeer& peer) {
            handshake_ok = peer.tls_ok();
            peer.send(greeting);
        }});
        auto r = connect(account(), seams_to(server.port()));
        // Joined before the assertions, because an ASSERT that fails leaves the test at once and
        // handshake_ok is written by the script.
        server.join();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), sent::secure) << c.what;
        EXPECT_FALSE(handshake_ok) << c.what;
    }
}

TEST(ImapConnect, OnlyTheSystemRootsAreTrustedWithoutTheTestSeam) {
    ScriptedServer server(tls_with(good_leaf()));
    server.serve({[](ScriptPeer& p) { p.send(greeting); }});
    auto seams = seams_to(server.port());
    // The same leaf and server as in the successful login. Without the extra root its issuer is
    // unknown to the system, so the certificate is refused.
    seams.tls.extra_root_file.reset();
    EXPECT_EQ(connect(account(), seams).error(), sent::secure);
    server.join();
}

TEST(ImapConnect, ServersThatAreNotSecureImapEndAtTheGreetingStep) {
    struct Case {
        const char* what;
        ScriptOptions options;
        ScriptedServer::Script script;
    };
    ScriptOptions plain;
    plain.tls = false;
    ScriptOptions old_tls = tls_with(good_leaf());
    // Caps the server one version below the lowest that the first test accepts, so client and
    // server share no version.
    old_tls.max_tls_version = TLS1_1_VERSION;
    std::vector<Case> cases = {
        {"plain-text port", plain,
         [](ScriptPeer& p) {
             p.send("* OK IMAP ready\r\n");
             // Reads once more after the plain greeting, so the script does not end right after
             // sending it; the client is to meet text where it awaits a TLS handshake.
             p.read_line();
         }},
        {"TLS 1.1 only", old_tls, [](ScriptPeer& p) { p.send(greeting); }},
        {"greeting BYE", tls_with(good_leaf()), [](ScriptPeer& p) { p.send("* BYE busy\r\n"); }},
        {"closed after handshake", tls_with(good_leaf()), [](ScriptPeer&) {}},
        {"silent server", tls_with(good_leaf()), [](ScriptPeer& p) { p.read_line(); }},
        {"garbage greeting", tls_with(good_leaf()),
         [](ScriptPeer& p) { p.send("HTTP/1.1 400\r\n"); }},
    };
    for (auto& c : cases) {
        ScriptedServer server(c.options);
        server.serve({c.script});
        auto seams = seams_to(server.port());
        // The silent server case lasts until the receive limit runs out, so a shorter one than the
        // usual 3000 ms keeps the loop quick.
        seams.timeouts.receive = std::chrono::milliseconds(700);
        auto r = connect(account(), seams);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), sent::secure) << c.what;
        server.join();
    }
}

TEST(ImapConnect, ResolutionAndConnectionStepsHaveTheirOwnSentences) {
    // Port 1 is just a filler: the resolver below fails first, so no connection is tried.
    ConnectSeams unknown = seams_to(1);
    unknown.resolver = [](const std::string&, std::uint16_t) -> Result<std::vector<net::Endpoint>> {
        // The resolver's own text must not surface; connect replaces it with the sentence for its
        // step.
        return fail("x");
    };
    EXPECT_EQ(connect(account(), unknown).error(), sent::not_found);

    // A lookup that succeeds with an empty list counts as a connection failure, not as an unknown
    // name. Contrast the failed lookup above.
    EXPECT_EQ(connect(account(),
                      [] {
                          ConnectSeams s;
                          s.resolver = fixed({});
                          return s;
                      }())
                  .error(),
              sent::unreachable);
    EXPECT_EQ(connect(account(), seams_to(closed_port())).error(), sent::unreachable);

    // The name is checked after the connection stands, so a reachable server is needed.
    ScriptedServer server(tls_with(good_leaf()));
    // An empty script is enough, as the client gives up on the name before it needs a greeting.
    // The fixed resolver ignores the host, which is how bad_name! gets as far as a connection.
    server.serve({[](ScriptPeer&) {}});
    EXPECT_EQ(connect(account("bad_name!"), seams_to(server.port())).error(), sent::server_name);
    server.join();

    // The real system resolver: a name under the reserved .invalid domain never resolves.
    ConnectSeams system;
    EXPECT_EQ(connect(account("quill.invalid"), system).error(), sent::not_found);
}

TEST(ImapConnect, TriesAddressesInResolverOrder) {
    ScriptedServer server(tls_with(good_leaf()));
    server.serve({logs_in});
    ConnectSeams s = seams_to(server.port());
    // The first address refuses and the second is the server, so success shows that one refusal
    // moves connect on to the next address.
    s.resolver = fixed({loopback(closed_port()), loopback(server.port(), "127.0.0.1")});
    EXPECT_TRUE(connect(account(), s));
    server.join();
}

TEST(ImapConnect, AnAddressThatNeverAnswersCostsItsTimeOut) {
    // A listener whose queue is full drops further connection attempts without an answer.
    int black = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(black, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(black, 0);
    socklen_t len = sizeof a;
    getsockname(black, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> fillers;
    // A backlog of 0 still admits a connection, so several are opened to be sure the queue is
    // full. They are non-blocking because the surplus ones get no answer and would hold up the
    // test.
    for (int i = 0; i < 4; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Gives the fillers time to take their places in the queue before connect tries the same port.
    usleep(100000);

    ScriptedServer server(tls_with(good_leaf()));
    server.serve({logs_in});
    ConnectSeams s = seams_to(server.port());
    s.timeouts.connect = std::chrono::milliseconds(1500);
    // The mute listener comes first, so the login can succeed only after its time limit has
    // passed.
    s.resolver = fixed({loopback(ntohs(a.sin_port)), loopback(server.port())});
    auto start = std::chrono::steady_clock::now();
    auto session = connect(account(), s);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(session) << (session ? "" : session.error());
    // At least 1400 of the 1500 ms must have gone by, which proves that the mute address was
    // waited for; 100 ms are left for timer tolerance. The upper bound is wide for slow machines.
    EXPECT_GE(took, std::chrono::milliseconds(1400));
    EXPECT_LT(took, std::chrono::milliseconds(10000));
    server.join();
    // Closed only now, since an earlier close could free a place in the queue while connect was
    // still waiting on it.
    for (int f : fillers) ::close(f);
    ::close(black);
}

TEST(ImapLogin, RefusalsAndUnsendableCredentialsGiveTheLoginSentence) {
    ScriptedServer server(tls_with(good_leaf()));
    // One script per connection, taken in order: the refusal serves the first connect and the
    // silent check the second.
    server.serve({[](ScriptPeer& p) {
                      p.send(greeting);
                      p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""),
                              "NO [AUTHENTICATIONFAILED] Authentication failed.");
                  },
                  [](ScriptPeer& p) {
                      p.send(greeting);
                      // Nothing may arrive: the line break makes the password unsendable.
                      std::string line = p.read_line();
                      // An empty line is what read_line gives when the connection ends without
                      // data, so this shows that no part of the command was sent.
                      EXPECT_EQ(line, "");
                  }});
    auto seams = seams_to(server.port());
    EXPECT_EQ(connect(account(), seams).error(), sent::login);
    auto injected = account();
    // Put into the LOGIN line as it stands, the line break would end that command and make the
    // rest a command of its own, A2 LOGOUT.
    injected.password = crypto::SecretString("x\r\nA2 LOGOUT");
    EXPECT_EQ(connect(injected, seams).error(), sent::login);
    server.join();
}

TEST(ImapLogin, EightBitCredentialsGoAsLiterals) {
    ScriptedServer server(tls_with(good_leaf()));
    server.serve({[](ScriptPeer& p) {
        p.send(greeting);
        std::string first = p.read_line();
        // The length counts bytes, not characters: the u umlaut takes two in UTF-8, so the six
        // letters of the name make 7 and the four of the password make 5.
        EXPECT_EQ(first, "A1 LOGIN {7}");
        p.send("+ OK\r\n");
        EXPECT_EQ(p.read_bytes(7), "j\xc3\xbcrgen");
        // After the name's bytes the same command line goes on, with the space between the
        // arguments and the next literal's length. The client must wait for a second go-ahead
        // here.
        EXPECT_EQ(p.read_line(), " {5}");
        p.send("+ OK\r\n");
        EXPECT_EQ(p.read_bytes(5), "gr\xc3\xbcn");
        // The line break that ends the whole command follows the last literal directly and so
        // reads as an empty line.
        EXPECT_EQ(p.read_line(), "");
        p.reply("A1", "OK Logged in");
    }});
    auto a = account();
    a.username = "j\xc3\xbcrgen";
    a.password = crypto::SecretString("gr\xc3\xbcn");
    auto s = connect(a, seams_to(server.port()));
    EXPECT_TRUE(s) << (s ? "" : s.error());
    server.join();
}

std::string decode_base64(const std::string& text) {
    // Decoded Base64 is shorter than its text, so a buffer of the text's size is enough. It is cut
    // to the real length once decoding has reported it.
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return "(invalid)";
    out.resize(len);
    return out;
}

TEST(ImapXoauth2, SendsTheSaslStringForEveryChallengeAndIsBounded) {
    // The literal is split after \x01 because a hex escape takes in as many hex digits as follow:
    // the a of auth would become part of it.
    const std::string want =
        "user=max@example.org\x01"
        "auth=Bearer tok-123\x01\x01";
    ScriptedServer server(tls_with(good_leaf()));
    std::vector<std::string> answers;
    server.serve({
        [&](ScriptPeer& p) {
            p.send(greeting);
            std::string tag = p.expect("AUTHENTICATE XOAUTH2");
            p.send("+ \r\n");
            EXPECT_EQ(decode_base64(p.read_line()), want);
            p.reply(tag, "OK Logged in");
        },
        [&](ScriptPeer& p) {
            // An error challenge gets the same string again; the final NO is the failure.
            p.send(greeting);
            std::string tag = p.expect("AUTHENTICATE XOAUTH2");
            p.send("+ \r\n");
            EXPECT_EQ(decode_base64(p.read_line()), want);
            p.send("+ eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=\r\n");
            EXPECT_EQ(decode_base64(p.read_line()), want);
            p.reply(tag, "NO AUTHENTICATE failed.");
        },
        [&](ScriptPeer& p) {
            p.send(greeting);
            p.expect("AUTHENTICATE XOAUTH2");
            // The cap of 20 keeps the script finite if the client never stops. The expected end is
            // the client closing the connection at its own bound, which the count of answers
            // checks below.
            for (int i = 0; i < 20 && !p.closed(); ++i) {
                p.send("+ \r\n");
                std::string line = p.read_line();
                // An empty read marks the end of the connection, not an answer, and would spoil
                // the count.
                if (!line.empty()) answers.push_back(line);
            }
        },
    });
    auto a = account();
    // Setting the token is what selects XOAUTH2. The password stays set, so the last check of the
    // test also shows that there is no fall-back to LOGIN.
    a.access_token = crypto::SecretString("tok-123");
    auto seams = seams_to(server.port());
    // The three connects meet the three scripts in order: accepted, refused after an error
    // challenge, and challenged without end. The last two give the same sentence.
    auto ok = connect(a, seams);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    EXPECT_EQ(connect(a, seams).error(), sent::xoauth2);
    EXPECT_EQ(connect(a, seams).error(), sent::xoauth2);
    server.join();
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(xoauth2_max_rounds));
    for (const auto& line : server.received()) EXPECT_EQ(line.find("LOGIN"), std::string::npos);
}

// A session on a scripted server that has already logged in.
struct Scripted {
    // Declared before session, so it is destroyed after it: the client side goes away first, while
    // the server still exists.
    ScriptedServer server{tls_with(good_leaf())};
    // Stays empty when the login fails, so each test asserts it before use.
    std::optional<Session> session;
    explicit Scripted(std::function<void(ScriptPeer&)> rest) {
        // rest is copied into the script, which runs on after the constructor and its parameter
        // are gone.
        server.serve({[rest](ScriptPeer& p) {
            logs_in(p);
            rest(p);
        }});
        auto s = connect(account(), seams_to(server.port()));
        if (s) session.emplace(std::move(s).value());
    }
};

TEST(ImapSession, MailboxNamesStayRawBytesFromListToSelectAndStatus) {
    Scripted s([](ScriptPeer& p) {
        std::string tag = p.expect("LIST \"\" *");
        // The four rows cover a bare name, a quoted one, a literal and a NIL delimiter with an
        // empty name. The literal holds a quote and eight-bit bytes: 7 for Archiv/, then K, two
        // for the umlaut, s, e, the quote and x make 14.
        p.send(
            "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
            "* LIST (\\HasNoChildren \\Drafts) \"/\" \"Entw&APw-rfe\"\r\n"
            "* LIST (\\HasNoChildren) \"/\" {14}\r\nArchiv/K\xc3\xa4se\"x\r\n"
            "* LIST (\\Noselect \\HasChildren) NIL \"\"\r\n");
        p.reply(tag, "OK List completed.");
        p.reply(p.expect("SELECT \"Entw&APw-rfe\""), "OK [READ-WRITE] Select completed.");
        std::string line = p.read_line();
        // LOGIN, LIST and SELECT took A1 to A3. This name cannot go in quotes as it stands, so it
        // goes back as a literal of the same 14 bytes.
        EXPECT_EQ(line, "A4 STATUS {14}");
        p.send("+ go\r\n");
        EXPECT_EQ(p.read_bytes(14), "Archiv/K\xc3\xa4se\"x");
        EXPECT_EQ(p.read_line(), " (UNSEEN)");
        p.send("* STATUS {14}\r\nArchiv/K\xc3\xa4se\"x (UNSEEN 2)\r\n");
        p.reply("A4", "OK Status completed.");
    });
    ASSERT_TRUE(s.session);
    auto list = s.session->list("", "*");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    // The name is kept in its encoded wire form; decoding it in the session would make the later
    // SELECT name another mailbox.
    EXPECT_EQ((*list)[1].name, "Entw&APw-rfe");
    EXPECT_EQ((*list)[2].name, "Archiv/K\xc3\xa4se\"x");
    EXPECT_FALSE((*list)[3].delimiter.has_value());
    EXPECT_TRUE(s.session->select((*list)[1].name));
    auto status = s.session->status((*list)[2].name, "(UNSEEN)");
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(status->size(), 1u);
    // A byte for byte match is what lets a caller tie a status row to its list row, although both
    // came as literals.
    EXPECT_EQ((*status)[0].mailbox, (*list)[2].name);
    EXPECT_EQ((*status)[0].items.at("UNSEEN"), 2u);
    s.server.join();
}

TEST(ImapSession, UnsolicitedResponsesBetweenFetchResponsesGoToTheQueue) {
    // Parentheses, quotes and line breaks in the body would mislead a parser that looked for the
    // end of the item; only the announced byte count marks it.
    std::string body = "Subject: Hallo\r\n\r\n(body) with \"quotes\"\r\n";
    Scripted s([&](ScriptPeer& p) {
        std::string tag =
            p.expect("UID FETCH 7,9 (UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)]<0.100>)");
        // Three FETCH responses are mixed with an EXISTS and an EXPUNGE. The one for message 4 was
        // not asked for and has no UID, yet it is returned with the others, so callers must check
        // uid before using an entry.
        p.send("* 3 EXISTS\r\n* 1 FETCH (UID 7 FLAGS (\\Seen) BODY[HEADER.FIELDS (SUBJECT)]<0> {" +
               std::to_string(body.size()) + "}\r\n" + body + ")\r\n* 2 EXPUNGE\r\n" +
               "* 4 FETCH (FLAGS (\\Deleted))\r\n* 2 FETCH (FLAGS () UID 9 "
               "BODY[HEADER.FIELDS (SUBJECT)]<0> NIL)\r\n");
        p.reply(tag, "OK Fetch completed.");
    });
    ASSERT_TRUE(s.session);
    auto data =
        s.session->uid_fetch("7,9", "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)]<0.100>)");
    ASSERT_TRUE(data) << data.error();
    ASSERT_EQ(data->size(), 3u);
    EXPECT_EQ((*data)[0].uid, 7u);
    // The body is looked up by its section alone: the range <0.100> of the request and the <0> of
    // the answer are not part of the key.
    ASSERT_NE((*data)[0].body("HEADER.FIELDS (SUBJECT)"), nullptr);
    EXPECT_EQ((*data)[0].body("HEADER.FIELDS (SUBJECT)")->data, body);
    EXPECT_FALSE((*data)[1].uid.has_value());
    EXPECT_EQ((*data)[2].uid, 9u);
    // NIL means that the server gave no data, which stays distinct from an empty body.
    EXPECT_FALSE((*data)[2].bodies.at(0).data.has_value());
    auto& queue = s.session->unsolicited();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].name(), "EXISTS");
    EXPECT_EQ(queue[1].name(), "EXPUNGE");
    // Queued responses stay until they are discarded; reading the queue does not empty it.
    s.session->discard_unsolicited();
    EXPECT_TRUE(s.session->unsolicited().empty());
    s.server.join();
}

TEST(ImapSession, AppendWaitsForTheGoAheadAndStopsOnARefusal) {
    std::string message = "Subject: x\r\n\r\nHallo\r\n";
    Scripted s([&](ScriptPeer& p) {
        EXPECT_EQ(p.read_line(),
                  "A2 APPEND \"Sent\" (\\Seen) {" + std::to_string(message.size()) + "}");
        p.send("+ OK\r\n");
        EXPECT_EQ(p.read_bytes(message.size()), message);
        // The line break that closes the command, sent after the literal and not counted in its
        // length.
        EXPECT_EQ(p.read_line(), "");
        p.reply("A2", "OK [APPENDUID 1700000000 42] Append completed.");
        EXPECT_EQ(p.read_line(),
                  "A3 APPEND \"Full\" (\\Seen) {" + std::to_string(message.size()) + "}");
        // A tagged NO in place of the go-ahead. The client must then hold back the message: if its
        // bytes came anyway, the NOOP expected next would not be the next line.
        p.reply("A3", "NO [OVERQUOTA] Quota exceeded");
        p.reply(p.expect("NOOP"), "OK");
    });
    ASSERT_TRUE(s.session);
    auto uid = s.session->append("Sent", "(\\Seen)", message);
    ASSERT_TRUE(uid) << uid.error();
    // Two layers: the outer result tells whether the append worked, the inner optional whether the
    // server reported an APPENDUID.
    ASSERT_TRUE(uid->has_value());
    EXPECT_EQ((*uid)->validity, 1700000000u);
    EXPECT_EQ((*uid)->uid, 42u);
    EXPECT_EQ(s.session->append("Full", "(\\Seen)", message).error(), sent::refused);
    EXPECT_TRUE(s.session->noop()) << "the session stays in step after a refused literal";
    s.server.join();
}

TEST(ImapSession, IdleReportsResponsesKeepAlivesAndQuietTimes) {
    Scripted s([](ScriptPeer& p) {
        std::string tag = p.expect("IDLE");
        p.send("+ idling\r\n");
        p.send("* OK Still here\r\n");
        // This gap makes the quiet time: the client's 100 ms wait has to run out inside these 500
        // ms, before EXISTS arrives.
        usleep(500000);
        p.send("* 4 EXISTS\r\n");
        EXPECT_EQ(p.read_line(), "DONE");
        // Sent after DONE but before the tagged line, so idle_end has to read past an untagged
        // response to reach its answer.
        p.send("* 1 RECENT\r\n");
        p.reply(tag, "OK Idle completed.");
        p.reply(p.expect("IDLE"), "NO not now");
    });
    ASSERT_TRUE(s.session);
    Client& c = s.session->client();
    ASSERT_TRUE(c.idle_begin());
    auto keep_alive = c.idle_wait(std::chrono::milliseconds(2000));
    ASSERT_TRUE(keep_alive && keep_alive->has_value());
    EXPECT_TRUE(equal_ignoring_ascii_case((*keep_alive)->line, "* OK still here"));
    auto quiet = c.idle_wait(std::chrono::milliseconds(100));
    ASSERT_TRUE(quiet) << quiet.error();
    // A wait that runs out is a success without a value, not an error, and the IDLE goes on: the
    // next wait still receives EXISTS.
    EXPECT_FALSE(quiet->has_value());
    auto change = c.idle_wait(std::chrono::milliseconds(3000));
    ASSERT_TRUE(change && change->has_value());
    EXPECT_EQ((*change)->name(), "EXISTS");
    // Sets the time allowed for the tagged answer to DONE, rather than leaving it to the waits
    // before.
    ASSERT_TRUE(c.set_receive_timeout(std::chrono::milliseconds(3000)));
    auto done = c.idle_end();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->ok());
    EXPECT_FALSE(c.idle_begin()) << "a refused IDLE is a failure";
    s.server.join();
}

TEST(ImapSession, MalformedAnswersAndBrokenStepsGiveUpTheSession) {
    Scripted s([](ScriptPeer& p) {
        p.send("* 1 FETCH (UID 1 BODY[] {3}\r\nab");  // short literal, then an unrelated line
        // The literal takes a, b and the carriage return as its three bytes. A bare line feed
        // follows where the closing parenthesis is due, so the response cannot be parsed.
        p.send("\r\n\r\n");
        p.expect("UID FETCH 1 (UID BODY.PEEK[])");
        p.send("* 1 FETCH (UID \"1)\r\n");
    });
    ASSERT_TRUE(s.session);
    auto r = s.session->uid_fetch("1", "(UID BODY.PEEK[])");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Der Server hat eine ungültige IMAP-Antwort gesendet.");
    // After a malformed answer the place in the byte stream is unknown, and a later reply could be
    // taken for the wrong command. The session therefore refuses further commands.
    EXPECT_FALSE(s.session->noop()) << "nothing is sent on a connection out of step";
    s.server.join();
}

TEST(ImapSession, AnAnswerWithAForeignTagOrAnUnaskedContinuationIsAProtocolFault) {
    Scripted s([](ScriptPeer& p) {
        p.expect("NOOP");
        // The NOOP went out as A2, so a completion for Z9 answers nothing the client sent.
        p.send("Z9 OK not yours\r\n");
    });
    ASSERT_TRUE(s.session);
    EXPECT_EQ(s.session->noop().error(), "Der IMAP-Server hat unerwartet geantwortet.");
    s.server.join();

    // A second server and session, because the fault above has used up the first one.
    Scripted t([](ScriptPeer& p) {
        p.expect("CAPABILITY");
        // CAPABILITY carries no literal, so the client has nothing to continue with. Waiting on
        // would leave both sides waiting for each other.
        p.send("+ more please\r\n");
    });
    ASSERT_TRUE(t.session);
    EXPECT_EQ(t.session->capability().error(), "Der IMAP-Server hat unerwartet geantwortet.");
    t.server.join();
}

}  // namespace
}  // namespace quill::platform::imap
