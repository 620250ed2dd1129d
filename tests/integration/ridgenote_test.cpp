// kb_request against the fake knowledge service at the service's own address (connect-to seam):
// what goes on the wire, the knowledge guard, the size caps, the status sentences, Retry-After,
// the reply checks, redirects and the time limits (small limits through the seams).
#include "knowledge/ridgenote.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_https.hpp"
#include "support/fake_ridgenote.hpp"

namespace quill::ridgenote {
namespace {

using namespace std::chrono_literals;
using test::FakeRidgenote;
using test::RidgenoteReply;

// The only key the fake is started with, so a request with another one is answered with 401.
const std::string kKey = std::string(mail_key_prefix) + std::string(64, 'e');
// Expected wherever no reply head arrives: refused paths, failed connections, rejected
// certificates and a head that is too late. Once the head is there, a broken body has a sentence
// of its own.
const std::string kUnreachable =
    "Ridgenote ist nicht erreichbar. Der Auftrag kann mit derselben Kennung erneut angefragt "
    "werden.";
const std::string kOtherStatus =
    "Die Ridgenote-Anfrage ist fehlgeschlagen. Bitte später erneut versuchen.";
const std::string kNotJson = "Ridgenote hat keine gültige JSON-Antwort geliefert.";

// Sends requests through kb_request itself, with nothing between it and the fake. The export is
// allowed by default, so bodies go out as given; the guard test switches it off.
class RidgenoteTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fake = FakeRidgenote::start({.keys = {kKey}});
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        config_.api_key = platform::crypto::SecretString(kKey);
        config_.knowledge_export_allowed = true;
    }

    // Leaving out the body or the key passes none at all, which differs from passing an empty one.
    // The seams are taken from fake_ on each call, so this cannot be used once fake_ is reset.
    Result<KbReply> send(std::string_view method, std::string_view path,
                         std::optional<Json> body = std::nullopt,
                         std::optional<std::string> key = std::nullopt) {
        return kb_request(config_, method, path, body, key, fake_->seams());
    }
    // The sentence of a request that must fail.
    std::string refused(std::string_view method, std::string_view path,
                        std::optional<Json> body = std::nullopt) {
        auto r = send(method, path, std::move(body));
        EXPECT_FALSE(r.ok()) << method << " " << path;
        // The placeholder makes a wrongly answered request show up in the caller's comparison,
        // instead of asking a successful result for its error.
        return r.ok() ? std::string("<answered>") : r.error();
    }

    std::unique_ptr<FakeRidgenote> fake_;
    Config config_;
};

TEST_F(RidgenoteTransportTest, WhatGoesOnTheWire) {
    // The inner keys are given as b, a and the text holds an umlaut and a line break, so that the
    // order and escaping of the sent bytes can be checked below.
    const Json body = {{"accountId", "mailbox-1"},
                       {"messageId", "m"},
                       {"text", "Grüße\n"},
                       {"z", {{"b", 1}, {"a", 2}}}};
    const Json before = body;
    auto reply = send("POST", "/api/mail/analyze", body, "corvalis-1234");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->value["status"], "queued");
    // The 5 is the hint in the fake's own answer to an analysis, as opposed to the default of 2
    // used for the reply without a hint below.
    EXPECT_EQ(reply->retry_after, 5u);
    EXPECT_EQ(body, before);

    auto capabilities = send("GET", "/api/mail/capabilities");
    ASSERT_TRUE(capabilities.ok()) << capabilities.error();
    EXPECT_EQ(capabilities->value["kind"], "personal");
    EXPECT_EQ(capabilities->retry_after, 2u);  // no hint

    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/mail/analyze");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Idempotency-Key"), "corvalis-1234");
    EXPECT_EQ(seen[0].body, *encode_kb_request(body));
    // Spelled out as well, since the comparison above only shows agreement with encode_kb_request.
    // The bytes are compact, keys are sorted at both levels, umlauts stay as UTF-8 and the line
    // break becomes a backslash and an n.
    EXPECT_EQ(seen[0].body,
              R"({"accountId":"mailbox-1","messageId":"m","text":"Grüße\n","z":{"a":2,"b":1}})");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");  // also without a body
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + kKey);
    // Without a key the header is left out altogether, not sent empty.
    EXPECT_FALSE(seen[1].headers.count("Idempotency-Key"));
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_NE(seen[0].remote_port, seen[1].remote_port);  // no connection is kept

    // The same key gets the same analysis back; the caller repeats, the transport never does.
    auto again = send("POST", "/api/mail/analyze", body, "corvalis-1234");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->value["analysisId"], reply->value["analysisId"]);
    EXPECT_EQ(fake_->analysis_count(), 1u);
    // Three sends, three requests: a hidden repeat inside the transport would raise this count
    // while the number of analyses stayed at 1.
    EXPECT_EQ(fake_->requests().size(), 3u);

    // The key is well enough formed to be sent; it is the service that refuses it.
    config_.api_key = platform::crypto::SecretString(std::string(mail_key_prefix) + "0");
    EXPECT_EQ(refused("GET", "/api/mail/capabilities"),
              "Ridgenote: Der Mail-API-Key ist ungültig oder wurde widerrufen (401).");
}

