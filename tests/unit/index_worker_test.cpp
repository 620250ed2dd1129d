// The texts one message gives for embedding, and which failure sentences are permanent.
#include "assistant/index_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "assistant/semantic_service.hpp"
#include "platform/text/charset.hpp"

namespace quill::index_worker {
namespace {

using semantic_service::utf16_length;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}

const std::string subject_line = "Betreff: Angebot\n";
// The room left for the body once the subject line is in: "Betreff: Angebot" and its line feed
// take 17 units. It is computed from subject_line and so must stay below it, since globals in one
// file are initialised in order.
const std::size_t budget = text_budget - utf16_length(subject_line);

// Checks that a text begins with the subject line and returns the body part after it. rfind with
// position 0 compares at the start alone and does not search the rest.
std::string piece_of(const std::string& text) {
    EXPECT_EQ(text.rfind(subject_line, 0), 0u) << text.substr(0, 40);
    return text.substr(subject_line.size());
}

TEST(BuildTexts, AnEmptyBodyGivesTheSubjectLineAlone) {
    // A message without a body still gives one text, so it can be found by its subject.
    EXPECT_EQ(build_texts("Angebot", ""), std::vector<std::string>{subject_line});
}

TEST(BuildTexts, ABodyAtTheBudgetIsOneTextAndOneUnitMoreGivesTwoOverlappingBy200) {
    const std::string body(budget, 'a');
    EXPECT_EQ(build_texts("Angebot", body), std::vector<std::string>{subject_line + body});

    std::string longer = body + "b";
    auto texts = build_texts("Angebot", longer);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(piece_of(texts[0]), body);
    // The second text starts 200 units before the end of the first: 200 times "a", then the "b"
    // that did not fit, 201 units of body in all.
    EXPECT_EQ(piece_of(texts[1]), std::string(200, 'a') + "b");
    for (const std::string& text : texts) EXPECT_LE(utf16_length(text), text_budget);
}

TEST(BuildTexts, ACharacterOutsideTheBmpCountsTwoAndIsNeverSplit) {
    // "𝄞" is four UTF-8 bytes and two UTF-16 units: one unit short of the budget it cannot fit.
    const std::string clef = "\xF0\x9D\x84\x9E";
    // One clef at the border and 150 after it make 151. With two units each they take 302, which
    // together with the overlap of 200 still fits into the second text.
    const std::string body = std::string(budget - 1, 'a') + clef + repeat(clef, 150);
    auto texts = build_texts("Angebot", body);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(piece_of(texts[0]), std::string(budget - 1, 'a'));
    // The overlap is counted in units too: 200 units of "a", then every clef whole.
    EXPECT_EQ(piece_of(texts[1]), std::string(200, 'a') + repeat(clef, 151));
    for (const std::string& text : texts) {
        EXPECT_LE(utf16_length(text), text_budget);
        EXPECT_TRUE(platform::text::is_valid_utf8(text));
    }
}

TEST(BuildTexts, TheSubjectLineIsCutAt250CharactersAndTheBodyAt80000) {
    // "ä" is two bytes in UTF-8, so the expected 250 letters are 500 bytes; a cut by bytes would
    // leave 125.
    const std::string subject = repeat("ä", 300);
    auto texts = build_texts(subject, "x");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "Betreff: " + repeat("ä", 250) + "\nx");

