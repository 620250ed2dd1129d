// Embedding requests against the fake knowledge service at the service's own address: what goes
// on the wire, the checks before sending, every check of the reply, and mail found by meaning
// through the index file.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "assistant/semantic.hpp"
#include "assistant/semantic_service.hpp"
#include "profile/app_store.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/temp_dir.hpp"

namespace quill::semantic_service {
namespace {

using Json = nlohmann::json;
using platform::crypto::SecretString;
using semantic::Vector;
using test::EmbeddingFault;
using test::FakeRidgenote;
using test::RidgenoteReply;

const std::string kKey = "rn_mail_" + std::string(64, 'b');
const std::string bad_texts = "Embeddings erlauben 1–16 Texte mit jeweils höchstens 4.000 Zeichen.";

class Embeddings : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fake = FakeRidgenote::start({.keys = {kKey}});
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        config_.api_key = SecretString(kKey);
    }

    Result<std::vector<Vector>> embed(const std::vector<std::string>& texts) {
        return request_embeddings(config_, texts, fake_->seams());
    }
    std::string refused(const std::vector<std::string>& texts) {
        auto r = embed(texts);
        return r.ok() ? std::string("<embedded>") : r.error();
    }
    // A reply of the given "data" elements, otherwise valid.
    void script_data(Json data, Json extra = Json::object()) {
        Json reply = {{"stored", false}, {"model", "Qwen/Qwen3-Embedding-0.6B"}, {"data", data}};
        reply.update(extra);
        fake_->script({.body = reply.dump()});
    }
    static Json vector_json(const Vector& v) {
        Json out = Json::array();
        for (float x : v) out.push_back(static_cast<double>(x));
        return out;
    }
    static Json element(Json embedding, std::optional<Json> index = std::nullopt) {
        Json e = {{"embedding", std::move(embedding)}};
        if (index) e["index"] = *index;
        return e;
    }

    std::unique_ptr<FakeRidgenote> fake_;
    ridgenote::Config config_;
};

TEST_F(Embeddings, WhatGoesOnTheWireAndComesBack) {
    const std::vector<std::string> texts = {"  Angebot für Dienstag\n", "Rechnung März", "x"};
    auto vectors = embed(texts);
    ASSERT_TRUE(vectors.ok()) << vectors.error();
    ASSERT_EQ(vectors->size(), 3u);
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ((*vectors)[i], FakeRidgenote::embed_text(texts[i])) << i;  // not scaled

    auto seen = fake_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/mail/embeddings");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kKey);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    const std::string idempotency = seen[0].header("Idempotency-Key");
    EXPECT_TRUE(idempotency.starts_with("corvalis-")) << idempotency;
    EXPECT_EQ(idempotency.size(), 9u + 36u);
    EXPECT_EQ(Json::parse(seen[0].body), (Json{{"model", "Qwen/Qwen3-Embedding-0.6B"},
                                               {"input", texts},
                                               {"inputType", "mail"},
                                               {"excludeFromKnowledge", true}}));
    // Every request has a key of its own.
    ASSERT_TRUE(embed({"y"}).ok());
    EXPECT_NE(fake_->requests()[1].header("Idempotency-Key"), idempotency);
}

TEST_F(Embeddings, TextsAreCheckedBeforeSending) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // outside the BMP: two UTF-16 units
    std::string two_thousand_emoji;
    for (int i = 0; i < 2000; ++i) two_thousand_emoji += emoji;
    struct Case {
        std::vector<std::string> texts;
        bool sent;
    } cases[] = {
        {{}, false},
        {std::vector<std::string>(17, "a"), false},
        {std::vector<std::string>(16, "a"), true},
        {{"a", " \t\r\n "}, false},
        {{"\u3000\u00a0"}, false},  // Unicode white space too
        {{std::string(4000, 'a')}, true},
        {{std::string(4001, 'a')}, false},
        {{std::string(3998, 'a') + emoji}, true},
        {{std::string(3999, 'a') + emoji}, false},
        {{two_thousand_emoji}, true},
        {{two_thousand_emoji + "a"}, false},
    };
    for (const auto& c : cases) {
        fake_->clear_requests();
        auto r = embed(c.texts);
        EXPECT_EQ(r.ok(), c.sent) << c.texts.size() << " texts" << (r.ok() ? "" : ": " + r.error());
        if (!c.sent) {
            EXPECT_EQ(r.error(), bad_texts);
            EXPECT_TRUE(fake_->requests().empty());
        }
    }
}

