// The fake HTTPS service base and the test CA's certificate variants, checked with libcurl and
// with OpenSSL's own default trust (SSL_CERT_FILE).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdlib>
#include <optional>

#include "support/curl_client.hpp"
#include "support/fake_https.hpp"
#include "support/line_client.hpp"

namespace quill::test {
namespace {

// Checks a fake HTTPS server over loopback with libcurl, a line-based TLS client and a bare
// OpenSSL handshake. The routes built here serve all the tests: a token endpoint that accepts one
// grant type, and an item lookup that echoes the number in its path. Each test starts its own
// server, sends requests that trust a chosen CA file, and then compares replies, recorded requests
// or verification errors. The certificate tests pass a different server certificate through the
// options before starting. The last test changes the process environment, so it has to restore it
// before it ends.
FakeHttpsServer::Routes token_routes() {
    FakeHttpsServer::Routes routes;
    routes.post(
        "/oauth2/v2.0/token", [](const httplib::Request& request, httplib::Response& response) {
            // A missing parameter reads as an empty string, so a request without grant_type gets
            // the same 400 as one with a wrong value.
            if (request.get_param_value("grant_type") != "refresh_token") {
                response.status = 400;
                response.set_content(R"({"error":"unsupported_grant_type"})", "application/json");
                return;
            }
            response.set_content(R"({"access_token":"neu","expires_in":3600})", "application/json");
        });
    // The pattern is matched against the path without its query, so "/items/42?view=full" still
    // captures "42".
    routes.get(R"(/items/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content("item " + request.matches[1].str(), "text/plain");
    });
    return routes;
}

// The path goes into the URL as given: callers supply the leading slash and have any query already
// encoded.
CurlRequest to(const FakeHttpsServer& fake, const std::string& path) {
    CurlRequest request;
    request.url = fake.base_url() + path;
    request.ca_file = fake.ca_file();
    return request;
}

TEST(FakeHttps, AnswersFromItsRoutesAndRecordsEveryRequest) {
    auto fake = FakeHttpsServer::start(token_routes());
    ASSERT_TRUE(fake.ok()) << fake.error();

    CurlRequest post = to(**fake, "/oauth2/v2.0/token");
    post.method = "POST";
    post.headers = {"Content-Type: application/x-www-form-urlencoded"};
    // The scope is sent percent-encoded on purpose: the recorded body must keep "mail%20offline"
    // while the parsed parameter reads "mail offline".
    post.body = "grant_type=refresh_token&refresh_token=alt&scope=mail%20offline";
    auto token = curl_request(post);
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(token->status, 200);
    EXPECT_EQ(token->body, R"({"access_token":"neu","expires_in":3600})");
    EXPECT_EQ(token->header("content-type"), "application/json");

    auto item = curl_request(to(**fake, "/items/42?view=full"));
    ASSERT_TRUE(item.ok()) << item.error();
    EXPECT_EQ(item->body, "item 42");

    // An unrouted path still gives an ok() result, because ok() reports on the transfer and the
    // HTTP outcome is in status.
    auto unknown = curl_request(to(**fake, "/nowhere"));
    ASSERT_TRUE(unknown.ok()) << unknown.error();
    EXPECT_EQ(unknown->status, 404);

    // The unrouted request counts as well, hence three. The indexes below rely on the requests
    // having been sent strictly one after another.
    auto seen = (*fake)->wait_for_requests(3);
    ASSERT_TRUE(seen.ok()) << seen.error();
    ASSERT_EQ(seen->size(), 3u);
    EXPECT_EQ((*seen)[0].method, "POST");
    EXPECT_EQ((*seen)[0].path, "/oauth2/v2.0/token");
    EXPECT_EQ((*seen)[0].body, post.body);
    EXPECT_EQ((*seen)[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ((*seen)[0].params.find("scope")->second, "mail offline");
    EXPECT_EQ((*seen)[1].path, "/items/42");
    // target keeps the query string that path drops.
    EXPECT_EQ((*seen)[1].target, "/items/42?view=full");
    EXPECT_EQ((*seen)[1].params.find("view")->second, "full");
    EXPECT_EQ((*seen)[2].path, "/nowhere");
}

// Each certificate variant against a client that trusts only the test CA.
TEST(FakeHttps, CertificateVariantsFailVerificationForTheirOwnReason) {
    auto ca = TestCa::shared();
    ASSERT_TRUE(ca.ok()) << ca.error();
    // Holding the certificate as a Result delays the check until the loop, where a failure is
    // reported under the name of its case.
    struct Case {
        const char* name;
        Result<CertFiles> cert;
        const char* openssl_reason;  // empty: verification passes
    };
    Case cases[] = {
        {"server", (*ca)->server(), ""},
        {"other host", (*ca)->other_host(), "hostname mismatch"},
        {"expired", (*ca)->expired(), "certificate has expired"},
        {"not yet valid", (*ca)->not_yet_valid(), "certificate is not yet valid"},
        {"self-signed", (*ca)->self_signed(), "self-signed certificate"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.cert.ok()) << c.cert.error();
        // A new server per case gives each one an empty request log, which the failure branch
        // depends on.
        FakeHttpsServer::Options options;
        options.certificate = *c.cert;
        auto fake = FakeHttpsServer::start(token_routes(), options);
        ASSERT_TRUE(fake.ok()) << fake.error();

        // This client supplies the OpenSSL error text to compare; for curl, success or failure is
        // enough.
        auto by_name = LineClient::connect_tls((*fake)->port(), {(*ca)->ca_file(), "localhost"});
        auto reply = curl_request(to(**fake, "/items/1"));
        if (std::string(c.openssl_reason).empty()) {
            EXPECT_TRUE(by_name.ok()) << by_name.error();
            ASSERT_TRUE(reply.ok()) << reply.error();
            EXPECT_EQ(reply->body, "item 1");
            // The normal certificate has to cover the loopback address as well as the name
            // localhost.
            auto by_ip = LineClient::connect_tls((*fake)->port(), {(*ca)->ca_file(), "127.0.0.1"});
            EXPECT_TRUE(by_ip.ok()) << by_ip.error();
        } else {
            ASSERT_FALSE(by_name.ok());
            EXPECT_NE(by_name.error().find(c.openssl_reason), std::string::npos) << by_name.error();
            EXPECT_FALSE(reply.ok());
            // A client that rejects the certificate stops during the handshake, so no HTTP request
            // may have been recorded.
            EXPECT_TRUE((*fake)->requests().empty());
        }
    }
}

TEST(FakeHttps, OtherHostCertificateIsValidForThatHost) {
    auto ca = TestCa::shared();
    ASSERT_TRUE(ca.ok()) << ca.error();
    auto cert = (*ca)->other_host("login.example");
    ASSERT_TRUE(cert.ok()) << cert.error();
    FakeHttpsServer::Options options;
    options.certificate = *cert;
    auto fake = FakeHttpsServer::start(token_routes(), options);
    ASSERT_TRUE(fake.ok()) << fake.error();
    CurlRequest request;
    const std::string port = std::to_string((*fake)->port());
    request.url = "https://login.example:" + port + "/items/7";
    // This is curl's host:port:address form, and its port must equal the one in the URL. The
    // connection goes to loopback while the certificate is still checked against login.example.
    request.resolve = "login.example:" + port + ":127.0.0.1";
    request.ca_file = (*fake)->ca_file();
    auto reply = curl_request(request);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, "item 7");
}

// The program's OpenSSL layer may trust the test CA through OpenSSL's own SSL_CERT_FILE.
TEST(FakeHttps, OpenSslDefaultTrustHonoursSslCertFile) {
    auto fake = FakeHttpsServer::start(token_routes());
    ASSERT_TRUE(fake.ok()) << fake.error();
    // A bare OpenSSL client with the library's default trust, as the shipped program has.
    auto handshake = [&]() -> long {
        // The context is built anew on each call because the default verify paths look up
        // SSL_CERT_FILE when they are set; a reused context would miss the later change.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // Stays -1 if the TCP connection fails, which differs from X509_V_OK (0).
        long result = -1;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons((*fake)->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // This call just sends the name to the server; the next one makes verification compare
            // it with the certificate.
            SSL_set_tlsext_host_name(ssl, "localhost");
            SSL_set1_host(ssl, "localhost");
            result = SSL_connect(ssl) == 1 ? X509_V_OK : SSL_get_verify_result(ssl);
            // SSL_set_fd does not hand over the descriptor, so freeing the session leaves the
            // socket open and it is closed separately.
            SSL_free(ssl);
        }
        ::close(fd);
        SSL_CTX_free(ctx);
        // OpenSSL's error queue belongs to the thread, so entries from a rejected handshake would
        // otherwise linger into later calls.
        ERR_clear_error();
        return result;
    };
    const char* inherited = std::getenv("SSL_CERT_FILE");
    // Copied because setenv may invalidate the pointer from getenv. nullopt keeps "not set" apart
    // from "set but empty".
    const std::optional<std::string> saved =
        inherited ? std::optional<std::string>(inherited) : std::nullopt;
    // This first run is the control: it shows that a later success comes from SSL_CERT_FILE and
    // not from roots already installed.
    EXPECT_NE(handshake(), X509_V_OK) << "the default roots must not know the test CA";
    ::setenv("SSL_CERT_FILE", (*fake)->ca_file().c_str(), 1);
    // The result is stored and judged after the variable has been restored, so the handshake is
    // all that runs with the changed value.
    long trusted = handshake();
    if (saved)
        ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(trusted, X509_V_OK) << X509_verify_cert_error_string(trusted);
}

}  // namespace
}  // namespace quill::test