    const std::string body = repeat("0123456789", 9'000);  // 90,000 characters
    texts = build_texts("Angebot", body);
    std::string covered;
    for (const std::string& text : texts) {
        EXPECT_LE(utf16_length(text), text_budget);
        // Overwritten in each round, so after the loop it holds the last piece, whose end shows
        // where the body was cut.
        covered = piece_of(text);
    }
    // The last piece ends where the first 80,000 characters end.
    EXPECT_EQ(covered, body.substr(80'000 - covered.size(), covered.size()));
    // Every text after the first repeats 200 units, so the number of texts is somewhat higher than
    // 80,000 divided by the room per text. The range leaves the exact number open.
    EXPECT_GE(texts.size(), 20u);
    EXPECT_LE(texts.size(), 25u);
}

TEST(PermanentFailure, TheFragmentsAnywhereAndTheTwoTaskSentences) {
    struct Case {
        std::string sentence;
        bool permanent;
    };
    // The fragments match anywhere in a sentence, which is why "Die" or "Diese" in front makes no
    // difference. Matching is by exact bytes: a missing trailing blank or a small first letter is
    // enough to make a failure count as temporary.
    const std::vector<Case> cases{
        {"Die Nachricht ist nicht mehr vorhanden.", true},
        {"Diese Nachricht ist nicht mehr vorhanden.", true},
        {"Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.", true},
        {"Diese Nachricht ist größer als 100 MB. Quillmarch kann Nachrichten bis 100 MB öffnen.",
         true},
        {"Diese Nachricht konnte nicht gelesen werden.", true},
        {"Die Nachricht für den Suchindex hat sich geändert.", true},
        {"Vorher: Nachricht ist nicht mehr vorhanden, nachher", true},
        {"Ungültige Nachrichten-ID.", true},
        {"Der lokale Suchindex ist voll.", true},
        {"Die Kontokonfiguration hat sich geändert.", false},
        {"Ridgenote-Embeddings: Ridgenote ist nicht erreichbar.", false},
        {"Mailzugriff ist beschäftigt.", false},
        {"Nachricht ist größer als", false},            // without the blank
        {"nachricht ist nicht mehr vorhanden", false},  // bytes, not letters
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_permanent_failure(c.sentence), c.permanent) << c.sentence;
}

// The loop on the real runtime with a recording wait: passes one after the other, 2 seconds
// between them, and a pass that throws does not end the loop.
TEST(IndexWorkerLoop, OnePassThenTheGapAndOnAfterAPassThatThrows) {
    auto runtime = platform::runtime::Runtime::start({.workers = 1});
    ASSERT_TRUE(runtime.ok()) << runtime.error();
    // Guards passes and waits, which the runtime's worker writes and the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
    std::vector<std::chrono::seconds> waits;

    Feeders feeders;
    feeders.register_mailbox = [&](const app::AppState&) -> Result<void> {
        std::lock_guard<std::mutex> held(mutex);
        ++passes;
        changed.notify_all();
        // Thrown after the pass has been counted; unwinding releases the lock, so the next pass
        // can take it.
        if (passes == 1) throw std::runtime_error("mitten im Durchlauf");
        return {};
    };
    LoopSeams seams;
    // Stands in for the real pause: it records the requested gap and returns at once after passes
    // one and two, so the test does not spend the real seconds.
    seams.wait = [&](Runtime& rt, std::chrono::seconds gap) -> Task<> {
        bool last = false;
        {
            // The inner block ends before the co_await. A mutex held across a suspension would
            // block the test thread, and the coroutine might resume on another thread than the one
            // that locked it.
            std::lock_guard<std::mutex> held(mutex);
            waits.push_back(gap);
            last = passes >= 3;
            changed.notify_all();
        }
        // After the third pass the loop waits until the runtime ends.
        co_await rt.sleep_for(last ? std::chrono::hours(1) : std::chrono::milliseconds(0));
    };
    (*runtime)->spawn(
        index_worker_loop(**runtime, app::create_app_state("/nonexistent"), feeders, seams));
    {
        // Waits for the third gap rather than the third pass, because a gap is recorded after its
        // pass has ended. The 30 seconds are reached only if the loop stalls.
        std::unique_lock<std::mutex> held(mutex);
        ASSERT_TRUE(
            changed.wait_for(held, std::chrono::seconds(30), [&] { return waits.size() >= 3; }));
    }
    // Ends the loop before the locals it refers to go away. The runtime was declared first and
    // would otherwise be destroyed after the mutex, the feeders and the seams.
    runtime->reset();
    std::lock_guard<std::mutex> held(mutex);
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(waits, std::vector<std::chrono::seconds>(3, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace quill::index_worker