TEST_F(Embeddings, FaultsOfTheService) {
    struct Case {
        EmbeddingFault fault;
        std::string sentence;  // empty: the vectors come back in text order
    } cases[] = {
        {EmbeddingFault::stored_true,
         "Ridgenote hat die Verarbeitung ohne Speicherung nicht bestätigt."},
        {EmbeddingFault::model_null, "Ridgenote hat ein anderes Embedding-Modell geliefert."},
        {EmbeddingFault::no_index, ""},
        {EmbeddingFault::index_float, "Ungültige Embedding-Reihenfolge."},
        {EmbeddingFault::duplicate_index, "Ungültige Embedding-Reihenfolge."},
        {EmbeddingFault::short_vector, "Embedding muss 1.024 Dimensionen haben."},
        {EmbeddingFault::huge_component, "Ungültiger Embedding-Wert."},
        {EmbeddingFault::all_zeros, "Embedding-Vektor ist leer."},
        {EmbeddingFault::shuffled, ""},
    };
    const std::vector<std::string> texts = {"Angebot Dienstag", "Rechnung März", "Urlaub Juli"};
    for (const auto& c : cases) {
        fake_->set_embedding_fault(c.fault);
        auto r = embed(texts);
        if (c.sentence.empty()) {
            ASSERT_TRUE(r.ok()) << static_cast<int>(c.fault) << ": " << r.error();
            for (std::size_t i = 0; i < texts.size(); ++i)
                EXPECT_EQ((*r)[i], FakeRidgenote::embed_text(texts[i]));
        } else {
            EXPECT_EQ(r.ok() ? std::string("<embedded>") : r.error(), c.sentence)
                << static_cast<int>(c.fault);
        }
    }
}

