// The HTTP client of the web services against the fake services (HTTPS and plain), Radicale for
// the WebDAV methods, and a scripted server for heads the fakes cannot send. Limits are small
// and the slow routes wait for the test; only the kinds of failure are checked, never times.
#include "platform/net/http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/crypto/base64.hpp"
#include "support/fake_http.hpp"
#include "support/fake_https.hpp"
#include "support/radicale_peer.hpp"
#include "support/scripted_server.hpp"

namespace quill::platform::net {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeHttpsServer;
using Routes = test::FakeWebServer::Routes;

// Holds the slow routes until the test has its answer, so that no handler outlives its server.
class Gate {
  public:
    // Sets the flag under the lock, so a waiter between its check and its sleep can't miss the
    // wake-up. Nothing closes the gate again, so a test that needs it shut must make a new one.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    // Returns when the gate opens or after ten seconds, whichever comes first, and doesn't say
    // which. The bound keeps a handler from blocking forever if nobody opens the gate; the route
    // then sends its answer late.
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Opens the gate when the scope ends, also when a failed ASSERT returns early from the test.
// Declare it after the server: locals are destroyed in reverse order, so the waiting handlers are
// let go before the server is torn down.
struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->open(); }
};

// Builds one route table for either kind of fake. The handlers capture the gate by shared_ptr and
// moved_to by value, so they stay valid after this function returns. With moved_to left empty,
// /moved answers with an empty Location.
Routes service_routes(std::shared_ptr<Gate> gate, std::string moved_to = {}) {
    Routes routes;
    routes.get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hallo", "text/plain");
    });
    // Answers 201 rather than the default 200, so a test can tell that this route answered and not
    // another.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content(req.body, "application/octet-stream");
    };
    routes.post("/echo", echo).put("/echo", echo).patch("/echo", echo).del("/echo", echo);
    routes.get("/echo", echo);
    routes.get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1].str());
        res.set_content("status " + req.matches[1].str(), "text/plain");
    });
    routes.get("/moved", [moved_to](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", moved_to);
        res.set_content("weiter", "text/plain");
    });
    // A body set as one string has a known size, so httplib announces it in Content-Length. That
    // is the difference from /chunked, and the cap test relies on it.
    routes.get(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::string(std::stoul(req.matches[1].str()), 'x'), "text/plain");
    });
    // Without Content-Length, so the cap is counted, not announced.
    routes.get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const std::size_t total = std::stoul(req.matches[1].str());
        res.set_chunked_content_provider(
            "text/plain", [total](std::size_t offset, httplib::DataSink& sink) {
                // httplib calls the provider again with the number of bytes written so far until
                // done() is called. For /chunked/1001 it runs at offset 0 (1000 bytes), at 1000 (1
                // byte) and at 1001 (done).
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                const std::string piece(std::min<std::size_t>(1000, total - offset), 'x');
                return sink.write(piece.data(), piece.size());
            });
    });
    // A megabyte of error text: a client that read it under a small cap would fail with over_cap,
    // so a plain 500 proves the body was left alone.
    routes.get("/error-body", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(std::string(1'000'000, 'e'), "text/plain");
    });
    // httplib writes the head after the handler returns, so blocking here holds back the status
    // line itself and not just the body.
    routes.get("/stall-head", [gate](const httplib::Request&, httplib::Response& res) {
        gate->wait();
        res.set_content("spät", "text/plain");
    });
    // Ten bytes, then the rest only once the gate opens.
    routes.get("/stall-body", [gate](const httplib::Request&, httplib::Response& res) {
        // The length of 100 is announced at once, so the client has a complete head and knows that
        // 90 bytes are still missing while the gate is shut. That makes this a failure of the
        // body, unlike /stall-head.
        res.set_content_provider(100, "text/plain",
                                 [gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) return sink.write("0123456789", 10);
                                     gate->wait();
                                     // Sized from the offset, so that the parts add up to the
                                     // announced 100: 10 bytes first, then 90.
                                     const std::string rest(100 - offset, 'r');
                                     return sink.write(rest.data(), rest.size());
                                 });
    });
    // One byte every 50 ms, as many as asked for, until the gate opens.
    routes.get(R"(/trickle/(\d+))", [gate](const httplib::Request& req, httplib::Response& res) {
        const std::size_t total = std::stoul(req.matches[1].str());
        res.set_chunked_content_provider(
            "text/plain", [gate, total](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= total) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(50ms);
                // Returning false aborts the response, so once the gate opens the handler leaves
                // after at most one more 50 ms step instead of sending the remaining bytes. A
                // client still reading would see a broken body, so the gate must stay shut until
                // the result is there.
                return !gate->is_open() && sink.write("t", 1);
            });
    });
    return routes;
}

