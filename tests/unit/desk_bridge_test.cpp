// The parts of the desk layer that need no display: the responder's one answer, the state
// registry and the start argument.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/app_run.hpp"
#include "platform/desk/responder.hpp"
#include "platform/desk/state_registry.hpp"

namespace {

namespace desk = quill::platform::desk;

// The sink captures `this`, so an Answers must outlive the responders built on it; the tests
// therefore declare it first. The mutex is needed because the answer may come from whichever
// thread wins.
struct Answers {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> got;
    desk::Responder::Sink sink() {
        return [this](bool ok, std::string text) {
            std::lock_guard lock(mutex);
            got.emplace_back(ok, std::move(text));
        };
    }
};

TEST(Responder, AnswersExactlyOnceEvenWhenThreadsRace) {
    Answers answers;
    {
        desk::Responder responder(answers.sink());
        std::atomic<int> first{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // `i` is taken by value because the loop goes on changing it. Odd numbers resolve and
            // even ones reject, so the winner may be of either kind.
            threads.emplace_back([&, i] {
                bool won =
                    i % 2 ? responder.resolve(i) : responder.reject("Satz " + std::to_string(i));
                if (won) ++first;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(first.load(), 1);
        EXPECT_TRUE(responder.answered());
    }
    // Counted after the responder is gone, so a rejection on destruction in addition to the first
    // answer would show here as 2.
    EXPECT_EQ(answers.got.size(), 1u);
}

TEST(Responder, ACallDroppedUnansweredIsRejectedOnce) {
    Answers answers;
    {
        desk::Responder responder(answers.sink());
        // Two handles for one call go out of scope, yet only one rejection may arrive.
        desk::Responder copy = responder;
    }
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_FALSE(answers.got[0].first);
    EXPECT_EQ(answers.got[0].second, "Die Aktion konnte nicht abgeschlossen werden.");
}

TEST(Responder, ValuesTravelAsJsonTextAndBrokenTextIsReplaced) {
    Answers answers;
    // nlohmann::json sorts object keys, so `b`, given first, comes out after `a`. The ä stays
    // UTF-8 instead of becoming an escape.
    desk::Responder(answers.sink()).resolve(nlohmann::json{{"b", 2}, {"a", "ä"}});
    // The byte 0xff cannot occur in UTF-8; U+FFFD, as the bytes EF BF BD, takes its place between
    // the JSON quotes.
    desk::Responder(answers.sink()).resolve(std::string("\xff"));
    ASSERT_EQ(answers.got.size(), 2u);
    EXPECT_EQ(answers.got[0].second, R"({"a":"ä","b":2})");
    EXPECT_EQ(answers.got[1].second, "\"\xEF\xBF\xBD\"");
}

TEST(StateRegistry, KeepsTheFirstValueOfEachType) {
    desk::StateRegistry registry;
    EXPECT_EQ(registry.get<int>(), nullptr);
    EXPECT_TRUE(registry.manage(7));
    EXPECT_FALSE(registry.manage(8));
    EXPECT_TRUE(registry.manage(std::string("x")));
    ASSERT_NE(registry.get<int>(), nullptr);
    EXPECT_EQ(*registry.get<int>(), 7);
    EXPECT_EQ(*registry.get<std::string>(), "x");
}

TEST(StartArgument, OnlyTheExactWholeArgumentCounts) {
    using quill::app::has_background_argument;
    EXPECT_TRUE(has_background_argument({"/usr/bin/quillmarch", "--background"}));
    EXPECT_TRUE(has_background_argument({"/usr/bin/quillmarch", "x", "--background", "y"}));
    // Near misses: other case, an attached value, surrounding blanks, one dash, a longer word,
    // nothing at all.
    for (const char* other : {"--Background", "--background=1", " --background", "--background ",
                              "-background", "--backgroundx", ""}) {
        EXPECT_FALSE(has_background_argument({"/usr/bin/quillmarch", other})) << other;
    }
    EXPECT_FALSE(has_background_argument({"/usr/bin/quillmarch"}));
}

}  // namespace