TEST_F(Embeddings, ReplyChecksInTheirOrder) {
    const Vector unit = [] {
        Vector v(1024, 0.0f);
        v[5] = 1;
        return v;
    }();
    const Json good = vector_json(unit);
    Json with_string = good;
    with_string[3] = "0";
    Json with_null = good;
    with_null[3] = nullptr;
    Json integers = Json::array();
    for (int i = 0; i < 1024; ++i) integers.push_back(i % 3 - 1);
    Json tiny = vector_json(Vector(1024, 0.0f));
    tiny[1023] = 1e-6;
    Json largest = good;
    largest[0] = 3.4028234663852886e38;
    Json beyond = good;
    beyond[0] = 3.4028235e38;  // FLT_MAX's shortest text, but above it as a double
    std::string zeros_after_first;
    for (int i = 0; i < 1023; ++i) zeros_after_first += ",0";
    const std::string order = "Ungültige Embedding-Reihenfolge.";
    const std::string value = "Ungültiger Embedding-Wert.";

    struct Case {
        const char* name;
        std::string body;
        std::size_t texts;
        std::string sentence;  // empty: accepted
    } cases[] = {
        {"no stored", Json{{"data", {element(good)}}}.dump(), 1,
         "Ridgenote hat die Verarbeitung ohne Speicherung nicht bestätigt."},
        {"stored as text", Json{{"stored", "false"}, {"data", {element(good)}}}.dump(), 1,
         "Ridgenote hat die Verarbeitung ohne Speicherung nicht bestätigt."},
        {"an array", Json::array({element(good)}).dump(), 1,
         "Ridgenote hat die Verarbeitung ohne Speicherung nicht bestätigt."},
        {"no model", Json{{"stored", false}, {"data", {element(good)}}}.dump(), 1, ""},
        {"another model",
         Json{{"stored", false}, {"model", "Qwen/Qwen3-Embedding-8B"}, {"data", {element(good)}}}
             .dump(),
         1, "Ridgenote hat ein anderes Embedding-Modell geliefert."},
        {"no data", Json{{"stored", false}}.dump(), 1, "Unvollständige Embedding-Antwort."},
        {"data an object", Json{{"stored", false}, {"data", {{"0", element(good)}}}}.dump(), 1,
         "Unvollständige Embedding-Antwort."},
        {"one short", Json{{"stored", false}, {"data", {element(good)}}}.dump(), 2,
         "Unvollständige Embedding-Antwort."},
        {"index in reverse",
         Json{{"stored", false}, {"data", {element(good, 1), element(integers, 0)}}}.dump(), 2, ""},
        {"only some with index",
         Json{{"stored", false}, {"data", {element(good, 0), element(good)}}}.dump(), 2, order},
        {"index negative", Json{{"stored", false}, {"data", {element(good, -1)}}}.dump(), 1, order},
        {"index out of range", Json{{"stored", false}, {"data", {element(good, 1)}}}.dump(), 1,
         order},
        {"index as text", Json{{"stored", false}, {"data", {element(good, "0")}}}.dump(), 1, order},
        {"index 0e0", R"({"stored":false,"data":[{"index":0e0,"embedding":)" + good.dump() + "}]}",
         1, order},
        {"element not an object", Json{{"stored", false}, {"data", {good}}}.dump(), 1,
         "Embedding muss 1.024 Dimensionen haben."},
        {"component a string", Json{{"stored", false}, {"data", {element(with_string)}}}.dump(), 1,
         value},
        {"component null", Json{{"stored", false}, {"data", {element(with_null)}}}.dump(), 1,
         value},
        {"integer components", Json{{"stored", false}, {"data", {element(integers)}}}.dump(), 1,
         ""},
        {"one 1e-6", Json{{"stored", false}, {"data", {element(tiny)}}}.dump(), 1, ""},
        {"FLT_MAX", Json{{"stored", false}, {"data", {element(largest)}}}.dump(), 1, ""},
        {"above FLT_MAX", Json{{"stored", false}, {"data", {element(beyond)}}}.dump(), 1, value},
        // JSON cannot say infinity; a number beyond the double range is no valid reply at all.
        {"1e400", R"({"stored":false,"data":[{"embedding":[1e400)" + zeros_after_first + "]}]}", 1,
         "Ridgenote-Embeddings: Ridgenote hat keine gültige JSON-Antwort geliefert."},
    };
    for (const auto& c : cases) {
        fake_->script({.body = c.body});
        auto r = embed(std::vector<std::string>(c.texts, "text"));
        EXPECT_EQ(r.ok() ? std::string() : r.error(), c.sentence) << c.name;
        if (r.ok() && std::string(c.name) == "index in reverse") {
            EXPECT_EQ((*r)[1], unit);
            EXPECT_EQ((*r)[0][0], -1.0f);
        }
        if (r.ok() && std::string(c.name) == "FLT_MAX") {
            EXPECT_EQ((*r)[0][0], std::numeric_limits<float>::max());
        }
    }
}

TEST_F(Embeddings, ServiceFailuresKeepTheirSentence) {
    fake_->script({.status = 401, .body = R"({"error":"invalid_api_key"})"});
    EXPECT_EQ(refused({"a"}),
              "Ridgenote-Embeddings: Ridgenote: Der Mail-API-Key ist ungültig oder wurde "
              "widerrufen (401).");
    fake_->script({.status = 503, .body = ""});
    EXPECT_EQ(refused({"a"}),
              "Ridgenote-Embeddings: Ridgenote ist vorübergehend nicht verfügbar (503). Bitte "
              "später erneut versuchen.");
    // A text that is not UTF-8 cannot be sent faithfully.
    EXPECT_EQ(refused({"a\xff"}),
              "Ridgenote-Embeddings: Die Ridgenote-Anfrage konnte nicht erstellt werden.");
}