// A port that takes connections into its backlog and never answers: a silent peer, or a proxy
// that records whether anyone came.
class Listener {
  public:
    // Binds to loopback with port 0, since the address is zeroed, so the kernel picks a free port
    // and getsockname reads it back. If a step fails, port_ stays 0, which a test can check before
    // it uses the listener.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname takes the length as input and output: it must hold the buffer size before
        // the call.
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // Whether a connection came since the last call; takes it out of the backlog.
    bool knocked() {
        bool any = false;
        pollfd p{fd_, POLLIN, 0};
        // A listening socket polls as readable while a connection waits in the backlog. The
        // timeout of 0 makes this a question and not a wait, so call it after the client has
        // finished.
        while (::poll(&p, 1, 0) > 0) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // Without this, a failing accept would leave the connection pending and the loop could
            // spin on it.
            if (client < 0) break;
            ::close(client);
            any = true;
        }
        // The whole backlog was drained above, so several connections count as one knock and the
        // next call reports newer ones alone.
        return any;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Takes the value as a view so that literals and strings both fit; it is wrapped in a SecretString
// whether or not the header carries a credential.
HttpHeader header(std::string name, std::string_view value) {
    return {std::move(name), crypto::SecretString(value)};
}

// A request without headers or body. Tests that need another method start from this one and
// overwrite the field.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    return request;
}

// The base for the tests here. The total of 20 seconds is a backstop against a hang, and the cap
// of 2,000,000 bytes leaves room for the largest echoed body, 1,100,000 bytes. Tests about limits
// replace these values.
HttpOptions plain_options() {
    HttpOptions options;
    options.allow_http = true;
    options.total_timeout = 20s;
    options.max_body_bytes = 2'000'000;
    return options;
}

// Turns plain HTTP off again, so a call that passes with these options really used TLS, and names
// the CA file belonging to the given server.
HttpOptions tls_options(const test::FakeHttpsServer& fake) {
    HttpOptions options = plain_options();
    options.allow_http = false;
    options.ca_file = fake.ca_file().string();
    return options;
}

// The headers a request arrived with, without those httplib adds about the connection.
std::set<std::string> sent_header_names(const test::RecordedRequest& request) {
    // httplib's server stores connection details such as REMOTE_ADDR among the request headers;
    // the underscore tells them apart from what the client sent. A header sent with an underscore
    // in its name would be dropped too, and a repeated name counts once.
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers)
        if (name.find('_') == std::string::npos) names.insert(name);
    return names;
}

const char* error_name(HttpError error) {
    // No default branch, so a compiler that warns about unhandled enumerators points here when
    // HttpError grows. The return below the switch covers values outside the enum.
    switch (error) {
        case HttpError::client_not_built:
            return "client_not_built";
        case HttpError::invalid_method:
            return "invalid_method";
        case HttpError::no_reply:
            return "no_reply";
        case HttpError::read_broken:
            return "read_broken";
        case HttpError::over_cap:
            return "over_cap";
        case HttpError::sink_refused:
            return "sink_refused";
    }
    return "?";
}

::testing::AssertionResult fails_with(const HttpResult& result, HttpError kind) {
    // An answer with any status counts as a wrong outcome here, even a 500: HttpError describes
    // calls that yielded no usable response. The messages say what came instead, so that
    // EXPECT_TRUE gives a useful report.
    if (result.ok())
        return ::testing::AssertionFailure() << "answered with status " << result.response->status;
    if (result.error != kind)
        return ::testing::AssertionFailure() << "failed with " << error_name(result.error);
    return ::testing::AssertionSuccess();
}

TEST(SendHttp, AnswersStatusHeadersAndBodyOverTlsAndPlain) {
    auto gate = std::make_shared<Gate>();
    auto secure = FakeHttpsServer::start(service_routes(gate));
    ASSERT_TRUE(secure.ok()) << secure.error();
    auto plain = FakeHttpServer::start(service_routes(gate));
    ASSERT_TRUE(plain.ok()) << plain.error();

    auto over_tls = send_http(get((*secure)->base_url() + "/hello"), tls_options(**secure));
    ASSERT_TRUE(over_tls.ok()) << error_name(over_tls.error);
    EXPECT_EQ(over_tls.response->status, 200);
    EXPECT_EQ(over_tls.response->body.view(), "hallo");
    EXPECT_TRUE(over_tls.response->body_read);
    // Asked for in two spellings, neither the one the fake sends, to check that the lookup ignores
    // case. A missing header gives a null pointer, hence the ASSERT before it is dereferenced.
    ASSERT_NE(over_tls.response->header("CONTENT-type"), nullptr);
    EXPECT_EQ(*over_tls.response->header("content-type"), "text/plain");
    EXPECT_EQ(over_tls.response->header("X-Nothing"), nullptr);

    // A 404 is a complete answer: ok() is true and the status is left to the caller.
    auto over_http = send_http(get((*plain)->base_url() + "/status/404"), plain_options());
    ASSERT_TRUE(over_http.ok()) << error_name(over_http.error);
    EXPECT_EQ(over_http.response->status, 404);
    EXPECT_EQ(over_http.response->body.view(), "status 404");
}

