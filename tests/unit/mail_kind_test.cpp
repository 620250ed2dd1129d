// The mail-kind classification without the network: the request it makes from the mail's
// analysis request, its job, the pending test and the view.
#include "knowledge/mail_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/sha256.hpp"
#include "profile/account_id.hpp"
#include "support/ridgenote_fixtures.hpp"

namespace quill::mail_kind {
namespace {

// Builds the body of the mail's main analysis, from which the classification request is derived.
// The thread and the fallback category are set on purpose, because the classification has to drop
// both.
Json analysis_request() {
    ridgenote::Config settings = test::kb_settings(test::mail_key(1));
    settings.fallback_category_id = "termin";
    ridgenote::MailInput mail = test::sample_mail(1);
    mail.thread = {{"kunde@beispiel.de", "Vorher", std::nullopt}};
    auto body = ridgenote::build_analysis_request(
        settings, app_store::account_id_for_email("anna@beispiel.de"), mail);
    EXPECT_TRUE(body.ok()) << body.error();
    return body.ok() ? *body : Json();
}

TEST(MailKind, TheClassificationRequest) {
    const Json body = analysis_request();
    // Without these two members in the input, their removal from the expectation further down
    // would prove nothing.
    ASSERT_TRUE(body.contains("thread") && body.contains("fallbackCategoryId"));
    auto kind = classify_mail_kind("", body);
    ASSERT_TRUE(kind.ok()) << kind.error();

    Json expected = body;
    // The id is hashed together with a prefix, so the classification gets a messageId of its own,
    // while the same mail still leads to the same id.
    expected["messageId"] = platform::crypto::sha256_hex("corvalis-mail-kind-v1:" +
                                                         body["messageId"].get<std::string>());
    expected["categories"] =
        Json::array({{{"id", "human"},
                      {"name", "Menschen-Mails"},
                      {"description", mail_kind_categories()[0].description}},
                     {{"id", "process"},
                      {"name", "Prozess-Mails"},
                      {"description", mail_kind_categories()[1].description}}});
    expected["excludeFromKnowledge"] = true;
    expected["useKnowledge"] = false;
    expected.erase("thread");
    expected.erase("fallbackCategoryId");
    EXPECT_EQ(kind->pending_payload, expected);
    // The expected descriptions were taken from the function under test itself, so only these byte
    // lengths would notice a change in the texts.
    EXPECT_EQ(mail_kind_categories()[0].description.size(), 393u);
    EXPECT_EQ(mail_kind_categories()[1].description.size(), 375u);
    EXPECT_FALSE(kind->submitted);
    EXPECT_FALSE(kind->analysis);
    EXPECT_FALSE(kind->error);
    // The payload was found equal to this expectation, so an empty model name adds no model member
    // to it.
    EXPECT_FALSE(expected.contains("model"));

    // Same fingerprint, another key; a model replaces the body's.
    auto again = classify_mail_kind("rn-large", body);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again->pending_payload)["messageId"], expected["messageId"]);
    EXPECT_EQ((*again->pending_payload)["model"], "rn-large");
    EXPECT_NE(again->idempotency_key, kind->idempotency_key);
    for (const auto* k : {&kind->idempotency_key, &again->idempotency_key}) {
        EXPECT_EQ(k->rfind("corvalis-kind-", 0), 0u);
        // The prefix "corvalis-kind-" has 14 characters, and exactly 36 must follow it.
        EXPECT_EQ(k->size(), 14u + 36u);
    }