// Mail texts embedded by the service, indexed, saved and loaded again, then searched by a query's
// embedding: the mails that share the query's words come first.
TEST_F(Embeddings, MailIsFoundByMeaning) {
    auto dir = test::TempDir::create("quill-semantic-e2e");
    ASSERT_TRUE(dir.ok()) << dir.error();
    app::AppState state = app::create_app_state(dir->path());
    {
        auto g = state.store->lock();
        **g = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{records::Data{}, SecretString("Passwort1")});
    }
    const semantic::Space space = semantic::embedding_space(kKey);
    auto loaded_empty = semantic::load_search_index(state, kKey);
    ASSERT_TRUE(loaded_empty.ok()) << loaded_empty.error();
    auto index = std::make_optional((*loaded_empty)->index());

    const std::vector<std::string> topics = {"Rechnung Zahlung Mahnung", "Urlaub Strand Sonne",
                                             "Angebot Preis Rabatt", "Server Ausfall Wartung",
                                             "Geburtstag Feier Kuchen"};
    std::vector<std::string> texts;
    for (int i = 0; i < 25; ++i)
        texts.push_back(topics[i % topics.size()] + " Nachricht " + std::to_string(i));
    for (std::size_t at = 0; at < texts.size(); at += 16) {
        std::vector<std::string> batch(texts.begin() + at,
                                       texts.begin() + std::min(texts.size(), at + 16));
        auto vectors = embed(batch);
        ASSERT_TRUE(vectors.ok()) << vectors.error();
        for (std::size_t n = 0; n < batch.size(); ++n) {
            semantic::Document d;
            d.account_id = (at + n) % 7 == 6 ? "mailbox-other" : "mailbox-me";
            d.message_id = "m" + std::to_string(100 + at + n);
            d.content_hash = std::string(64, 'f');
            d.subject = batch[n];
            d.folder = "INBOX";
            d.source_id = "1:" + std::to_string(at + n);
            auto r = semantic::index_insert(*index, space, d, (*vectors)[n]);
            ASSERT_TRUE(r.ok()) << r.error();
        }
    }
    auto key = semantic::ensure_search_key(state);
    ASSERT_TRUE(key.ok()) << key.error();
    ASSERT_TRUE(semantic::save_search_index(semantic::search_index_path(state), *index, *key).ok());

    auto loaded = semantic::load_search_index(state, kKey);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)->index(), *index);
    auto query = embed({"Wann kommt die Zahlung für die Rechnung?"});
    ASSERT_TRUE(query.ok()) << query.error();
    auto hits = semantic::search_index((*loaded)->index(), space, "mailbox-me", (*query)[0]);
    ASSERT_TRUE(hits.ok()) << hits.error();
    EXPECT_EQ(hits->size(), 20u);  // 25 mails, 3 of them in the other account
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE((*hits)[i].document.subject.starts_with("Rechnung"))
            << (*hits)[i].document.subject;
    EXPECT_FALSE((*hits)[4].document.subject.starts_with("Rechnung"));
    for (const auto& hit : *hits) EXPECT_EQ(hit.document.account_id, "mailbox-me");
    const Json shown = semantic::collect_search_results(*hits);
    EXPECT_EQ(shown[0]["folder"], "INBOX");
    EXPECT_GT(shown[0]["score"].get<double>(), shown[4]["score"].get<double>());

    // Another API key is another space: the stored index refuses the search.
    EXPECT_EQ(semantic::search_index((*loaded)->index(), semantic::embedding_space(kKey + "2"),
                                     "mailbox-me", (*query)[0])
                  .error(),
              "Das Embedding-Modell hat sich geändert. Der Suchindex muss neu aufgebaut werden.");
}

}  // namespace
}  // namespace quill::semantic_service