TEST_F(RidgenoteTransportTest, KnowledgeGuardOnTheWire) {
    config_.knowledge_export_allowed = false;
    // One of the two paths that would hand over knowledge. With the export off they are refused
    // outright and nothing is sent, while the analysis further down is sent with its flags
    // corrected.
    const std::string knowledge = "/api/mail/analyses/ma_" + std::string(32, '1') + "/knowledge";
    for (const std::string& path : {knowledge, std::string("/api/mail/customer-messages")})
        EXPECT_EQ(refused("POST", path, Json{{"mode", "full"}}),
                  "Die Wissensübernahme ist für dieses Konto gesperrt.");
    EXPECT_TRUE(fake_->requests().empty());

    // Both flags ask for the opposite of what the guard permits, so the guard has to overwrite
    // them and not just fill in missing ones.
    const Json body = {{"accountId", "a"},
                       {"messageId", "m"},
                       {"excludeFromKnowledge", false},
                       {"useKnowledge", true}};
    ASSERT_TRUE(send("POST", "/api/mail/analyze", body).ok());
    // The flags are changed in what is sent, not in the caller's JSON.
    EXPECT_EQ(body["excludeFromKnowledge"], false);
    EXPECT_EQ(body["useKnowledge"], true);
    fake_->script({.body = "{}"});
    ASSERT_TRUE(send("POST", "/api/mail/embeddings", Json{{"input", {"x"}}}).ok());
    fake_->script({.body = "{}"});
    ASSERT_TRUE(send("PUT", "/api/mail/mailboxes", Json{{"useKnowledge", true}}).ok());
    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 3u);
    // excludeFromKnowledge was turned from false to true, and useKnowledge from true to false.
    EXPECT_EQ(
        seen[0].body,
        R"({"accountId":"a","excludeFromKnowledge":true,"messageId":"m","useKnowledge":false})");
    // Here the exclusion is added although the caller never named it. useKnowledge is not added,
    // as it was not there.
    EXPECT_EQ(seen[1].body, R"({"excludeFromKnowledge":true,"input":["x"]})");
    // The mailbox request keeps its useKnowledge and gets no exclusion: the guard does not rewrite
    // every request.
    EXPECT_EQ(seen[2].body, R"({"useKnowledge":true})");

    // Allowed: sent as given.
    fake_->clear_requests();
    // From here on the same guarded path goes through, and its body is left alone.
    config_.knowledge_export_allowed = true;
    fake_->script({.body = "{}"});
    ASSERT_TRUE(send("POST", "/api/mail/customer-messages", Json{{"useKnowledge", true}}).ok());
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(fake_->requests()[0].body, R"({"useKnowledge":true})");
}