    // A null, an array, a numeric messageId and an object without the member must all end in the
    // same error, not in a JSON type exception.
    for (Json bad : {Json(), Json::array(), Json{{"messageId", 5}}, Json{{"text", "x"}}})
        EXPECT_EQ(classify_mail_kind("", bad).error(), "Mailkennung fehlt.") << bad;
    // 256 KiB are 262,144 bytes, so 300,000 letters exceed the limit by themselves. Only the start
    // of the sentence is compared, which leaves its tail free.
    Json huge = body;
    huge["text"] = std::string(300'000, 'x');
    EXPECT_EQ(classify_mail_kind("", huge).error().rfind(
                  "Die Ridgenote-Anfrage überschreitet 256 KiB.", 0),
              0u);
}

// Fills the job with recognisable values, so that comparing whole jobs shows which fields a
// classification job keeps and which it replaces.
records::Job job_with(std::optional<records::Classification> kind) {
    records::Job j;
    j.fingerprint = "f";
    j.idempotency_key = "corvalis-main";
    j.account_id = "mailbox-1";
    j.message_id = "m";
    j.title = "t";
    j.category_ids = {"rechnung"};
    j.analysis = Json{{"status", "completed"}};
    j.source_refs = {"r"};
    j.automatic = true;
    j.mail_kind = std::move(kind);
    return j;
}

records::Classification kind(std::optional<Json> analysis, std::optional<std::string> error = {},
                             bool pending = false) {
    records::Classification c;
    c.idempotency_key = "corvalis-kind-1";
    c.analysis = std::move(analysis);
    c.error = std::move(error);
    // In the "created" row this payload alone makes the job pending, as there is no analysis yet.
    if (pending) c.pending_payload = Json{{"messageId", "x"}};
    return c;
}

TEST(MailKind, TheClassificationJob) {
    EXPECT_EQ(make_classification_job(job_with(std::nullopt)).error(),
              "Noch keine Einstufung vorhanden.");
    const records::Job j = job_with(kind(Json{{"status", "queued"}}));
    auto c = make_classification_job(j);
    ASSERT_TRUE(c.ok());
    // Starting from a copy means that the fields not overwritten below, such as account, title and
    // source references, must be carried over unchanged.
    records::Job expected = j;
    expected.message_id = mail_kind_fingerprint("m");
    expected.category_ids = {"human", "process"};
    expected.analysis = Json{{"status", "queued"}};
    expected.idempotency_key = "corvalis-kind-1";
    expected.exclude_from_knowledge = true;
    // The nested record's analysis and key have moved to the top level, so the derived job must no
    // longer carry the record itself.
    expected.mail_kind.reset();
    EXPECT_EQ(*c, expected);
}

// Pending and view are separate answers. A payload, or an analysis that is queued or running,
// makes a job pending, and a local error ends that even when both are there. With neither payload
// nor analysis the view says queued, yet nothing is pending.
TEST(MailKind, PendingAndView) {
    const Json completed_process = {
        {"status", "completed"},
        {"result", {{"categoryId", "process"}, {"categoryReason", "Rechnung"}}}};
    struct Case {
        const char* what;
        std::optional<records::Classification> kind;
        bool pending;
        Json view;
    };
    // The five members are present in every view built here, with a JSON null where nothing is
    // known.
    auto view = [](Json status, Json kind_id, Json reason, Json error, bool corrected) {
        return Json{{"status", status},
                    {"kind", kind_id},
                    {"reason", reason},
                    {"error", error},
                    {"corrected", corrected}};
    };
    // A kind is shown for "human" and "process", while "rechnung" gives null. Feedback outranks
    // the result, and its presence alone sets corrected: a correction to null clears "process" and
    // still counts. A local error turns a completed analysis into a failed one, which drops the
    // kind but keeps the reason.
    const std::vector<Case> cases{
        {"none", std::nullopt, false, nullptr},
        {"created", kind(std::nullopt, {}, true), true,
         view("queued", nullptr, nullptr, nullptr, false)},
        {"no payload, no analysis", kind(std::nullopt), false,
         view("queued", nullptr, nullptr, nullptr, false)},
        {"queued", kind(Json{{"status", "queued"}}), true,
         view("queued", nullptr, nullptr, nullptr, false)},
        {"running", kind(Json{{"status", "running"}}), true,
         view("running", nullptr, nullptr, nullptr, false)},
        {"status not a text", kind(Json{{"status", 3}}), false,
         view("queued", nullptr, nullptr, nullptr, false)},
        {"completed process", kind(completed_process), false,
         view("completed", "process", "Rechnung", nullptr, false)},
        {"completed, a user category",
         kind(Json{{"status", "completed"}, {"result", {{"categoryId", "rechnung"}}}}), false,
         view("completed", nullptr, nullptr, nullptr, false)},
        {"corrected to null",
         kind(Json{{"status", "completed"},
                   {"result", {{"categoryId", "process"}}},
                   {"feedback", {{"categoryId", nullptr}}}}),
         false, view("completed", nullptr, nullptr, nullptr, true)},
        {"corrected to human",
         kind(Json{{"status", "completed"},
                   {"result", {{"categoryId", "process"}}},
                   {"feedback", {{"categoryId", "human"}}}}),
         false, view("completed", "human", nullptr, nullptr, true)},
        {"failed at the service",
         kind(Json{{"status", "failed"}, {"error", {{"message", "Zu kurz."}}}, {"result", 4}}),
         false, view("failed", nullptr, nullptr, "Zu kurz.", false)},
        {"failed here, completed there", kind(completed_process, "Ridgenote ist nicht erreichbar."),
         false, view("failed", nullptr, "Rechnung", "Ridgenote ist nicht erreichbar.", false)},
        {"failed here while queued", kind(Json{{"status", "queued"}}, "Fehler.", true), false,
         view("failed", nullptr, nullptr, "Fehler.", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const records::Job j = job_with(c.kind);
        EXPECT_EQ(classification_pending(j), c.pending);
        EXPECT_EQ(mail_kind_view(j), c.view);
    }
}

}  // namespace
}  // namespace quill::mail_kind