TEST(SendHttp, SendsTheCallersMethodHeadersAndBodyAndNothingOfItsOwn) {
    auto gate = std::make_shared<Gate>();
    auto fake = FakeHttpServer::start(service_routes(gate));
    ASSERT_TRUE(fake.ok()) << fake.error();
    // An absent body and an empty one are different requests: nullopt must send no Content-Length,
    // while "" must send one with the value 0.
    struct Case {
        const char* method;
        std::optional<std::string> body;
    };
    // Over 1 MB, where libcurl would otherwise ask for 100 Continue first.
    const std::string large(1'100'000, 'b');
    // The empty POST and the large one are edge cases of the same path: a body of zero bytes still
    // has to be announced, and 1,100,000 bytes must go out without an Expect header.
    const Case cases[] = {
        {"GET", std::nullopt},    {"POST", R"({"a":1})"}, {"PUT", "neu"},  {"PATCH", "teil"},
        {"DELETE", std::nullopt}, {"POST", ""},           {"POST", large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with " +
                     (c.body ? std::to_string(c.body->size()) + " bytes" : "no body"));
        (*fake)->clear_requests();
        HttpRequest request = get((*fake)->base_url() + "/echo");
        request.method = c.method;
        request.headers.push_back(header("Authorization", "Bearer geheim"));
        if (c.body) request.body = crypto::SecretString(*c.body);
        auto result = send_http(request, plain_options());
        ASSERT_TRUE(result.ok()) << error_name(result.error);
        EXPECT_EQ(result.response->status, 201);
        EXPECT_EQ(result.response->body.view(), c.body.value_or(""));

        // The record was cleared at the start of this round, so the front entry belongs to this
        // case and not to an earlier one.
        auto seen = (*fake)->wait_for_requests(1);
        ASSERT_TRUE(seen.ok()) << seen.error();
        const auto& got = seen->front();
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.body, c.body.value_or(""));
        EXPECT_EQ(got.header("Authorization"), "Bearer geheim");
        // Compared as an exact set, so an added header fails as much as a missing one. For a POST,
        // libcurl by itself would add a form Content-Type and, for large bodies, Expect:
        // 100-continue; neither may show up here.
        std::set<std::string> expected = {"Accept", "Authorization", "Host"};
        if (c.body) expected.insert("Content-Length");
        EXPECT_EQ(sent_header_names(got), expected);
        EXPECT_EQ(got.header("Accept"), "*/*");
    }
}

// Bytes on the wire both ways: the request lines exactly, an interim 100 reply before the final
// head, two Set-Cookie in order, a tab inside a value, white space around values.
TEST(SendHttp, KeepsOnlyTheFinalHeadWithItsHeadersAsSent) {
    // A raw peer is needed because the test dictates the response bytes, including the spacing and
    // case of header lines, and looks at the request lines as they arrived.
    test::ScriptedServer raw({.tls = false, .starttls = false, .cert_file = {}, .key_file = {}});
    std::string body_seen;
    raw.serve({[&](test::ScriptPeer& peer) {
        std::size_t length = 0;
        // Reads the head up to its blank line and picks up the length on the way. The prefix
        // "Content-Length: " is 16 characters long, so substr(16) starts at the number; without
        // such a line the length stays 0 and no body is read.
        for (std::string line = peer.read_line(); !line.empty(); line = peer.read_line())
            if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        body_seen = peer.read_bytes(length);
        // Both heads go out in one send, so the client has to find the border between them itself.
        // X-Early belongs to the interim reply and must not appear in the result.
        peer.send(
            "HTTP/1.1 100 Continue\r\nX-Early: ja\r\n\r\n"
            "HTTP/1.1 200 OK\r\n"
            "Set-Cookie: corvalis_session=abc; Path=/; HttpOnly\r\n"
            "X-Note:  eins\tzwei \r\n"
            "set-cookie: zweite=1\r\n"
            "Content-Length: 2\r\n"
            "\r\n"
            "ok");
    }});
    const std::string host = "127.0.0.1:" + std::to_string(raw.port());
    HttpRequest request = get("http://" + host + "/kopf?x=1");
    request.method = "POST";
    // X-Leer has an empty value on purpose. libcurl takes "Name:" with nothing behind it as an
    // order to remove that header, so the client must use another form for the line to reach the
    // wire.
    request.headers = {header("Authorization", "Basic YWxpY2U6Z2VoZWlt"), header("X-Leer", ""),
                       header("Cookie", "corvalis_session=alt")};
    request.body = crypto::SecretString("{}");
    auto result = send_http(request, plain_options());
    // The script writes body_seen through a reference, so it has to be finished before the checks
    // below read that string and the received lines.
    raw.join();

    ASSERT_TRUE(result.ok()) << error_name(result.error);
    EXPECT_EQ(result.response->status, 200);
    EXPECT_EQ(result.response->body.view(), "ok");
    // A vector of pairs, so order, repeats and the spelling of the names all count: Set-Cookie and
    // set-cookie stay two entries. Of "  eins\tzwei " the outer blanks go and the inner tab stays.
    const std::vector<std::pair<std::string, std::string>> expected_head = {
        {"Set-Cookie", "corvalis_session=abc; Path=/; HttpOnly"},
        {"X-Note", "eins\tzwei"},
        {"set-cookie", "zweite=1"},
        {"Content-Length", "2"},
    };
    EXPECT_EQ(result.response->headers, expected_head);
    // With two entries that match without regard to case, the lookup must give the first one.
    ASSERT_NE(result.response->header("Set-Cookie"), nullptr);
    EXPECT_EQ(*result.response->header("Set-Cookie"), "corvalis_session=abc; Path=/; HttpOnly");

    EXPECT_EQ(body_seen, "{}");
    auto lines = raw.received();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "POST /kopf?x=1 HTTP/1.1");
    // The order of the header lines is left open, but a multiset still notices a header sent
    // twice. The empty string among the expected lines is the blank line that ends the head.
    const std::multiset<std::string> sent(lines.begin() + 1, lines.end());
    const std::multiset<std::string> expected_request = {
        "Host: " + host,
        "Accept: */*",
        "Authorization: Basic YWxpY2U6Z2VoZWlt",
        "X-Leer:",
        "Cookie: corvalis_session=alt",
        "Content-Length: 2",
        "",
    };
    EXPECT_EQ(sent, expected_request);
}