TEST_F(RidgenoteTransportTest, RequestsRefusedBeforeSending) {
    // {"text":"…"} is 11 bytes around the text.
    fake_->script({.body = "{}"});
    // The frame of 11 bytes plus a text of cap - 11 makes exactly the cap. At 256 KiB, or 262,144
    // bytes, that is a text of 262,133 letters. The limit applies to the encoded body, not to the
    // text.
    ASSERT_TRUE(
        send("POST", "/api/mail/embeddings", Json{{"text", std::string(kb_request_cap - 11, 'a')}})
            .ok());
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(fake_->requests()[0].body.size(), kb_request_cap);
    fake_->clear_requests();

    // One letter more gives 11 + cap - 10, which is cap + 1, the smallest size that is refused.
    EXPECT_EQ(
        refused("POST", "/api/mail/embeddings",
                Json{{"text", std::string(kb_request_cap - 10, 'a')}}),
        "Die Ridgenote-Anfrage überschreitet 256 KiB. Bitte Mailverlauf oder Kategorien kürzen.");
    // The single byte E9 is not valid UTF-8, so no JSON can be produced from the text.
    EXPECT_EQ(refused("POST", "/api/mail/embeddings", Json{{"text", "caf\xE9"}}),
              "Die Ridgenote-Anfrage konnte nicht erstellt werden.");
    // A space cannot be part of an HTTP method, as it would end the method within the request
    // line.
    EXPECT_EQ(refused("GE T", "/api/mail/capabilities"), "Ungültige Anfrage.");
    EXPECT_EQ(refused("", "/api/mail/capabilities"), "Ungültige Anfrage.");
    // Anything but a plain path would change the URL's host or its shape.
    for (const char* path : {"@evil.example/x", "", ".evil.example/", "/a b", "/a\r\nX: y", "/ä"})
        EXPECT_EQ(refused("GET", path), kUnreachable) << path;
    // The list was cleared after the accepted request, so this covers all refusals since then.
    // Directly after a host name, a leading @ would turn that name into user info and a leading
    // dot would lengthen it; a line break could start a header of its own.
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(RidgenoteTransportTest, StatusSentences) {
    struct Case {
        int status;
        std::string sentence;
    };
    // Only eight codes have a sentence of their own; the rest share the general one, redirect
    // codes and other 5xx codes included. Keep 404 as the fourth entry, since the last check of
    // this test reads its sentence as cases[3].
    const Case cases[] = {
        {400, "Ridgenote: Die Anfrage entspricht nicht dem API-Vertrag (400)."},
        {401, "Ridgenote: Der Mail-API-Key ist ungültig oder wurde widerrufen (401)."},
        {403, "Ridgenote: Für diese Aktion fehlt die Berechtigung (403)."},
        {404,
         "Ridgenote: Auftrag oder Endpunkt nicht verfügbar (404). Die API ist möglicherweise noch "
         "nicht freigegeben."},
        {409,
         "Ridgenote: Zustands- oder Versionskonflikt (409). Es wurde nichts überschrieben. Für "
         "eine "
         "vorhandene Notiz ist die aktuelle Dokumentversion erforderlich."},
        {413, "Ridgenote: Die Anfrage ist zu groß (413)."},
        {429, "Ridgenote: Zu viele offene Aufträge (429). Bitte später erneut versuchen."},
        {503, "Ridgenote ist vorübergehend nicht verfügbar (503). Bitte später erneut versuchen."},
        {300, kOtherStatus},
        {304, kOtherStatus},
        {402, kOtherStatus},
        {418, kOtherStatus},
        {422, kOtherStatus},
        {500, kOtherStatus},
        {502, kOtherStatus},
        {504, kOtherStatus},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A JSON body and a usable hint change nothing.
        fake_->script({.status = c.status, .retry_after = "9", .body = R"({"error":"x"})"});
        EXPECT_EQ(refused("GET", "/api/mail/capabilities"), c.sentence);
    }
    // An unknown analysis is the fake's own 404.
    EXPECT_EQ(refused("GET", "/api/mail/analyses/ma_" + std::string(32, 'f')), cases[3].sentence);
}

TEST_F(RidgenoteTransportTest, RetryAfterFromTheHead) {
    struct Case {
        // None means that the reply has no such header at all.
        std::optional<std::string> header;
        std::uint32_t seconds;
    };
    // Readable numbers are held between 2 and 60: "1" becomes 2 and "61" becomes 60. Whatever is
    // not a plain number of seconds counts as no hint and gives 2. That includes the twenty nines,
    // which exceed even 64 bits: they fall back to 2 and are not cut to 60.
    const Case cases[] = {
        {std::nullopt, 2},
        {"0", 2},
        {"1", 2},
        {"2", 2},
        {"45", 45},
        {"61", 60},
        {"+7", 7},
        {"007", 7},
        {"-7", 2},
        {"7.5", 2},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 2},
        {"99999999999999999999", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        // A 202 is a success like a 200: its body is returned and its hint is used.
        fake_->script({.status = 202, .retry_after = c.header, .body = R"({"ok":true})"});
        auto r = send("GET", "/api/mail/capabilities");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->retry_after, c.seconds);
        EXPECT_EQ(r->value, (Json{{"ok", true}}));
    }
}

