// kb_capabilities against the fake knowledge service, its process-wide cache on a fake monotonic
// clock. The cache lives as long as the process: every test uses keys of its own.
#include "knowledge/ridgenote_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "profile/app_store.hpp"
#include "support/fake_ridgenote.hpp"

namespace quill::ridgenote_service {
namespace {

using namespace std::chrono_literals;
using ridgenote::Json;
using test::FakeRidgenote;

// A Mail-API-Key no other test uses.
std::string fresh_key() {
    // The function-local static lives as long as the process, so no two calls in this test program
    // get the same key. Two tests sharing a key would find each other's answer in the cache and
    // count too few requests.
    static std::atomic<int> counter{0};
    std::string digits = std::to_string(++counter);
    // Zeros fill the number up to 64 digits behind the prefix: the 12th call gives 62 zeros and
    // then "12".
    return std::string(ridgenote::mail_key_prefix) + std::string(64 - digits.size(), '0') + digits;
}

// Each test gets its own fake service, a key nobody has asked with, and settings that want
// knowledge use. Tests change the stored settings with store(), move the clock with at(), and read
// from asked() whether an answer came from the cache or from the service.
class CapabilitiesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto fake = FakeRidgenote::start();
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        seams_ = fake_->seams();
        // The clock reads now_ on each call, so a later at() takes effect without building the
        // seams again.
        seams_.steady_now = [this] { return std::chrono::steady_clock::time_point(now_.load()); };
        config_.api_key = platform::crypto::SecretString(fresh_key());
        config_.knowledge_storage = true;
        config_.use_knowledge = true;
        config_.categories = {{"a", "A", ""}};
        config_.reply_style = "neutral";
        store(config_);
    }

    // Replaces the whole unlocked store in memory, as the held one is const and cannot be edited
    // in place. Passing nullopt gives an open store without Ridgenote settings.
    void store(std::optional<Config> config) {
        records::Data data;
        data.ridge_note = std::move(config);
        **state_.store->lock() = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(data), platform::crypto::SecretString("passwort")});
    }
    Result<Config> ask() { return kb_capabilities(state_, seams_); }
    std::size_t asked() const { return fake_->requests().size(); }
    // Sets an absolute time and does not add to the current one; a test may also step back.
    void at(std::chrono::seconds t) { now_ = t; }

    std::unique_ptr<FakeRidgenote> fake_;
    KbSeams seams_;
    std::atomic<std::chrono::nanoseconds> now_{std::chrono::hours(1)};
    AppState state_ = app::create_app_state("/nonexistent-quill-data");
    Config config_;
};

TEST_F(CapabilitiesTest, AllowedAnswerIsCachedUnderThirtySeconds) {
    at(1000s);
    auto first = ask();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first->knowledge_export_allowed);
    EXPECT_TRUE(first->use_knowledge);
    // What comes back is the stored settings with the knowledge flags worked out, so the key and
    // categories must survive unchanged.
    EXPECT_EQ(first->api_key, config_.api_key);
    EXPECT_EQ(first->categories, config_.categories);
    ASSERT_EQ(asked(), 1u);
    auto request = fake_->requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/mail/capabilities");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(config_.api_key.view()));

    // 29.999 seconds later: fresh; the stored settings keep false.
    now_ = std::chrono::nanoseconds(1000s) + 29999ms;
    // The answer is 29,999 ms old here, one millisecond inside the span, so the request count
    // stays at 1.
    auto cached = ask();
    ASSERT_TRUE(cached.ok());
    EXPECT_TRUE(cached->knowledge_export_allowed);
    EXPECT_EQ(asked(), 1u);
    // The permission is set only in the returned copy. Written into the store, it would outlive
    // the 30 seconds.
    EXPECT_FALSE((**state_.store->lock())->data.ridge_note->knowledge_export_allowed);

    // An answer from the future counts as just given.
    at(900s);
    EXPECT_TRUE(ask()->knowledge_export_allowed);
    EXPECT_EQ(asked(), 1u);

    // 30 seconds after the answer: asked again, and the new answer starts a new span.
    at(1030s);
    // 1030 - 1000 is exactly 30 seconds, which already counts as expired.
    EXPECT_TRUE(ask()->knowledge_export_allowed);
    EXPECT_EQ(asked(), 2u);
    at(1059s);
    // 1059 - 1030 is 29 seconds. Measured from the first answer it would be 59, so the second
    // answer must have replaced the old time.
    EXPECT_TRUE(ask()->knowledge_export_allowed);
    EXPECT_EQ(asked(), 2u);

    // Another key is another entry.
    Config other = config_;
    other.api_key = platform::crypto::SecretString(fresh_key());
    store(other);
    EXPECT_TRUE(ask()->knowledge_export_allowed);
    EXPECT_EQ(asked(), 3u);
}