// Bad header names and values are reported as invalid_method too, not with a kind of their own.
// The URL is valid and the server is up, so the refusal can come from nothing but the method or
// the header under test.
TEST(SendHttp, RefusesMethodsAndHeadersThatAreNoTokensOrCarryLineBreaksBeforeConnecting) {
    auto gate = std::make_shared<Gate>();
    auto fake = FakeHttpServer::start(service_routes(gate));
    ASSERT_TRUE(fake.ok()) << fake.error();
    struct Case {
        const char* what;
        std::string method;
        std::string name;
        std::string value;
    };
    // Each row has one fault. The line break rows would, if passed on, turn one header into two.
    // The NUL row gives its length, as a string built from the bare literal would end at the NUL
    // and become the valid value "1".
    const Case cases[] = {
        {"empty method", "", "X-A", "1"},
        {"space in method", "GE T", "X-A", "1"},
        {"CR LF in method", "GET\r\nX-B: 2", "X-A", "1"},
        {"non-ASCII method", "G\xc3\x89T", "X-A", "1"},
        {"empty name", "GET", "", "1"},
        {"colon in name", "GET", "X-A: 1\r\nX-B", "1"},
        {"space in name", "GET", "X A", "1"},
        {"CR LF in value", "GET", "X-A", "1\r\nX-B: 2"},
        {"LF in value", "GET", "X-A", "1\nX-B: 2"},
        {"CR in value", "GET", "X-A", "1\rX-B: 2"},
        {"NUL in value", "GET", "X-A", std::string("1\0X", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest request = get((*fake)->base_url() + "/hello");
        request.method = c.method;
        request.headers.push_back(header(c.name, c.value));
        EXPECT_TRUE(fails_with(send_http(request, plain_options()), HttpError::invalid_method));
    }
    // The record is not cleared between the rows, so this one check covers them all: a request
    // sent before the refusal would still be found here.
    EXPECT_TRUE((*fake)->requests().empty());
}

// Two servers, so that following the redirect would leave a trace: the target's record must stay
// empty, and the 302 must come back with its own Location and body.
TEST(SendHttp, FollowsNoRedirect) {
    auto gate = std::make_shared<Gate>();
    auto target = FakeHttpsServer::start(service_routes(gate));
    ASSERT_TRUE(target.ok()) << target.error();
    const std::string location = (*target)->base_url() + "/hello";
    auto fake = FakeHttpsServer::start(service_routes(gate, location));
    ASSERT_TRUE(fake.ok()) << fake.error();

    auto result = send_http(get((*fake)->base_url() + "/moved"), tls_options(**fake));
    ASSERT_TRUE(result.ok()) << error_name(result.error);
    EXPECT_EQ(result.response->status, 302);
    ASSERT_NE(result.response->header("Location"), nullptr);
    EXPECT_EQ(*result.response->header("Location"), location);
    EXPECT_EQ(result.response->body.view(), "weiter");
    EXPECT_TRUE((*target)->requests().empty());
}

// Environment variables belong to the whole process, so the fixture puts them back after the test;
// otherwise later tests in this binary would run with a proxy that answers nobody.
class ProxyVariables : public ::testing::Test {
  protected:
    // The exemption variables are removed because a value that covers loopback would keep even a
    // default handle away from the proxy, and the counter-check in the test would fail.
    void SetUp() override {
        for (const char* name : names_)
            if (const char* value = std::getenv(name)) saved_[name] = value;
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
    // A variable that was unset before is unset again and not set to an empty string, which is a
    // different state for programs that read it.
    void TearDown() override {
        for (const char* name : names_) {
            auto found = saved_.find(name);
            if (found == saved_.end())
                ::unsetenv(name);
            else
                ::setenv(name, found->second.c_str(), 1);
        }
    }
    // http_proxy appears in lower case alone because libcurl ignores HTTP_PROXY in capitals. A
    // variable added here must also be added to names_, or it would not be restored.
    void point_at(const Listener& proxy) {
        const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"})
            ::setenv(name, url.c_str(), 1);
    }
    // What a libcurl handle with its defaults does with the same variables.
    static void bare_curl(const std::string& url) {
        // The result is dropped: the proxy never answers, so the transfer is expected to run into
        // its one-second limit. What counts is the connection it leaves in the listener's backlog.
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for its timeouts, which don't mix well with the threads
        // of the fake servers.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 1000L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    }

  private:
    // The variables to save and restore, a wider list than the ones the test sets.
    const std::vector<const char*> names_ = {"http_proxy", "https_proxy", "HTTPS_PROXY",
                                             "ALL_PROXY",  "all_proxy",   "no_proxy",
                                             "NO_PROXY"};
    // Holds just those variables that had a value; absence from the map means unset.
    std::map<std::string, std::string> saved_;
};

TEST_F(ProxyVariables, AreIgnored) {
    auto gate = std::make_shared<Gate>();
    auto secure = FakeHttpsServer::start(service_routes(gate));
    ASSERT_TRUE(secure.ok()) << secure.error();
    auto plain = FakeHttpServer::start(service_routes(gate));
    ASSERT_TRUE(plain.ok()) << plain.error();
    Listener proxy;
    ASSERT_NE(proxy.port(), 0);
    // Comes before the first transfer, since libcurl reads the variables when it sets up a
    // transfer that names no proxy of its own.
    point_at(proxy);

    const std::string plain_url = (*plain)->base_url() + "/hello";
    const std::string secure_url = (*secure)->base_url() + "/hello";
    // The counter-check: without it the test would also pass if the variables had no effect at
    // all. knocked() empties the backlog too, so the last check sees nothing but connections made
    // by send_http.
    for (const auto& url : {plain_url, secure_url}) {
        SCOPED_TRACE(url);
        bare_curl(url);
        ASSERT_TRUE(proxy.knocked()) << "a default handle should have gone to the proxy";
    }

    auto over_http = send_http(get(plain_url), plain_options());
    ASSERT_TRUE(over_http.ok()) << error_name(over_http.error);
    EXPECT_EQ(over_http.response->body.view(), "hallo");
    auto over_tls = send_http(get(secure_url), tls_options(**secure));
    ASSERT_TRUE(over_tls.ok()) << error_name(over_tls.error);
    EXPECT_EQ(over_tls.response->body.view(), "hallo");
    // Must follow both calls. The answers above show that the servers were reached, and this shows
    // that no connection to the proxy was opened besides.
    EXPECT_FALSE(proxy.knocked());
}

TEST(SendHttp, TimeLimitsEndTheCallWithTheirKind) {
    struct Case {
        const char* what;
        const char* path;  // on the plain fake; empty: a silent TLS peer
        // An empty value means that this limit is not set, so in most rows a single limit can end
        // the call.
        std::optional<std::chrono::milliseconds> head, per_read, total;
        std::optional<HttpError> error;  // none: the call succeeds
    };
    // The kind depends on when the time runs out: before the head is complete it is no_reply,
    // after that read_broken. /trickle/1000 would take about 50 s against a total of 600 ms, while
    // a byte every 50 ms never reaches the 5 s read limit. /trickle/30 takes about 1.5 s, three
    // times its head limit, and must succeed.
    const Case cases[] = {
        {"no head within the head limit", "/stall-head", 300ms, {}, {}, HttpError::no_reply},
        {"no head within the total", "/stall-head", {}, {}, 300ms, HttpError::no_reply},
        {"a silent TLS peer", "", 300ms, {}, {}, HttpError::no_reply},
        {"a stalled body", "/stall-body", {}, 300ms, {}, HttpError::read_broken},
        {"a stalled body past the total", "/stall-body", {}, {}, 500ms, HttpError::read_broken},
        {"a body trickling past the total", "/trickle/1000", {}, 5s, 600ms, HttpError::read_broken},
        // The head limit ends with the head: a body may take longer.
        {"a body trickling past the head limit", "/trickle/30", 500ms, 5s, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new gate and server for each row, because the gate stays open once the previous row
        // has ended.
        auto gate = std::make_shared<Gate>();
        auto fake = FakeHttpServer::start(service_routes(gate));
        ASSERT_TRUE(fake.ok()) << fake.error();
        OpenOnExit release{gate};
        Listener silent;
        HttpOptions options = plain_options();
        // Replaces the 20 seconds from plain_options, also with nothing, so that a row without a
        // total tests its other limit alone.
        options.total_timeout = c.total;
        options.head_timeout = c.head;
        options.per_read_timeout = c.per_read;
        std::string url = (*fake)->base_url() + c.path;
        // The kernel completes the TCP connection into the backlog, so connecting succeeds and it
        // is the TLS handshake that gets no answer. The row shows that the head limit covers the
        // handshake as well.
        if (std::string_view(c.path).empty()) {
            url = "https://localhost:" + std::to_string(silent.port()) + "/";
            options.allow_http = false;
        }
        auto result = send_http(get(url), options);
        if (c.error) {
            EXPECT_TRUE(fails_with(result, *c.error));
        } else {
            ASSERT_TRUE(result.ok()) << error_name(result.error);
            EXPECT_EQ(result.response->body.view(), std::string(30, 't'));
        }
    }
}

TEST(SendHttp, ReadsABodyUpToItsCap) {
    auto gate = std::make_shared<Gate>();
    auto fake = FakeHttpServer::start(service_routes(gate));
    ASSERT_TRUE(fake.ok()) << fake.error();
    struct Case {
        const char* path;
        std::size_t cap;
        bool over;
    };
    // The cap is inclusive: 1000 bytes under a cap of 1000 pass and 1001 fail. A cap of 0 still
    // accepts an empty body, so it does not stand for unlimited.
    const Case cases[] = {
        {"/size/1000", 1000, false},    {"/size/1001", 1000, true},     // announced length
        {"/chunked/1000", 1000, false}, {"/chunked/1001", 1000, true},  // counted
        {"/size/0", 0, false},          {"/chunked/1", 0, true},
        {"/size/100000", 50000, true},  {"/chunked/100000", 50000, true},
    };
    for (const auto& c : cases) {
        // Both destinations run through the same rows, since a body must meet the same cap whether
        // it is collected or handed on.
        for (bool into_sink : {false, true}) {
            SCOPED_TRACE(std::string(c.path) + (into_sink ? " into a sink" : " into memory"));
            HttpOptions options = plain_options();
            options.max_body_bytes = c.cap;
            std::size_t sunk = 0;
            if (into_sink)
                options.sink = [&](std::string_view piece) {
                    sunk += piece.size();
                    return true;
                };
            auto result = send_http(get((*fake)->base_url() + c.path), options);
            // Holds for failing calls too: a counted body may hand on pieces before it goes over,
            // but not one byte beyond the cap.
            EXPECT_LE(sunk, c.cap);
            // An announced length over the cap is refused before any of the body is read.
            if (c.over && std::string_view(c.path).substr(0, 6) == "/size/") {
                EXPECT_EQ(sunk, 0u);
            }
            if (c.over) {
                EXPECT_TRUE(fails_with(result, HttpError::over_cap));
                // A failed call has no response to look at, so the checks below must be skipped.
                continue;
            }
            ASSERT_TRUE(result.ok()) << error_name(result.error);
            // In the rows that succeed the body is exactly as long as the cap, so c.cap doubles as
            // the expected size.
            EXPECT_EQ(into_sink ? sunk : result.response->body.size(), c.cap);
        }
    }
}

TEST(SendHttp, ReadsTheBodyOnlyForTheStatusesAsked) {
    auto gate = std::make_shared<Gate>();
    auto fake = FakeHttpServer::start(service_routes(gate, "/hello"));
    ASSERT_TRUE(fake.ok()) << fake.error();
    struct Case {
        BodyFor rule;
        const char* path;
        long status;
        const char* body;  // nullptr: not read
    };
    // The rows sit at the edges of the rules: 302 is read under unless_client_or_server_error but
    // not under success_only, while 400 and 599 are the two ends of the range that the former
    // leaves out.
    const Case cases[] = {
        {BodyFor::success_only, "/hello", 200, "hallo"},
        {BodyFor::success_only, "/status/404", 404, nullptr},
        {BodyFor::success_only, "/moved", 302, nullptr},
        // An error body far over the cap is no failure when it is not read.
        {BodyFor::success_only, "/error-body", 500, nullptr},
        {BodyFor::unless_client_or_server_error, "/moved", 302, "weiter"},
        {BodyFor::unless_client_or_server_error, "/status/400", 400, nullptr},
        {BodyFor::unless_client_or_server_error, "/status/599", 599, nullptr},
        {BodyFor::every_status, "/status/404", 404, "status 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        HttpOptions options = plain_options();
        options.body_for = c.rule;
        // Far below the 1,000,000 bytes of /error-body, yet above the other bodies, so reading the
        // wrong one would surface as over_cap.
        options.max_body_bytes = 100;
        auto result = send_http(get((*fake)->base_url() + c.path), options);
        ASSERT_TRUE(result.ok()) << error_name(result.error);
        EXPECT_EQ(result.response->status, c.status);
        // body_read is checked apart from the body, as an unread body and an empty one both look
        // like "".
        EXPECT_EQ(result.response->body_read, c.body != nullptr);
        EXPECT_EQ(result.response->body.view(), c.body ? c.body : "");
    }
}

TEST(SendHttp, StreamsIntoTheSinkInBoundedPieces) {
    auto gate = std::make_shared<Gate>();
    auto fake = FakeHttpsServer::start(service_routes(gate));
    ASSERT_TRUE(fake.ok()) << fake.error();
    for (const char* path : {"/size/100000", "/chunked/100000"}) {
        SCOPED_TRACE(path);
        HttpOptions options = tls_options(**fake);
        // Exactly the size of the body, so the sink must receive everything up to the cap.
        options.max_body_bytes = 100'000;
        std::string sunk;
        std::size_t pieces = 0;
        std::size_t largest = 0;
        options.sink = [&](std::string_view piece) {
            ++pieces;
            largest = std::max(largest, piece.size());
            sunk.append(piece);
            return true;
        };
        auto result = send_http(get((*fake)->base_url() + path), options);
        ASSERT_TRUE(result.ok()) << error_name(result.error);
        EXPECT_TRUE(result.response->body_read);
        // With a sink the body is not kept in the response as well, though body_read is still
        // true.
        EXPECT_TRUE(result.response->body.empty());
        EXPECT_EQ(sunk, std::string(100'000, 'x'));
        EXPECT_LE(largest, 8192u);
        // Follows from the largest piece allowed: 100,000 / 8192 is about 12.2, so at least 13
        // pieces are needed. It also rules out one big piece at the end.
        EXPECT_GE(pieces, 13u);
    }

    HttpOptions options = tls_options(**fake);
    int calls = 0;
    // Accepts two pieces and refuses the third. At no more than 8192 bytes a piece, a body of
    // 100,000 bytes is sure to get that far.
    options.sink = [&](std::string_view) { return ++calls < 3; };
    EXPECT_TRUE(fails_with(send_http(get((*fake)->base_url() + "/size/100000"), options),
                           HttpError::sink_refused));
    // After a refusal the sink must not be called again, not even for data that has already
    // arrived.
    EXPECT_EQ(calls, 3);
}

TEST(SendHttp, PinnedAddressesAreTheOnlyOnesUsed) {
    auto ca = test::TestCa::shared();
    ASSERT_TRUE(ca.ok()) << ca.error();
    // A name that no resolver knows, with a certificate for it (and for localhost, so that only
    // the pins keep a call to localhost away).
    const std::string name = "kalender.invalid";
    // The certificate is valid for both names, so a call to localhost that slipped past the pins
    // would succeed and be noticed, instead of failing on the name check.
    auto cert = (*ca)->issue({.file_stem = "kalender-pins",
                              .common_name = name,
                              .dns_names = {name, "localhost"},
                              .ip_addresses = {},
                              .validity = test::Validity::current,
                              .self_signed = false});
    ASSERT_TRUE(cert.ok()) << cert.error();
    auto gate = std::make_shared<Gate>();
    auto fake = FakeHttpsServer::start(service_routes(gate), {.ca = *ca, .certificate = *cert});
    ASSERT_TRUE(fake.ok()) << fake.error();
    const std::uint16_t port = (*fake)->port();
    const std::string url = "https://" + name + ":" + std::to_string(port) + "/hello";

    struct Case {
        const char* what;
        std::string url;
        std::vector<HttpPin> pins;
        std::optional<HttpConnectTo> connect_to;
        bool reaches;
    };
    // A pin matches by host without regard to case and by exact port, and its addresses are tried
    // until one works. Once there are pins, a URL outside them fails instead of being resolved. A
    // malformed address or a host with a colon fails the call too; libcurl's own resolve entries
    // use the colon as separator.
    const Case cases[] = {
        {"pinned", url, {{name, port, {"127.0.0.1"}}}, {}, true},
        {"pinned in capitals", url, {{"KALENDER.invalid", port, {"127.0.0.1"}}}, {}, true},
        {"the second of two addresses", url, {{name, port, {"::1", "127.0.0.1"}}}, {}, true},
        {"not pinned", url, {}, {}, false},
        {"pinned to a silent loopback address", url, {{name, port, {"127.0.0.2"}}}, {}, false},
        {"a pin for another port", url, {{name, 443, {"127.0.0.1"}}}, {}, false},
        {"a URL outside the pins",
         "https://localhost:" + std::to_string(port) + "/hello",
         {{name, port, {"127.0.0.1"}}},
         {},
         false},
        {"a malformed address", url, {{name, port, {"127.0.0.300"}}}, {}, false},
        {"a host with a separator", url, {{name + ":1", port, {"127.0.0.1"}}}, {}, false},
        // The connection goes to the connect-to address; the name still decides the check.
        {"connected elsewhere",
         "https://" + name + "/hello",
         {{name, 443, {"192.0.2.1"}}},
         HttpConnectTo{name, 443, "127.0.0.1", port},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (*fake)->clear_requests();
        HttpOptions options = tls_options(**fake);
        // Bounds the rows whose address may not answer at all; the total of 20 seconds would end
        // them as well, but later.
        options.connect_timeout = 5s;
        options.pins = c.pins;
        options.connect_to = c.connect_to;
        auto result = send_http(get(c.url), options);
        if (c.reaches) {
            ASSERT_TRUE(result.ok()) << error_name(result.error);
            EXPECT_EQ(result.response->body.view(), "hallo");
        } else {
            EXPECT_TRUE(fails_with(result, HttpError::no_reply));
            // The error alone would not show where the call failed; the empty record shows that no
            // request got through to the server.
            EXPECT_TRUE((*fake)->requests().empty());
        }
    }
}

TEST(SendHttp, RefusesOtherSchemesAndCredentialsInTheAddress) {
    auto gate = std::make_shared<Gate>();
    auto fake = FakeHttpServer::start(service_routes(gate));
    ASSERT_TRUE(fake.ok()) << fake.error();
    const std::string hostport = "127.0.0.1:" + std::to_string((*fake)->port());
    struct Case {
        std::string url;
        bool allow_http;
    };
    // These are refused as no_reply, not as invalid_method. The first URL is fine in itself and
    // fails because allow_http is false. The NUL row gives a length of 3, since otherwise the path
    // would end at the NUL and be a valid "/".
    const Case cases[] = {
        {"http://" + hostport + "/hello", false},
        {"ftp://" + hostport + "/hello", true},
        {"http://alice:geheim@" + hostport + "/hello", true},
        {"http://" + hostport + "/hel lo", true},
        {std::string("http://") + hostport + std::string("/\0x", 3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        HttpOptions options = plain_options();
        options.allow_http = c.allow_http;
        EXPECT_TRUE(fails_with(send_http(get(c.url), options), HttpError::no_reply));
    }
    EXPECT_TRUE((*fake)->requests().empty());
}

TEST(SendHttp, RefusesACertificateOfAnotherCaOrAnotherName) {
    auto shared = test::TestCa::shared();
    ASSERT_TRUE(shared.ok()) << shared.error();
    // Kept in a local for the whole test because the first row below holds a pointer to it.
    auto other_ca = test::TestCa::create();
    ASSERT_TRUE(other_ca.ok()) << other_ca.error();
    // Signed by the CA the client trusts, so the chain is good and the host name is the one reason
    // left to refuse it.
    auto other_name = (*shared)->other_host("anderer.example");
    ASSERT_TRUE(other_name.ok()) << other_name.error();
    struct Case {
        const char* what;
        FakeHttpsServer::Options fake;
    };
    const Case cases[] = {
        {"another CA", {.ca = &*other_ca}},
        {"another name", {.ca = *shared, .certificate = *other_name}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto gate = std::make_shared<Gate>();
        auto fake = FakeHttpsServer::start(service_routes(gate), c.fake);
        ASSERT_TRUE(fake.ok()) << fake.error();
        HttpOptions options = plain_options();
        options.allow_http = false;
        // The shared CA is trusted in both rows, not the one of the fake at hand as in
        // tls_options; for the first row that would make the certificate acceptable.
        options.ca_file = (*shared)->ca_file().string();
        EXPECT_TRUE(fails_with(send_http(get((*fake)->base_url() + "/hello"), options),
                               HttpError::no_reply));
        // The refusal has to come during the handshake: with the request already sent, its headers
        // would have reached the wrong server.
        EXPECT_TRUE((*fake)->requests().empty());
    }
}

// The WebDAV methods with the caller's Depth, Content-Type and Basic authorization.
TEST(SendHttp, SpeaksWebDavMethodsWithRadicale) {
    auto dav = test::RadicalePeer::start({});
    ASSERT_TRUE(dav.ok()) << dav.error();
    const auto& user = (*dav)->user();
    ASSERT_TRUE((*dav)->add_calendar(user.name, "work", "Arbeit").ok());
    const std::string url =
        (*dav)->base_url() + test::RadicalePeer::calendar_path(user.name, "work");
    const std::string login = user.name + ":" + user.password;
    // Basic authorization is the base64 of "name:password". The encoder takes bytes, hence the
    // cast and the explicit length.
    const std::string basic =
        crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(login.data()), login.size()});

    // The two calls differ in the Authorization header alone, so the 401 of the second can be put
    // down to its absence.
    auto propfind = [&](bool authorized) {
        HttpRequest request;
        request.method = "PROPFIND";
        request.url = url;
        request.headers = {header("Depth", "0"),
                           header("Content-Type", "application/xml; charset=utf-8")};
        if (authorized) request.headers.push_back(header("Authorization", "Basic " + basic));
        // With Depth 0 the question is about the calendar itself, and displayname is the title it
        // was created with, which the answer must contain.
        request.body = crypto::SecretString(
            R"(<?xml version="1.0" encoding="utf-8"?>)"
            R"(<d:propfind xmlns:d="DAV:"><d:prop><d:displayname/></d:prop></d:propfind>)");
        // Set by hand because tls_options takes a FakeHttpsServer, while this peer has a CA file
        // of its own.
        HttpOptions options = plain_options();
        options.allow_http = false;
        options.ca_file = (*dav)->ca_file().string();
        return send_http(request, options);
    };
    auto found = propfind(true);
    ASSERT_TRUE(found.ok()) << error_name(found.error);
    EXPECT_EQ(found.response->status, 207);
    EXPECT_NE(found.response->body.view().find("Arbeit"), std::string_view::npos)
        << found.response->body.view();

    auto refused = propfind(false);
    // A refused login is still an answer, so ok() holds and the 401 is read from the status.
    ASSERT_TRUE(refused.ok()) << error_name(refused.error);
    EXPECT_EQ(refused.response->status, 401);

    // REPORT is a second method that carries a body, here with Depth 1 to include the entries of
    // the calendar. The test adds no events, so it checks the 207 and not the content.
    HttpRequest report;
    report.method = "REPORT";
    report.url = url;
    report.headers = {header("Depth", "1"), header("Content-Type", "application/xml"),
                      header("Authorization", "Basic " + basic)};
    report.body = crypto::SecretString(
        R"(<?xml version="1.0" encoding="utf-8"?>)"
        R"(<c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
        R"(<d:prop><d:getetag/></d:prop><c:filter><c:comp-filter name="VCALENDAR"/></c:filter>)"
        R"(</c:calendar-query>)");
    HttpOptions options = plain_options();
    options.allow_http = false;
    options.ca_file = (*dav)->ca_file().string();
    auto listed = send_http(report, options);
    ASSERT_TRUE(listed.ok()) << error_name(listed.error);
    EXPECT_EQ(listed.response->status, 207);
}

}  // namespace
}  // namespace quill::platform::net