TEST_F(RidgenoteTransportTest, ReplyBodies) {
    struct Case {
        int status;
        std::string body;
        std::optional<Json> value;  // none: the invalid-JSON sentence
    };
    // Any JSON value may stand at the top, not only an object, and white space around it is
    // allowed. An empty body is refused even with 204. The last case is valid JSON, but 200 arrays
    // inside each other go beyond the accepted depth.
    const Case cases[] = {
        {200, "null", Json(nullptr)},
        {200, " [1,2] \n", Json::array({1, 2})},
        {200, "\"Text\"", Json("Text")},
        {201, "7", Json(7)},
        {200, "", std::nullopt},
        {204, "", std::nullopt},
        {200, "{\"a\":1} x", std::nullopt},
        {200, "{\"a\":", std::nullopt},
        {200, "<html>Fehler</html>", std::nullopt},
        {200, "\"caf\xE9\"", std::nullopt},
        {200, std::string(200, '[') + std::string(200, ']'), std::nullopt},  // too deep to read
    };
    for (const Case& c : cases) {
        // Shortened because the nested case alone is 400 bytes long.
        SCOPED_TRACE(c.body.substr(0, 40));
        fake_->script({.status = c.status, .body = c.body});
        auto r = send("GET", "/api/mail/capabilities");
        // Asks whether a value is expected, not whether it is null: for the body "null" the
        // optional holds a JSON null and takes this branch.
        if (c.value) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->value, *c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), kNotJson);
        }
    }

    // Exactly the reply cap is read; one byte more is refused.
    const std::string exact = "\"" + std::string(kb_reply_cap - 2, 'a') + "\"";
    // Two quotation marks around cap - 2 letters make exactly the cap, counted in bytes of the
    // body as received.
    fake_->script({.body = exact});
    auto whole = send("GET", "/api/mail/capabilities");
    ASSERT_TRUE(whole.ok()) << whole.error();
    // The parsed text has lost its quotation marks, so it is two bytes shorter than the body.
    EXPECT_EQ(whole->value.get_ref<const std::string&>().size(), kb_reply_cap - 2);
    // cap - 1 letters and two quotation marks make cap + 1.
    fake_->script({.body = "\"" + std::string(kb_reply_cap - 1, 'a') + "\""});
    EXPECT_EQ(refused("GET", "/api/mail/capabilities"),
              "Ridgenote hat eine zu große Antwort geliefert.");
    // A body far over the cap on an error status is never read.
    fake_->script({.status = 500, .body = std::string(3 * kb_reply_cap, 'x')});
    // The sentence of the status and not the one about size: the status is judged first.
    EXPECT_EQ(refused("GET", "/api/mail/capabilities"), kOtherStatus);
}