TEST_F(CapabilitiesTest, UnexpectedAnswersAreNotAllowedAndNotCached) {
    // The one answer that allows the export. Each entry below departs from it in a single respect,
    // so a refusal can be put down to that respect.
    const Json personal = {{"apiVersion", "1"}, {"kind", "personal"}, {"knowledgeAllowed", true}};
    auto changed = [&](const char* name, Json value) {
        Json answer = personal;
        answer[name] = std::move(value);
        return answer;
    };
    // Wrong types count as refusals too: the number 1 for "1", the string "true" for true, null,
    // and a missing field. The comparison is case-sensitive, and the right object inside an array
    // does not pass.
    const Json answers[] = {
        changed("apiVersion", 1),
        changed("apiVersion", "2"),
        changed("kind", "team"),
        changed("kind", "Personal"),
        changed("knowledgeAllowed", false),
        changed("knowledgeAllowed", "true"),
        changed("knowledgeAllowed", nullptr),
        [&] {
            Json answer = personal;
            answer.erase("knowledgeAllowed");
            return answer;
        }(),
        Json::array({personal}),
        Json(nullptr),
    };
    // The clock stands still for the whole test, so a repeated request cannot come from an expired
    // entry.
    at(5000s);
    std::size_t expected = 0;
    for (const Json& answer : answers) {
        SCOPED_TRACE(answer.dump());
        fake_->set_capabilities(answer);
        for (int twice = 0; twice < 2; ++twice) {
            auto r = ask();
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_FALSE(r->knowledge_export_allowed);
            // The stored setting is true; a refusal turns it off in the returned settings.
            EXPECT_FALSE(r->use_knowledge);
            EXPECT_EQ(asked(), ++expected);  // nothing negative is remembered
        }
    }
    // Failed requests are no error either.
    fake_->script({.status = 503, .body = personal.dump()});
    fake_->script({.status = 200, .body = "kein JSON"});
    // One round for each scripted reply. The 503 carries the allowing body, so it is the status
    // that refuses it.
    for (int i = 0; i < 2; ++i) {
        auto r = ask();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r->knowledge_export_allowed);
    }
    // Refused, then allowed: the second answer is asked for and kept.
    fake_->set_capabilities(personal);
    EXPECT_TRUE(ask()->knowledge_export_allowed);
    const std::size_t after = asked();
    EXPECT_TRUE(ask()->knowledge_export_allowed);
    EXPECT_EQ(asked(), after);
}

TEST_F(CapabilitiesTest, UnreachableServiceIsNotAllowed) {
    seams_.connect_to->to_port = 1;  // nothing listens there
    auto r = ask();
    // A failed connection is an ordinary "not allowed". Callers get an error only from the store,
    // as in StoreSentences.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r->knowledge_export_allowed);
    EXPECT_FALSE(r->use_knowledge);
}

TEST_F(CapabilitiesTest, KnowledgeStorageOffAsksNothing) {
    config_.knowledge_storage = false;
    store(config_);
    auto r = ask();
    ASSERT_TRUE(r.ok()) << r.error();
    // With storage off the flags are false without asking, even though use_knowledge is stored as
    // true; the other settings pass through.
    EXPECT_FALSE(r->knowledge_export_allowed);
    EXPECT_FALSE(r->use_knowledge);
    EXPECT_EQ(r->reply_style, "neutral");
    EXPECT_EQ(asked(), 0u);
}

TEST_F(CapabilitiesTest, StoreSentences) {
    store(std::nullopt);
    EXPECT_EQ(ask().error(), "Bitte Ridgenote zuerst einrichten.");
    **state_.store->lock() = nullptr;  // the app store is locked
    EXPECT_EQ(ask().error(), "Bitte Ridgenote zuerst einrichten.");
    // Failing the lock comes last because the steps above write through that same lock.
    state_.store->lock()->fail();
    EXPECT_EQ(ask().error(), "App-Speicher ist gesperrt.");
    EXPECT_EQ(asked(), 0u);
}

}  // namespace
}  // namespace quill::ridgenote_service