TEST_F(RidgenoteTransportTest, RedirectIsNotFollowed) {
    // A second server that would answer any GET with good JSON, so a followed redirect would have
    // somewhere to arrive.
    test::FakeHttpsServer::Routes routes;
    routes.get(".*", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"apiVersion":"1"})", "application/json");
    });
    auto elsewhere = test::FakeHttpsServer::start(std::move(routes));
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
    // 307 and 308 keep the method when followed, 301 and 302 may change it; none of them is
    // followed.
    for (int status : {301, 302, 307, 308}) {
        fake_->script({.status = status,
                       .body = "{}",
                       .location = (*elsewhere)->base_url() + "/api/mail/capabilities"});
        EXPECT_EQ(refused("GET", "/api/mail/capabilities"), kOtherStatus);
    }
    // The sentence alone would not prove it, as a redirect could be followed and still fail. The
    // empty list shows that the target was never asked.
    EXPECT_TRUE((*elsewhere)->requests().empty());
}

TEST_F(RidgenoteTransportTest, TimeLimitsAndBrokenReplies) {
    KbSeams seams = fake_->seams();
    // The fake holds back for 5 seconds, far beyond these 300 ms, so the limits end the request
    // and not the fake.
    seams.head_timeout = 300ms;
    seams.read_timeout = 300ms;
    // Needed because send() takes the seams from the fake anew and would lose the short limits.
    auto with_limits = [&](std::string_view path) {
        auto r = kb_request(config_, "GET", path, std::nullopt, std::nullopt, seams);
        EXPECT_FALSE(r.ok());
        return r.ok() ? std::string("<answered>") : r.error();
    };
    // No head within the head limit.
    fake_->script({.body = "{}", .delay = 5s});
    EXPECT_EQ(with_limits("/api/mail/capabilities"), kUnreachable);
    // A head, part of the body, then nothing within the read limit.
    fake_->script(
        {.body = R"({"text":")" + std::string(500, 'a') + "\"}", .drop_after = 10, .stall = 5s});
    // The head had arrived in time, so this is an interrupted reply and no longer an unreachable
    // service.
    EXPECT_EQ(with_limits("/api/mail/capabilities"), "Ridgenote-Antwort wurde unterbrochen.");
    // The connection ends before the announced body is complete.
    fake_->script({.body = std::string(1000, ' ') + "{}", .drop_after = 100});
    // Sent with the usual limits: 100 of the announced 1,002 bytes come, then the connection
    // closes, and no timeout is involved. The part received is not parsed.
    EXPECT_EQ(refused("GET", "/api/mail/capabilities"), "Ridgenote-Antwort wurde unterbrochen.");

    // Nobody listening at the address the service's name is taken to.
    KbSeams closed = fake_->seams();
    // Must be read before fake_ is reset, as the address comes from the fake.
    auto port = closed.connect_to->to_port;
    fake_.reset();  // the port is free again
    closed.connect_to->to_port = port;
    // Calls kb_request directly: send() would go through fake_, which is gone by now.
    auto r =
        kb_request(config_, "GET", "/api/mail/capabilities", std::nullopt, std::nullopt, closed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kUnreachable);
}

TEST_F(RidgenoteTransportTest, TheServiceCertificateIsChecked) {
    // The same fake trusted through another CA is not the service.
    auto other_ca = test::TestCa::create();
    ASSERT_TRUE(other_ca.ok()) << other_ca.error();
    KbSeams seams = fake_->seams();
    // Only the trusted CA changes; address, name and server stay the same, so the refusal can only
    // come from the certificate check.
    seams.ca_file = other_ca->ca_file().string();
    auto r =
        kb_request(config_, "GET", "/api/mail/capabilities", std::nullopt, std::nullopt, seams);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kUnreachable);
    // A certificate for localhost only does not pass for the service's name.
    auto plain = test::FakeHttpsServer::start({});
    ASSERT_TRUE(plain.ok()) << plain.error();
    // Taken afresh, so the foreign CA from above does not carry over into the second case.
    seams = fake_->seams();
    seams.connect_to->to_port = (*plain)->port();
    r = kb_request(config_, "GET", "/api/mail/capabilities", std::nullopt, std::nullopt, seams);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kUnreachable);
    // Both connections fail in the TLS handshake, before any HTTP is sent. Neither server has
    // therefore seen the Authorization header with the key.
    EXPECT_TRUE(fake_->requests().empty());
    EXPECT_TRUE((*plain)->requests().empty());
}

}  // namespace
}  // namespace quill::ridgenote
