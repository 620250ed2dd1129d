// The semantic index: entry keys, scaling, insert and removal, the ranking, the plaintext codec
// and the encrypted file with its search key.
#include "assistant/semantic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/uuid.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/files.hpp"
#include "support/temp_dir.hpp"

namespace quill::semantic {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string model_changed =
    "Das Embedding-Modell hat sich geändert. Der Suchindex muss neu aufgebaut werden.";
const std::string invalid_vector = "Ungültiger Embedding-Vektor.";
const std::string no_length = "Embedding-Vektor hat keine gültige Länge.";
const std::string corrupt = "Der Passwortspeicher ist beschädigt.";
const std::string wrong_key = "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.";
const std::string locked = "Bitte anmelden oder den App-Speicher entsperren.";

// The API key reaches the index through the version of its space. The tests pass this one to
// load_search_index too, so that loaded and built indexes share a space.
const std::string kApiKey = "rn_mail_" + std::string(64, 'a');

Space current() {
    return embedding_space(kApiKey);
}

// A vector of the space's length with the given leading components.
Vector vec(std::initializer_list<float> head, std::size_t dims = embedding_dimensions) {
    // head must not be longer than dims: std::copy does not check the room in v.
    Vector v(dims, 0.0f);
    std::copy(head.begin(), head.end(), v.begin());
    return v;
}

// The source id is derived from the chunk, "7:" and chunk + 1, so chunk 2 gives "7:3". The hash
// has to be non-empty, or index_insert refuses the document.
Document doc(std::string account, std::string message, std::uint64_t chunk = 0) {
    Document d;
    d.account_id = std::move(account);
    d.message_id = std::move(message);
    d.chunk = chunk;
    d.content_hash = std::string(64, 'c');
    d.subject = "Betreff " + d.message_id;
    d.summary = "Zusammenfassung";
    d.folder = "INBOX";
    d.source_id = "7:" + std::to_string(chunk + 1);
    return d;
}

Index empty_index() {
    return Index{current(), {}};
}

// Only for indexes whose space is current(); any other is refused. The ASSERT leaves just this
// helper, so after a failure the calling test runs on without the entry.
void insert(Index& index, Document d, Vector v) {
    auto r = index_insert(index, current(), std::move(d), std::move(v));
    ASSERT_TRUE(r.ok()) << r.error();
}

std::vector<std::string> hit_messages(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const Hit& h : hits) out.push_back(h.document.message_id);
    return out;
}

// Comparing bits tells -0 from +0, which == does not.
std::uint32_t bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// ---- Space and entry keys -------------------------------------------------------------------

TEST(SemanticSpace, VersionBindsTheApiKey) {
    Space a = embedding_space(kApiKey);
    EXPECT_EQ(a.model, "Qwen/Qwen3-Embedding-0.6B");
    EXPECT_EQ(a.dimensions, 1024u);
    EXPECT_EQ(a.version, "mail-embedding-v1:" + platform::crypto::sha256_hex(kApiKey));
    EXPECT_EQ(a, embedding_space(kApiKey));
    // A single added character changes the version, so vectors made under another key belong to
    // another space and are not mixed with these.
    EXPECT_NE(a.version, embedding_space(kApiKey + "x").version);
    EXPECT_TRUE(space_is_valid(a));
    // Blank names are refused as well as empty ones, and the ideographic space U+3000 counts as
    // blank.
    EXPECT_FALSE(space_is_valid({" \u3000", "v", 3}));
    EXPECT_FALSE(space_is_valid({"m", "\t", 3}));
    EXPECT_FALSE(space_is_valid({"m", "v", 0}));
    // 8,192 dimensions is the last accepted value, 0 and 8,193 the first refused on either side.
    EXPECT_TRUE(space_is_valid({"m", "v", 8192}));
    EXPECT_FALSE(space_is_valid({"m", "v", 8193}));
}

// The key is the text of a JSON array without spaces. Quotes and escapes keep account and message
// apart, so two different pairs cannot run together into one key. Control characters with a short
// escape use it, and the others get four hex digits. The chunk covers the full unsigned 64-bit
// range.
TEST(SemanticEntryKey, ItsOwnEscapes) {
    struct Case {
        std::string account, message;
        std::uint64_t chunk;
        std::string key;
    } cases[] = {
        {"mailbox-a", "m1", 0, R"(["mailbox-a","m1",0])"},
        {"a\"b", "c\\d", 7, R"(["a\"b","c\\d",7])"},
        {"\b\t\n\f\r", "x", 1, R"(["\b\t\n\f\r","x",1])"},
        {std::string("\x00\x01\x1f", 3), "y", 2, R"(["\u0000\u0001\u001f","y",2])"},
        // Slash, DEL, non-ASCII and even bytes that are not UTF-8 stay as they are.
        {"/\x7f\xc3\xbc", "\xff", 3, "[\"/\x7f\xc3\xbc\",\"\xff\",3]"},
        {"", "", 18446744073709551615ull, R"(["","",18446744073709551615])"},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_key(c.account, c.message, c.chunk), c.key);
}

// ---- Scaling --------------------------------------------------------------------------------

TEST(SemanticNormalize, UnitLengthOrItsSentence) {
    // The length of (3, 4) is 5, which gives 0.6 and 0.8 exactly as the nearest floats.
    auto scaled = normalize_vector(vec({3, 4}), 1024);
    ASSERT_TRUE(scaled.ok());
    EXPECT_EQ((*scaled)[0], 0.6f);
    EXPECT_EQ((*scaled)[1], 0.8f);
    EXPECT_EQ((*scaled)[2], 0.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    // Size and finiteness are checked before the length. The empty vector with 0 dimensions passes
    // the size check and then fails for its length of zero. 1e-13 is too short and 1e-6 long
    // enough, so the smallest accepted length lies between them. Three squares of the largest
    // float add up to about 3.5e77: too much for a float, but no trouble for a double.
    struct Case {
        Vector v;
        std::size_t dims;
        std::string sentence;  // empty: accepted
    } cases[] = {
        {vec({1}, 1023), 1024, invalid_vector},
        {vec({1}, 1025), 1024, invalid_vector},
        {vec({1, nan}), 1024, invalid_vector},
        {vec({inf}), 1024, invalid_vector},
        {vec({}), 1024, no_length},
        {vec({1e-13f}), 1024, no_length},
        {{}, 0, no_length},
        {vec({1e-6f}), 1024, ""},
        {vec({big, big, -big}), 1024, ""},  // the double sum does not overflow
    };
    for (auto& c : cases) {
        auto r = normalize_vector(c.v, c.dims);
        EXPECT_EQ(r.ok() ? std::string() : r.error(), c.sentence) << c.dims;
    }
    // A short vector that is accepted still comes out at full unit length.
    auto tiny = normalize_vector(vec({1e-6f}), 1024);
    EXPECT_EQ((*tiny)[0], 1.0f);
}

// ---- Insert, remove, count ------------------------------------------------------------------

TEST(SemanticIndexOps, InsertChecksInOrderAndReplaces) {
    Index index = empty_index();
    Space other_version = current();
    other_version.version += "0";
    Space other_dims = current();
    other_dims.dimensions = 1023;
    Space other_model = current();
    other_model.model = "other";
    // The space is checked before the document and the vector.
    for (const Space& s : {other_version, other_dims, other_model}) {
        // The empty document and the empty vector would each be refused by themselves, so getting
        // model_changed shows that the space is looked at first.
        Index stale{s, {}};
        auto r = index_insert(stale, current(), Document{}, Vector{});
        EXPECT_EQ(r.error(), model_changed);
    }
    // The plus turns each lambda into a plain function pointer; without it the three have
    // different types and cannot share one braced list.
    for (auto mutate :
         {+[](Document& d) { d.account_id.clear(); }, +[](Document& d) { d.message_id.clear(); },
          +[](Document& d) { d.content_hash.clear(); }}) {
        Document d = doc("acc", "m");
        mutate(d);
        EXPECT_EQ(index_insert(index, current(), d, vec({1})).error(),
                  "Mailzuordnung für das Embedding fehlt.");
    }
    EXPECT_EQ(index_insert(index, current(), doc("acc", "m"), vec({0})).error(), no_length);
    // None of the refused inserts above may leave a half-made entry.
    EXPECT_TRUE(index.entries.empty());

    insert(index, doc("acc", "m"), vec({3, 4}));
    EXPECT_EQ(index.entries.at(R"(["acc","m",0])").vector, vec({0.6f, 0.8f}));
    Document second = doc("acc", "m");
    second.subject = "neu";
    // Same account, message and chunk, so the same key: document and vector are both replaced. (0,
    // 0, 2) is scaled to (0, 0, 1).
    insert(index, second, vec({0, 0, 2}));
    ASSERT_EQ(index.entries.size(), 1u);
    const Entry& e = index.entries.at(R"(["acc","m",0])");
    EXPECT_EQ(e.document.subject, "neu");
    EXPECT_EQ(e.vector, vec({0, 0, 1}));
    // A failed replacement keeps the old entry.
    EXPECT_EQ(index_insert(index, current(), second, vec({1}, 3)).error(), invalid_vector);
    EXPECT_EQ(index.entries.at(R"(["acc","m",0])").vector, vec({0, 0, 1}));
}

TEST(SemanticIndexOps, CapacityRefusesOnlyNewKeys) {
    // A space of two dimensions keeps 50,000 entries small.
    const Space small{"m", "v", 2};
    Index index{small, {}};
    // Stops one short of the capacity, with i + 1 rather than a subtraction, so the next insert
    // takes exactly the last free place.
    for (std::size_t i = 0; i + 1 < index_capacity; ++i) {
        Document d = doc("acc", "m" + std::to_string(i));
        ASSERT_TRUE(index_insert(index, small, std::move(d), {1, 1}).ok());
    }
    ASSERT_EQ(index.entries.size(), index_capacity - 1);
    ASSERT_TRUE(index_insert(index, small, doc("acc", "last"), {1, 0}).ok());
    EXPECT_EQ(index.entries.size(), index_capacity);
    EXPECT_EQ(index_insert(index, small, doc("acc", "one more"), {1, 0}).error(),
              "Der lokale Suchindex ist voll.");
    // "m7" is in the index already, so a full index still takes its replacement. (0, 5) is scaled
    // to (0, 1).
    EXPECT_TRUE(index_insert(index, small, doc("acc", "m7"), {0, 5}).ok());
    EXPECT_EQ(index.entries.size(), index_capacity);
    EXPECT_EQ(index.entries.at(entry_key("acc", "m7", 0)).vector, (Vector{0, 1}));
}

TEST(SemanticIndexOps, RemoveAndCountByAccountAndMessage) {
    Index index = empty_index();
    for (std::uint64_t chunk = 0; chunk < 3; ++chunk) insert(index, doc("a", "m", chunk), vec({1}));
    insert(index, doc("a", "n"), vec({1}));
    insert(index, doc("b", "m"), vec({1}));
    // Counts messages, not pieces: the three chunks of "m" count once, and "n" makes two.
    EXPECT_EQ(count_indexed_messages(index, "a"), 2u);
    EXPECT_EQ(count_indexed_messages(index, "b"), 1u);
    EXPECT_EQ(count_indexed_messages(index, "c"), 0u);

    // Takes out all three chunks of a's "m" but leaves b's message of the same id alone.
    remove_message_entries(index, "a", "m");
    std::vector<std::string> keys;
    // The entries are walked in key order, so the expected list is in that order as well.
    for (const auto& [key, entry] : index.entries) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{R"(["a","n",0])", R"(["b","m",0])"}));
    // Removing a message that is not there is no error and changes nothing.
    remove_message_entries(index, "a", "missing");
    EXPECT_EQ(index.entries.size(), 2u);
}

// ---- Ranking --------------------------------------------------------------------------------

TEST(SemanticSearch, Ranking) {
    struct Piece {
        std::string account, message;
        std::uint64_t chunk;
        Vector v;
    };
    const float z = -0.0f;
    // Each case searches account "a". The vectors need not have unit length, since insert and
    // search both scale them; only the directions decide the order.
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        Vector query;
        std::vector<std::string> expected;  // message ids, best first
    } cases[] = {
        {"closest first",
         {{"a", "far", 0, vec({0, 1})},
          {"a", "near", 0, vec({1, 0.1f})},
          {"a", "mid", 0, vec({1, 1})}},
         vec({1}),
         {"near", "mid", "far"}},
        {"one hit per message, its best piece",
         {{"a", "m", 0, vec({0, 1})}, {"a", "m", 1, vec({1})}, {"a", "m", 2, vec({-1})}},
         vec({1}),
         {"m"}},
        // Equal scores go by message id, not by key order: the key escapes \x01, so "a\x01"
        // sorts after "a!" among the keys but before it as an id.
        {"ties by message id",
         {{"a", "a!", 0, vec({1})}, {"a", "a\x01", 0, vec({1})}, {"a", "0", 0, vec({0, 1})}},
         vec({1}),
         {"a\x01", "a!", "0"}},
        // Against a query of -0 past its first component, "a" sums nothing but -0 products
        // (from -0, so -0), "b" meets +0 at once; +0 ranks above -0.
        {"+0 above -0",
         {{"a", "a", 0, vec({z, 1, 1})}, {"a", "b", 0, vec({0, -1, -1})}},
         [] {
             // The query's length is 1, so scaling leaves the signs of its zeros as they are. For
             // "a" the first product is -0 * 1 = -0, and 1 * -0 = -0 follows. For "b" the first is
             // 0 * 1 = +0, and a sum that has reached +0 does not go back to -0.
             Vector q(embedding_dimensions, -0.0f);
             q[0] = 1;
             return q;
         }(),
         {"b", "a"}},
        {"other accounts invisible",
         {{"b", "x", 0, vec({1})}, {"a", "y", 0, vec({-1})}},
         vec({1}),
         {"y"}},
        {"no entries of the account", {{"b", "x", 0, vec({1})}}, vec({1}), {}},
    };
    for (auto& c : cases) {
        Index index = empty_index();
        for (auto& p : c.pieces) insert(index, doc(p.account, p.message, p.chunk), p.v);
        auto hits = search_index(index, current(), "a", c.query);
        ASSERT_TRUE(hits.ok()) << c.name << ": " << hits.error();
        EXPECT_EQ(hit_messages(*hits), c.expected) << c.name;
    }
}

TEST(SemanticSearch, ScoresAndTheBestPiece) {
    Index index = empty_index();
    // Scaling removes the lengths 2 and 5, so these two score exactly 1 and -1 against the query.
    insert(index, doc("a", "same"), vec({2}));
    insert(index, doc("a", "opposite"), vec({-5}));
    insert(index, doc("a", "pieces", 0), vec({0, 1}));
    // Chunk 1 becomes (0.707, 0.707) and scores 0.707, while chunk 0 scores 0. The message appears
    // once, with the document of its better chunk.
    insert(index, doc("a", "pieces", 1), vec({1, 1}));
    auto hits = search_index(index, current(), "a", vec({1}));
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].document.message_id, "same");
    EXPECT_EQ((*hits)[0].score, 1.0f);
    EXPECT_EQ((*hits)[1].document.message_id, "pieces");
    EXPECT_EQ((*hits)[1].document.chunk, 1u);
    EXPECT_EQ((*hits)[1].score, static_cast<float>(1 / std::sqrt(2.0)));
    EXPECT_EQ((*hits)[2].score, -1.0f);
}

TEST(SemanticSearch, ScoreIsClampedWhenRoundingGoesAboveOne) {
    // A unit vector whose single-precision dot product with itself rounds above 1.
    Vector above;
    // Starts at 0 so that both loops are entered. As soon as a sum exceeds 1, both conditions
    // fail, and above keeps the vector that caused it.
    float raw = 0;
    for (int a = 1; a < 200 && raw <= 1.0f; ++a)
        for (int b = 1; b < 200 && raw <= 1.0f; ++b) {
            above = *normalize_vector(vec({float(a), float(b), 7}), embedding_dimensions);
            // Adds in order and in single precision, starting from -0 as by_the_rule does. Another
            // order or a wider type could round differently and hide the excess.
            raw = -0.0f;
            for (float x : above) raw += x * x;
        }
    // Without a sum above 1 the check at the end would pass with no clamping at all.
    ASSERT_GT(raw, 1.0f);
    Index index = empty_index();
    insert(index, doc("a", "m"), above);
    auto hits = search_index(index, current(), "a", above);
    ASSERT_TRUE(hits.ok());
    EXPECT_EQ(hits->at(0).score, 1.0f);
}

TEST(SemanticSearch, AtMostTwentyMessages) {
    // One run above the limit of twenty and one below it, where all messages must come back.
    for (int messages : {25, 3}) {
        Index index = empty_index();
        for (int i = 0; i < messages; ++i)
            insert(index, doc("a", "m" + std::to_string(100 + i)), vec({1, float(i)}));
        // The vector (1, i) scores i / sqrt(1 + i * i) against (0, 1), which grows with i. So the
        // message added last comes first: "m124" of 25, "m102" of 3.
        auto hits = search_index(index, current(), "a", vec({0, 1}));
        ASSERT_TRUE(hits.ok());
        ASSERT_EQ(hits->size(), std::min<std::size_t>(messages, 20));
        EXPECT_EQ(hits->front().document.message_id, "m" + std::to_string(100 + messages - 1));
        // No two scores are equal here, so the order does not rest on the tie rule.
        for (std::size_t i = 1; i < hits->size(); ++i)
            EXPECT_GT((*hits)[i - 1].score, (*hits)[i].score);
    }
}

TEST(SemanticSearch, ChecksSpaceThenQuery) {
    Index stale{current(), {}};
    stale.space.version = "mail-embedding-v1:other";
    // The empty query would be refused too; the space is reported first.
    EXPECT_EQ(search_index(stale, current(), "a", Vector{}).error(), model_changed);
    Index index = empty_index();
    // The query is checked even though the index has no entries to compare it with.
    EXPECT_EQ(search_index(index, current(), "a", vec({1}, 1023)).error(), invalid_vector);
    EXPECT_EQ(search_index(index, current(), "a", vec({})).error(), no_length);
    // A good query on an empty index succeeds with an empty list.
    auto none = search_index(index, current(), "a", vec({1}));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

// The ranking against the rule as it stands, on coarse vectors that tie often: every piece
// scored one after the other, all sorted stably, each message's first kept, twenty taken. Besides
// the pieces index_insert puts in, the index holds what only a file could bring: vectors of other
// lengths, and pieces of one message under keys far apart.
std::vector<std::pair<std::string, std::uint64_t>> by_the_rule(const Index& index,
                                                               const std::string& account,
                                                               const Vector& scaled,
                                                               std::vector<float>* scores) {
    // d points into the index given to by_the_rule, so the index must not change while the pieces
    // are in use.
    struct Scored {
        const Document* d;
        float score;
    };
    std::vector<Scored> all;
    for (const auto& [key, e] : index.entries) {
        if (e.document.account_id != account) continue;
        // -0 is the neutral start: -0 + x is x for every x, including -0. Starting from +0 would
        // turn a sum of only -0 products into +0 and lose a difference that the ranking makes.
        float sum = -0.0f;
        // Runs over the common length, so a vector of 5 counts with its 5 components, and one of
        // 15 only with the first 12 against a query of 12.
        for (std::size_t i = 0; i < std::min(e.vector.size(), scaled.size()); ++i)
            sum += e.vector[i] * scaled[i];
        all.push_back({&e.document, std::clamp(sum, -1.0f, 1.0f)});
    }
    // Maps a float to an integer that sorts the same way and also separates the zeros. Positive
    // numbers get the top bit and so lie above the negatives; negatives are inverted, so a larger
    // magnitude sorts lower. +0 becomes 0x80000000 and -0 becomes 0x7fffffff, directly below it.
    auto order = [](float f) {
        auto b = std::bit_cast<std::uint32_t>(f);
        return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
    };
    // The list was filled in key order and the sort is stable, so pieces of one message with equal
    // scores stay in key order. That decides which chunk represents the message.
    std::stable_sort(all.begin(), all.end(), [&](const Scored& x, const Scored& y) {
        if (order(x.score) != order(y.score)) return order(x.score) > order(y.score);
        return x.d->message_id < y.d->message_id;
    });
    std::vector<std::pair<std::string, std::uint64_t>> expected;
    std::vector<std::string> seen;
    for (const Scored& s : all) {
        // The list is sorted, so the first piece seen of a message is its best one, and the later
        // ones are dropped.
        if (std::find(seen.begin(), seen.end(), s.d->message_id) != seen.end()) continue;
        seen.push_back(s.d->message_id);
        if (expected.size() < 20) {
            expected.emplace_back(s.d->message_id, s.d->chunk);
            // scores stays parallel to the result. Callers that only compare the order pass
            // nullptr.
            if (scores) scores->push_back(s.score);
        }
    }
    return expected;
}

TEST(SemanticSearch, MatchesTheRuleOnManyTies) {
    // The seed is fixed, so a failing round can be repeated.
    std::mt19937 random(41);
    const Space small{"m", "v", 12};
    Index index{small, {}};
    for (int i = 0; i < 700; ++i) {
        Vector v(12);
        // The remainder 0 to 4 becomes -2 to 2, then -0.5 to 0.5 in steps of 0.25; so few values
        // make equal scores frequent. The cast to int comes before the subtraction because the
        // remainder is unsigned and would wrap around.
        for (float& x : v) x = static_cast<float>(static_cast<int>(random() % 5) - 2) * 0.25f;
        // index_insert refuses a vector of zeros, and the ASSERT below would end the test.
        if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0; })) v[0] = 1;
        const std::string account = random() % 4 == 0 ? "other" : "a";
        Document d = doc(account, "m" + std::to_string(random() % 90), random() % 6);
        ASSERT_TRUE(index_insert(index, small, std::move(d), std::move(v)).ok());
    }
    // These go into the map directly, because index_insert would scale them and refuse the other
    // lengths. "~" sorts after the "[" with which the regular keys begin, so they lie at the far
    // end, away from other pieces of the same message.
    for (int i = 0; i < 40; ++i) {
        // Lengths are 5 or 12 to 15. The vectors are not scaled: twelve components of 0.5 have a
        // length of about 1.73, so some sums go past 1 and tie at the clamped value.
        Vector v(static_cast<std::size_t>(i % 3 == 0 ? 5 : 12 + i % 4), 0.5f);
        // Chunks from 100 up cannot coincide with the 0 to 5 used above, so a message and chunk in
        // the result show which kind of piece won.
        Document d = doc("a", "m" + std::to_string(random() % 90), 100 + i);
        index.entries.emplace("~" + std::to_string(i), Entry{std::move(d), std::move(v)});
    }
    for (int round = 0; round < 20; ++round) {
        Vector query(12);
        for (float& x : query) x = static_cast<float>(static_cast<int>(random() % 3) - 1);
        // Guarantees a component that is not zero, so the query can be scaled; all twelve
        // positions get their turn over the rounds.
        query[round % 12] = 1;
        // by_the_rule expects a scaled query, whereas search_index below scales the raw one
        // itself.
        const auto expected = by_the_rule(index, "a", *normalize_vector(query, 12), nullptr);
        auto hits = search_index(index, small, "a", query);
        ASSERT_TRUE(hits.ok());
        std::vector<std::pair<std::string, std::uint64_t>> got;
        for (const Hit& h : *hits) got.emplace_back(h.document.message_id, h.document.chunk);
        EXPECT_EQ(got, expected) << "round " << round;
    }
}

// Full-length vectors: the hits carry the scores of one chain each, to the bit.
TEST(SemanticSearch, FullLengthScoresAreTheChainsToTheBit) {
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    Index index = empty_index();
    // i / 2 and i % 2 put up to two chunks under each message number. Every fifth piece goes to
    // "b", 13 of the 61, which leaves 48 for the account searched.
    for (int i = 0; i < 61; ++i) {
        Vector v(embedding_dimensions);
        for (float& x : v) x = normal(random);
        insert(index, doc(i % 5 == 0 ? "b" : "a", "m" + std::to_string(i / 2), i % 2), v);
    }
    for (int round = 0; round < 5; ++round) {
        Vector query(embedding_dimensions);
        for (float& x : query) x = normal(random);
        std::vector<float> scores;
        const auto expected =
            by_the_rule(index, "a", *normalize_vector(query, embedding_dimensions), &scores);
        auto hits = search_index(index, current(), "a", query);
        ASSERT_TRUE(hits.ok());
        // An ASSERT, as the loop below uses one index for both lists.
        ASSERT_EQ(hits->size(), expected.size());
        for (std::size_t i = 0; i < hits->size(); ++i) {
            EXPECT_EQ((*hits)[i].document.message_id, expected[i].first);
            // Adding the products in another order or grouping may change the last bits, so a
            // faster sum has to reproduce this chain exactly.
            EXPECT_EQ(bits((*hits)[i].score), bits(scores[i])) << i;
        }
    }
}

TEST(SemanticSearch, HitObjects) {
    Hit good{doc("a", "m1", 2), 0.6f};
    // JSON has no number for NaN, so this hit is still listed but with a null score.
    Hit odd{doc("a", "m2"), std::numeric_limits<float>::quiet_NaN()};
    Json out = collect_search_results({good, odd});
    ASSERT_EQ(out.size(), 2u);
    // The source id goes out as "id"; chunk 2 makes it "7:3". The expected score is the float
    // widened to double, about 0.60000002, which is not equal to the double 0.6.
    EXPECT_EQ(out[0], (Json{{"messageId", "m1"},
                            {"subject", "Betreff m1"},
                            {"summary", "Zusammenfassung"},
                            {"folder", "INBOX"},
                            {"id", "7:3"},
                            {"score", static_cast<double>(0.6f)}}));
    EXPECT_TRUE(out[1]["score"].is_null());
    EXPECT_EQ(collect_search_results({}), Json::array());
}

// ---- The plaintext codec --------------------------------------------------------------------

// The writer as it stood while the whole plaintext was made at once: kept to show that both
// writers give the same text, so that files pass between them both ways.
std::string former_plaintext(const Index& index) {
    std::string out;
    // The writer and codec::write_json both append to out, so the order of the calls is the order
    // of the text.
    codec::detail::TextWriter<std::string> w(out);
    w.raw(std::string_view("{\"space\":"));
    codec::write_json(index.space, out);
    w.raw(std::string_view(",\"entries\":{"));
    bool first = true;
    for (const auto& [key, entry] : index.entries) {
        if (!first) w.raw(',');
        first = false;
        // The key is JSON text itself and is escaped a second time here: its quotes appear in the
        // file with a backslash before them.
        w.string(key);
        w.raw(std::string_view(":{\"document\":"));
        codec::write_json(entry.document, out);
        w.raw(std::string_view(",\"vector\":["));
        for (std::size_t i = 0; i < entry.vector.size(); ++i) {
            // Room for the comma and the shortest text of any finite float; -3.4028235e+38, for
            // one, takes 14 characters.
            char buffer[32];
            std::size_t length = 0;
            if (i > 0) buffer[length++] = ',';
            auto end = std::to_chars(buffer + length, buffer + sizeof buffer, entry.vector[i]).ptr;
            w.raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
        }
        w.raw(std::string_view("]}"));
    }
    w.raw(std::string_view("}}"));
    return out;
}

// Every kind of element and text the file may hold, in a few entries of many pieces.
Index varied_index() {
    std::mt19937 random(11);
    Index index{{"m", "v", 300}, {}};
    for (int n = 0; n < 40; ++n) {
        Vector v(300);
        for (float& x : v) {
            // Random bits cover the whole range of floats, but some give infinity or NaN. Those
            // cannot be written and are replaced.
            const float f = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
            x = std::isfinite(f) ? f : 0.25f;
        }
        // Edge values in fixed places: the smallest subnormal, the most negative finite float,
        // negative zero, and a number whose short form has an exponent.
        v[0] = std::numeric_limits<float>::denorm_min();
        v[1] = -std::numeric_limits<float>::max();
        v[2] = -0.0f;
        v[3] = 1e-7f;
        // Quote, backslash, line break, control character and non-ASCII letters go into the ids,
        // so they pass through the escaping of the key as well as that of the document.
        Document d = doc("a\"\\\n\x01ü", "m" + std::to_string(n) + "€\t", n);
        d.subject = "Grüße \U0001F600 \r\n\"zitiert\" \\ /";
        // Stored directly, since index_insert would scale the vector and replace the chosen
        // values.
        index.entries[entry_key(d.account_id, d.message_id, d.chunk)] = Entry{d, v};
    }
    return index;
}

std::string text_of(const Index& index) {
    auto bytes = write_index_json(index);
    EXPECT_TRUE(bytes.ok());
    return std::string(bytes->begin(), bytes->end());
}

const std::string kSpace = R"({"model":"m","version":"v","dimensions":3})";
// Members stand in the order of the Document initialiser used below: summary and chunk first,
// source id last.
const std::string kDocument =
    R"({"summary":"s","chunk":0,"account_id":"a","message_id":"m","content_hash":"h",)"
    R"("subject":"b","folder":"INBOX","source_id":"1:2"})";

TEST(SemanticCodec, WritesCompactInDeclarationOrder) {
    Index index{{"m", "v", 3}, {}};
    EXPECT_EQ(text_of(index), R"({"space":)" + kSpace + R"(,"entries":{}})");
    EXPECT_EQ(read_index_json(text_of(index)).value(), index);

    Document d{"s", 0, "a", "m", "h", "b", "INBOX", "1:2"};
    index.entries[entry_key("a", "m", 0)] = Entry{d, {0.1f, -0.0f, 1.0f}};
    // Added after "m" but expected before it: the text follows the key order, not the order of
    // insertion.
    index.entries[entry_key("a", "l", 0)] = Entry{d, {1e-7f, 0.6f, 3.4028235e38f}};
    const std::string text = text_of(index);
    // Floats appear in their shortest form, so 1.0f is written as 1, and -0 keeps its sign.
    EXPECT_EQ(text, R"({"space":)" + kSpace + R"(,"entries":{"[\"a\",\"l\",0]":{"document":)" +
                        kDocument + R"(,"vector":[1e-07,0.6,3.4028235e+38]},"[\"a\",\"m\",0]":)" +
                        R"({"document":)" + kDocument + R"(,"vector":[0.1,-0,1]}}})");
    EXPECT_EQ(read_index_json(text).value(), index);

    // Infinity has no JSON form. Writing fails as a whole rather than putting null in the vector,
    // which the reader would refuse.
    index.entries.begin()->second.vector[1] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(write_index_json(index).error(), "Speichern fehlgeschlagen.");
}

// The writer's text is the former writer's, but for the one float whose shortest text reads
// back as another float under the reading rule (as a double, then rounded): the former text
// lost it, the new one keeps it.
TEST(SemanticCodec, TheTextIsTheFormerWritersButForTheOneFloatItLost) {
    const Index index = varied_index();
    EXPECT_EQ(text_of(index), former_plaintext(index));

    // The shortest text for this float is 7.038531e-26. Read as a double and then rounded to
    // float, it is rounded twice and ends on a neighbouring float.
    const float trap = std::bit_cast<float>(0x15ae43fdu);
    Index lost{{"m", "v", 3}, {}};
    lost.entries["k"] = Entry{Document{}, {trap, -trap, 0.5f}};
    const std::string former = former_plaintext(lost);
    // Makes sure that the former text really has the short form; otherwise the next check would
    // show nothing about it.
    ASSERT_NE(former.find("[7.038531e-26,-7.038531e-26,0.5]"), std::string::npos) << former;
    EXPECT_NE(bits(read_index_json(former)->entries.at("k").vector[0]), bits(trap));
    const std::string text = text_of(lost);
    // One more digit, 7.0385307e-26, is enough to survive the reading rule; 0.5 keeps its short
    // form. The sign makes no difference.
    EXPECT_NE(text.find("[7.0385307e-26,-7.0385307e-26,0.5]"), std::string::npos) << text;
    EXPECT_EQ(read_index_json(text).value(), lost);
}

TEST(SemanticCodec, EveryFloatReadsBackBitForBit) {
    std::mt19937 random(7);
    Index index{{"m", "v", 256}, {}};
    for (int n = 0; n < 20; ++n) {
        Vector v(256);
        for (float& x : v) {
            // Draws bit patterns instead of values, so tiny and huge exponents come up as often as
            // ordinary ones.
            std::uint32_t b = static_cast<std::uint32_t>(random());
            float f = std::bit_cast<float>(b);
            x = std::isfinite(f) ? f : 0.5f;
        }
        v[0] = std::numeric_limits<float>::denorm_min();
        v[1] = -std::numeric_limits<float>::max();
        v[2] = -0.0f;
        index.entries[entry_key("a", std::to_string(n), 0)] = Entry{Document{}, v};
    }
    auto back = read_index_json(text_of(index));
    ASSERT_TRUE(back.ok()) << back.error();
    for (const auto& [key, entry] : index.entries) {
        const Vector& got = back->entries.at(key).vector;
        // The size is settled first, because the loop reads got at every position of the original.
        ASSERT_EQ(got.size(), entry.vector.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(bits(got[i]), bits(entry.vector[i])) << key << " " << i;
    }
}

TEST(SemanticCodec, ReadingRules) {
    const std::string space = kSpace;
    const std::string entry = R"({"document":)" + kDocument + R"(,"vector":[1,2,3]})";
    auto with_entries = [&](const std::string& entries) {
        // The entries are pasted in as raw text, so a case can hold anything, including what is
        // not an object.
        return R"({"space":)" + space + R"(,"entries":)" + entries + "}";
    };
    // Records may be objects in any member order or arrays in declaration order. The entries
    // themselves must be an object, since their keys are needed. Vectors are not measured against
    // the space here: an empty one and one of a single number are both read although the space
    // says 3. A missing member, one given twice, or a null where text or a number belongs is
    // refused.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {with_entries("{}"), true},
        {"[" + space + ",{}]", true},  // array forms
        {R"({"entries":{},"space":)" + space + "}", true},
        {R"({"space":["m","v",3],"entries":{}})", true},
        {with_entries(R"({"k":[)" + kDocument + R"(,[1,2,3]]})"), true},
        {with_entries(R"({"k":{"document":["s",0,"a","m","h","b","INBOX","1:2"],"vector":[]}})"),
         true},
        // Members a record does not define are skipped at every level.
        {R"({"x":[1,{"y":null}],"space":{"model":"m","version":"v","dimensions":3,"z":1},)"
         R"("entries":{"k":{"document":)" +
             kDocument.substr(0, kDocument.size() - 1) + R"(,"extra":true},"vector":[1],"w":2}}})",
         true},
        {" " + with_entries("{}") + " \n", true},
        // Refused.
        {with_entries("{}") + "x", false},
        {R"({"space":)" + space + "}", false},
        {R"({"entries":{}})", false},
        {R"({"space":)" + space + R"(,"space":)" + space + R"(,"entries":{}})", false},
        {with_entries("[]"), false},
        {with_entries("null"), false},
        {"[" + space + "]", false},
        {"[" + space + ",{},1]", false},
        {with_entries(R"({"k":{"document":)" + kDocument + "}}"), false},
        {with_entries(R"({"k":{"vector":[1],"vector":[1],"document":)" + kDocument + "}}"), false},
        {with_entries(R"({"k":{"document":)" + kDocument + R"(,"vector":[1,null]}})"), false},
        {with_entries(R"({"k":{"document":)" + kDocument + R"(,"vector":[1,"2"]}})"), false},
        {with_entries(R"({"k":{"document":)" + kDocument + R"(,"vector":[1e39]}})"), false},
        {with_entries(R"({"k":{"document":)" + kDocument + R"(,"vector":null}})"), false},
        {R"({"space":{"model":"m","version":"v","dimensions":-3},"entries":{}})", false},
        {R"({"space":{"model":"m","version":"v","dimensions":3.0},"entries":{}})", false},
        {R"({"space":{"model":null,"version":"v","dimensions":3},"entries":{}})", false},
        {R"({"space":{"model":"m","dimensions":3},"entries":{}})", false},
        {"", false},
        {"{", false},
    };
    for (const auto& c : cases) {
        auto r = read_index_json(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text << (r.ok() ? "" : "\n" + r.error());
    }

    // A chunk of -1 or 1.5, and the document's members given twice.
    std::string doc_text = kDocument;
    for (const std::string& bad : {std::string(R"("chunk":-1)"), std::string(R"("chunk":1.5)"),
                                   std::string(R"("chunk":0,"chunk":0)")}) {
        std::string d = doc_text;
        // 9 is the length of "chunk":0 with its quotes, so exactly that member is replaced and the
        // rest of the document stays valid.
        d.replace(d.find(R"("chunk":0)"), 9, bad);
        EXPECT_FALSE(
            read_index_json(with_entries(R"({"k":{"document":)" + d + R"(,"vector":[1]}})")).ok())
            << bad;
    }
}

TEST(SemanticCodec, LaterEntryWinsAndNumbersOfAnyForm) {
    // The key "k" comes twice. Repeated members of a record are refused, but for repeated entry
    // keys the later one counts, so the vector [9] is gone.
    const std::string text = R"({"space":)" + kSpace + R"(,"entries":{)" + R"("k":{"document":)" +
                             kDocument + R"(,"vector":[9]},)" + R"("k":{"document":)" + kDocument +
                             R"(,"vector":[1,1.0,1e0,10E-1,-0,2e-46,18446744073709551616,)"
                             R"(3.4028235e38,-3.40282356e38,0.1]}}})";
    auto index = read_index_json(text);
    ASSERT_TRUE(index.ok()) << index.error();
    ASSERT_EQ(index->entries.size(), 1u);
    const Vector& v = index->entries.at("k").vector;
    const float big = std::numeric_limits<float>::max();
    // 2e-46 is less than half the smallest subnormal and becomes 0. 18446744073709551616 is 2 to
    // the 64th, one more than an unsigned 64-bit integer holds, and must be read as a float.
    // -3.40282356e38 lies slightly past the largest float but still rounds to it.
    const Vector expected{1, 1, 1, 1, -0.0f, 0, 18446744073709551616.0f, big, -big, 0.1f};
    ASSERT_EQ(v.size(), expected.size());
    // Compared as bits so that the -0 in the fifth place has to keep its sign.
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(bits(v[i]), bits(expected[i])) << i;
    // Halfway to the next power of two rounds to infinity: refused.
    EXPECT_FALSE(read_index_json(R"({"space":)" + kSpace + R"(,"entries":{"k":{"document":)" +
                                 kDocument + R"(,"vector":[3.4028235677973366e38]}}})")
                     .ok());
}

// ---- The file and the search key ------------------------------------------------------------

class SemanticFile : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-semantic");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
    }

    // Without an argument this is a fresh profile with no search key, so calling it again acts as
    // a change to another profile. Only the memory changes; credentials.json is left as it was.
    void unlock(records::Data d = {}) {
        auto g = state_.store->lock();
        **g = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(d), SecretString("Passwort1")});
    }
    // A null pointer in the store means locked. held_key() must not be called in this state, as it
    // follows the pointer.
    void lock_store() { **state_.store->lock() = nullptr; }
    std::string held_key() {
        auto g = state_.store->lock();
        return std::string((**g)->data.search_key.view());
    }
    records::Data profile_file() {
        return envelope::decrypt_store(dir_->path() / "credentials.json", SecretString("Passwort1"))
            .value();
    }
    fs::path path() const { return search_index_path(state_); }

    // Two accounts, one with a derived id and a 64-character message id, the other with short ids
    // and a chunk that is not 0.
    Index sample() {
        Index index = empty_index();
        insert(index, doc(app_store::account_id_for_email("a@x.de"), std::string(64, '1')),
               vec({3, 4}));
        insert(index, doc("b", "m", 4), vec({0, 0, 1}));
        return index;
    }
    // Saves the sample under the profile's key (made on the way).
    Index saved_sample() {
        Index index = sample();
        // Needs an unlocked store. The key is stored in the profile, so a later load finds the one
        // the file was sealed with.
        auto key = ensure_search_key(state_);
        EXPECT_TRUE(key.ok());
        EXPECT_TRUE(save_search_index(path(), index, *key).ok());
        return index;
    }
    void write(const fs::path& p, const std::string& bytes) {
        ASSERT_TRUE(test::write_file(p, bytes).ok());
    }
    std::string read(const fs::path& p) { return test::read_file(p).value(); }

    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(SemanticFile, NoFileGivesAnEmptyIndexOfTheCurrentSpace) {
    // Locked store, no key, nothing written.
    auto index = load_search_index(state_, kApiKey);
    ASSERT_TRUE(index.ok()) << index.error();
    EXPECT_EQ((*index)->index().space, current());
    EXPECT_TRUE((*index)->index().entries.empty());
    EXPECT_TRUE(fs::is_empty(dir_->path()));

    // Unlocking makes no difference: without an index file, loading neither makes a search key nor
    // writes the profile.
    unlock();
    ASSERT_TRUE(load_search_index(state_, kApiKey).ok());
    EXPECT_EQ(held_key(), "");
    EXPECT_TRUE(fs::is_empty(dir_->path()));
}

TEST_F(SemanticFile, SearchKeyIsMadeOnceAndSaved) {
    EXPECT_EQ(ensure_search_key(state_).error(), locked);
    unlock();
    auto key = ensure_search_key(state_);
    ASSERT_TRUE(key.ok()) << key.error();
    const std::string text(key->view());
    // Two UUIDs of 36 characters each, joined without a separator.
    ASSERT_EQ(text.size(), 72u);
    for (std::string_view half :
         {std::string_view(text).substr(0, 36), std::string_view(text).substr(36)}) {
        EXPECT_TRUE(platform::text::is_uuid(half)) << half;
        EXPECT_EQ(half[14], '4');                                                    // version 4
        EXPECT_NE(std::string_view("89ab").find(half[19]), std::string_view::npos);  // variant
        // The hex digits are lower case.
        EXPECT_TRUE(
            std::none_of(half.begin(), half.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
    }
    EXPECT_EQ(held_key(), text);
    // The key has to be on disk as well; if it lived only in memory, the index file could not be
    // opened after a restart.
    EXPECT_EQ(profile_file().search_key.view(), text);
    EXPECT_EQ(ensure_search_key(state_)->view(), text);

    // Another profile gets another key.
    unlock();
    EXPECT_NE(ensure_search_key(state_)->view(), text);
}

TEST_F(SemanticFile, SearchKeyFailures) {
    // The profile cannot be saved: the store keeps its profile without a key.
    const fs::path blocked = dir_->path() / "blocked";
    write(blocked, "x");
    // The copy uses the same store, so the unlock() below applies to it too; only the place for
    // saving differs.
    app::AppState elsewhere = state_;
    elsewhere.data_dir = blocked;
    unlock();
    EXPECT_EQ(ensure_search_key(elsewhere).error(),
              "Der App-Speicher konnte nicht angelegt werden.");
    // A key that could not be saved must not stay in memory, or an index might be sealed with a
    // key that is lost later.
    EXPECT_EQ(held_key(), "");

    // From here on the store itself reports an error, with a sentence of its own that differs from
    // the one for a store merely not unlocked.
    state_.store->lock()->fail();
    EXPECT_EQ(ensure_search_key(state_).error(), "App-Speicher ist gesperrt.");
    EXPECT_EQ(load_search_index(state_, kApiKey).ok(), true);  // no file: no key needed
    // The content does not matter: with a file present the key is needed, and the store's error
    // comes before the file is judged.
    write(path(), "x");
    EXPECT_EQ(load_search_index(state_, kApiKey).error(), "App-Speicher ist gesperrt.");
}

TEST_F(SemanticFile, SaveAndLoad) {
    unlock();
    const Index index = saved_sample();
    const std::string first = read(path());
    auto key = ensure_search_key(state_);
    ASSERT_TRUE(save_search_index(path(), index, *key).ok());
    const std::string second = read(path());
    EXPECT_NE(first, second);  // fresh salt and nonce
    // The second save keeps the former file, byte for byte, as the "bak" sibling.
    EXPECT_EQ(read(files::sibling(path(), "bak")), first);
    // The two files differ, so they are opened and their plaintexts compared: the same index gives
    // the same text each time.
    auto a = envelope::open(first, key->view());
    auto b = envelope::open(second, key->view());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    const std::string plain(a->begin(), a->end());
    EXPECT_EQ(plain, text_of(index));

    auto loaded = load_search_index(state_, kApiKey);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)->index(), index);

    // A stored space that is not the current one loads unchanged.
    auto other = load_search_index(state_, "another key");
    ASSERT_TRUE(other.ok());
    // The file's own space is kept, not replaced by that of the other API key. The mismatch comes
    // out when index_insert or search_index compares the spaces.
    EXPECT_EQ((*other)->index().space, current());
}

TEST_F(SemanticFile, KeyLengthIsCountedInCharacters) {
    const Index index = sample();
    EXPECT_EQ(save_search_index(path(), index, SecretString("1234567")).error(),
              "Das App-Passwort braucht mindestens 8 Zeichen.");
    // Seven characters but fourteen bytes: counting bytes would let this key through. Eight such
    // letters are accepted below.
    EXPECT_EQ(save_search_index(path(), index, SecretString("äöüäöüä")).error(),
              "Das App-Passwort braucht mindestens 8 Zeichen.");
    // The key is checked before anything is written.
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_TRUE(save_search_index(path(), index, SecretString("äöüäöüäö")).ok());
}

TEST_F(SemanticFile, LockedStoreAndLostKey) {
    unlock();
    saved_sample();
    lock_store();
    EXPECT_EQ(load_search_index(state_, kApiKey).error(), locked);

    // A profile that lost its key gets a new one, which cannot open the file, now or later.
    unlock();
    // A file exists, so a key is needed, and the load makes and saves one. That key did not seal
    // the file, hence the sentence for a wrong key.
    EXPECT_EQ(load_search_index(state_, kApiKey).error(), wrong_key);
    const std::string made = held_key();
    EXPECT_EQ(made.size(), 72u);
    EXPECT_EQ(profile_file().search_key.view(), made);
    EXPECT_EQ(load_search_index(state_, kApiKey).error(), wrong_key);
    // The second failure must not make yet another key; the profile keeps the one it has.
    EXPECT_EQ(held_key(), made);
}

TEST_F(SemanticFile, BackupOnlyWhenTheFileCannotBeRead) {
    unlock();
    const Index index = saved_sample();
    // Only the "bak" sibling: read from it.
    fs::rename(path(), files::sibling(path(), "bak"));
    // A missing main file is not treated as an absent index while the "bak" sibling is there.
    auto from_backup = load_search_index(state_, kApiKey);
    ASSERT_TRUE(from_backup.ok()) << from_backup.error();
    EXPECT_EQ((*from_backup)->index(), index);
    // A readable but damaged file: its sentence, although the "bak" sibling is intact.
    write(path(), "kaputt");
    EXPECT_EQ(load_search_index(state_, kApiKey).error(), corrupt);
}

TEST_F(SemanticFile, EnvelopeChecksInTheirOrder) {
    unlock();
    saved_sample();
    const Json good = Json::parse(read(path()));
    // Every change starts from a fresh copy of the good envelope, so the changes do not add up
    // from case to case.
    auto altered = [&](auto change) {
        Json e = good;
        change(e);
        write(path(), e.dump());
        auto r = load_search_index(state_, kApiKey);
        return r.ok() ? std::string("<loaded>") : r.error();
    };
    const std::string invalid = "Ungültiger Passwortspeicher.";
    // Both are proper base64, so only the length or the content of the bytes can be at fault.
    // Sixteen bytes fit the salt but not the nonce.
    const std::string fifteen = platform::crypto::base64_encode(std::vector<std::uint8_t>(15, 1));
    const std::string sixteen = platform::crypto::base64_encode(std::vector<std::uint8_t>(16, 1));
    // 2 is a readable but unknown version. 256 and -1 below do not fit into an unsigned byte and
    // count as damage instead.
    EXPECT_EQ(altered([](Json& e) { e["version"] = 2; }),
              "Unbekannte Version des Passwortspeichers.");
    EXPECT_EQ(altered([](Json& e) { e["version"] = 256; }), corrupt);
    EXPECT_EQ(altered([](Json& e) { e["version"] = -1; }), corrupt);
    EXPECT_EQ(altered([](Json& e) { e.erase("nonce"); }), corrupt);
    EXPECT_EQ(altered([&](Json& e) { e["salt"] = fifteen; }), invalid);
    EXPECT_EQ(altered([&](Json& e) { e["nonce"] = sixteen; }), invalid);
    EXPECT_EQ(altered([](Json& e) { e["ciphertext"] = "a"; }), invalid);
    // A salt of the right length but other content passes all checks of form, and the failure
    // comes only when the file is opened with the key derived from it.
    EXPECT_EQ(altered([&](Json& e) { e["salt"] = sixteen; }), wrong_key);
    // The envelope may also be an array of its four members in this order.
    EXPECT_EQ(altered([](Json& e) {
                  Json arr = {e["version"], e["salt"], e["nonce"], e["ciphertext"]};
                  e = arr;
              }),
              "<loaded>");

    // Another key's file.
    ASSERT_TRUE(save_search_index(path(), sample(), SecretString("ein anderer Schlüssel")).ok());
    // An intact file under another key gets the same sentence as one with an altered salt.
    EXPECT_EQ(load_search_index(state_, kApiKey).error(), wrong_key);
}

TEST_F(SemanticFile, DamagedPlaintext) {
    unlock();
    auto key = ensure_search_key(state_);
    ASSERT_TRUE(key.ok());
    // Seals any text under the profile's own key, so the envelope opens and the answer depends on
    // the plaintext alone.
    auto seal = [&](const std::string& plain) {
        auto text = envelope::seal(
            key->view(),
            std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
        write(path(), *text);
        auto r = load_search_index(state_, kApiKey);
        return r.ok() ? std::string("<loaded>") : r.error();
    };
    const std::string space = R"({"model":"m","version":"v","dimensions":1})";
    const std::string entry = R"({"document":)" + kDocument + R"(,"vector":[1]})";
    EXPECT_EQ(seal(R"({"space":)" + space + "}"), corrupt);
    EXPECT_EQ(seal(R"({"space":)" + space + R"(,"entries":{"k":{"document":)" + kDocument +
                   R"(,"vector":[null]}}})"),
              corrupt);
    // Both the repeated entry key and the unknown member "note" are tolerated, as in the codec
    // tests.
    EXPECT_EQ(seal(R"({"space":)" + space + R"(,"entries":{"k":)" + entry + R"(,"k":)" + entry +
                   R"(},"note":1})"),
              "<loaded>");
    EXPECT_EQ(seal(""), corrupt);
}

// A file of the former writer (its text sealed by the envelope's seal and saved atomically, as
// it was) loads as the same index; a file of the new writer opens with the envelope's general
// reader, which the former load used, to the former writer's text.
TEST_F(SemanticFile, FilesPassBetweenTheFormerAndTheNewWriterBothWays) {
    unlock();
    // Its space is not the current one, which does not stop it from loading.
    const Index index = varied_index();
    auto key = ensure_search_key(state_);
    ASSERT_TRUE(key.ok());
    const std::string former = former_plaintext(index);
    // Passes through the general sealing and the atomic write separately, without
    // save_search_index, so the load meets a file it has no copy of from a save.
    auto sealed = envelope::seal(
        key->view(),
        std::span(reinterpret_cast<const std::uint8_t*>(former.data()), former.size()));
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(files::write_file_atomic(path(), *sealed).ok());
    auto loaded = load_search_index(state_, kApiKey);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ((*loaded)->index(), index);

    ASSERT_TRUE(save_search_index(path(), index, *key).ok());
    auto opened = envelope::open(read(path()), key->view());
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), former);
    // Also in the envelope's other forms, which only the general reader takes.
    Json members = Json::parse(read(path()));
    // Parsing and dumping again sorts the members by name and puts white space between them: the
    // same JSON, but not the form the program writes.
    write(path(), members.dump(1));
    auto reread = load_search_index(state_, kApiKey);
    ASSERT_TRUE(reread.ok()) << reread.error();
    EXPECT_EQ((*reread)->index(), index);
}

TEST_F(SemanticFile, LoadsAnswerFromTheCopyWhileTheFileIsUnchanged) {
    unlock();
    const Index index = saved_sample();
    auto first = load_search_index(state_, kApiKey);
    auto second = load_search_index(state_, kApiKey);
    ASSERT_TRUE(first.ok() && second.ok());
    // Compares the pointers, not the contents: a second read of the file would give an equal index
    // at another address.
    EXPECT_EQ(first->get(), second->get());  // the copy the save left, not two reads
    EXPECT_EQ((*first)->index(), index);
    EXPECT_EQ((*first)->indexed_messages(app_store::account_id_for_email("a@x.de")), 1u);
    EXPECT_EQ((*first)->indexed_messages("b"), 1u);
    EXPECT_EQ((*first)->indexed_messages("c"), 0u);
}

// The file changed behind the program's back, in every way that keeps most of what a cheap
// look sees: the copy never answers for it.
TEST_F(SemanticFile, AFileChangedBehindTheProgramsBackIsReadAgain) {
    unlock();
    auto key = ensure_search_key(state_);
    ASSERT_TRUE(key.ok());
    // Another index of exactly the same size: one subject changed by one letter.
    Index other = sample();
    // Flipping the lowest bit of the last character gives its neighbour, such as "l" for "m".
    // Neither needs an escape, so the plaintext and the sealed file keep their length.
    other.entries.begin()->second.document.subject.back() ^= 1;
    const fs::path spare = dir_->path() / "spare.json";
    ASSERT_TRUE(save_search_index(spare, other, *key).ok());
    const std::string other_bytes = read(spare);
    fs::remove(files::sibling(spare, "bak"));

    auto mtime_of = [](const fs::path& p) {
        struct stat st;
        ::stat(p.c_str(), &st);
        return st.st_mtim;
    };
    // Sets access and modification time to the given value, to the nanosecond. The kernel updates
    // the status change time on its own, and utimensat cannot set that one.
    auto set_mtime = [](const fs::path& p, timespec t) {
        const timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // Each change leaves some of the outward signs as they were: size, modification time, or the
    // file itself. The expected sentence is empty where the other index has to come back.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string expected;  // empty: the other index
    } cases[] = {
        {"another process copies another file over it in place",
         [&](const fs::path& p) {
             // cp writes into the existing file, so its inode and size stay the same while the
             // bytes change.
             ASSERT_EQ(std::system(("cp '" + spare.string() + "' '" + p.string() + "'").c_str()),
                       0);
         },
         ""},
        {"another process moves another file over it",
         [&](const fs::path& p) {
             const fs::path moved = dir_->path() / "moved.json";
             write(moved, other_bytes);
             // A move within one directory is a rename: the path now leads to another inode, and
             // the new file was complete before it got there.
             ASSERT_EQ(std::system(("mv '" + moved.string() + "' '" + p.string() + "'").c_str()),
                       0);
         },
         ""},
        {"a restore from backup of the same size, its time set back",
         [&](const fs::path& p) {
             const timespec was = mtime_of(p);
             // Size and modification time are now those of the file that was loaded before, so
             // these two alone cannot reveal the change.
             write(p, other_bytes);
             set_mtime(p, was);
         },
         ""},
        {"one character in the middle changed in place, its time set back",
         [&](const fs::path& p) {
             const timespec was = mtime_of(p);
             std::string bytes = read(p);
             char& c = bytes[bytes.size() / 2];
             // Both letters belong to the base64 alphabet, so the text still decodes and the
             // damage is found only on opening.
             c = c == 'A' ? 'B' : 'A';
             const int fd = ::open(p.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             // Overwrites one byte without truncating or replacing the file, the smallest change
             // possible.
             ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(bytes.size() / 2)), 1);
             ::close(fd);
             set_mtime(p, was);
         },
         wrong_key},
        {"the profile's search key replaced",
         [&](const fs::path&) {
             // The index file stays untouched here. A copy read under the former key must not
             // answer once the profile holds another one. This case has to stay last: after it, a
             // file saved with key no longer opens for the profile.
             auto g = state_.store->lock();
             records::Data d = (**g)->data;
             d.search_key = SecretString(std::string(72, 'k'));
             **g = std::make_shared<const app_store::UnlockedStore>(
                 app_store::UnlockedStore{std::move(d), SecretString("Passwort1")});
         },
         wrong_key},
    };
    for (const auto& c : cases) {
        const Index index = sample();
        // Restores the sample, so no case sees the change made by the one before.
        ASSERT_TRUE(save_search_index(path(), index, *key).ok()) << c.name;
        auto before = load_search_index(state_, kApiKey);
        // Makes sure that a good load came right before the change, so there is a remembered copy
        // that could wrongly answer.
        ASSERT_TRUE(before.ok() && (*before)->index() == index) << c.name;
        c.change(path());
        auto after = load_search_index(state_, kApiKey);
        if (c.expected.empty()) {
            ASSERT_TRUE(after.ok()) << c.name << ": " << after.error();
            EXPECT_EQ((*after)->index(), other) << c.name;
        } else {
            EXPECT_EQ(after.ok() ? std::string("<loaded>") : after.error(), c.expected) << c.name;
        }
    }
}

// A save that fails half-way leaves the former file, no temporary sibling, and no copy but the
// file's.
TEST_F(SemanticFile, AFailedSaveLeavesTheFileAndNoOtherCopy) {
    unlock();
    const Index index = saved_sample();
    const std::string bytes = read(path());
    ASSERT_TRUE(load_search_index(state_, kApiKey).ok());
    auto key = ensure_search_key(state_);
    Index changed = index;
    changed.entries.begin()->second.document.subject = "geändert";
    const fs::path temporary = files::sibling(path(), "tmp");
    // The save writes to the "tmp" sibling first. The link sends those bytes to the Linux device
    // on which every write fails for lack of space, so the failure comes in the middle of the
    // save.
    fs::create_symlink("/dev/full", temporary);  // every write fails: the device is full
    EXPECT_EQ(save_search_index(path(), changed, *key).error(), "Speichern fehlgeschlagen.");
    // symlink_status looks at the link itself instead of following it to the device, so this
    // checks that the link was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(read(path()), bytes);
    auto loaded = load_search_index(state_, kApiKey);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // The load must give the former index, not the changed one that the failed save had in hand.
    EXPECT_EQ((*loaded)->index(), index);

    // A save refused before it writes keeps the file as well.
    changed.entries.begin()->second.vector[0] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(save_search_index(path(), changed, *key).error(), "Speichern fehlgeschlagen.");
    EXPECT_EQ((*load_search_index(state_, kApiKey))->index(), index);
}

// The envelope as the program writes it is read in one pass; a damaged one gets the sentence
// the general reader gives, whatever the damage.
TEST_F(SemanticFile, DamageToTheProgramsOwnEnvelopeGetsTheGeneralSentence) {
    unlock();
    const Index index = saved_sample();
    const std::string good = read(path());
    // 14 is the length of the member name with its quotes, the colon and the opening quote. 40 is
    // a multiple of four, so middle is the first character of a base64 group inside the
    // ciphertext.
    const std::size_t middle = good.find("\"ciphertext\":\"") + 14 + 40;
    // The fifth case needs a slash, which is part of the base64 alphabet; the check below stops
    // the test if the ciphertext happens to have none there.
    const std::size_t slash = good.find('/', middle);
    ASSERT_NE(slash, std::string::npos);
    // The sentences tell the stages apart: text that is no JSON is corrupt, JSON whose base64 is
    // wrong is invalid, and proper base64 with other bytes fails on opening. Cutting four
    // characters removes the closing quote and brace and two base64 characters, so the last group
    // is left incomplete.
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // empty: loads as the index
    } cases[] = {
        {"another alphabet letter",
         [&] {
             std::string t = good;
             t[middle] = t[middle] == 'A' ? 'B' : 'A';
             return t;
         }(),
         wrong_key},
        {"a character outside the alphabet",
         [&] {
             std::string t = good;
             t[middle] = '!';
             return t;
         }(),
         "Ungültiger Passwortspeicher."},
        {"a quotation mark",
         [&] {
             std::string t = good;
             // Ends the JSON string early, and what follows is no longer valid JSON.
             t[middle] = '"';
             return t;
         }(),
         corrupt},
        {"an escaped slash, the same text to JSON",
         [&] {
             std::string t = good;
             // JSON reads a backslash and a slash as a plain slash, so the envelope's content is
             // unchanged and must load.
             t.insert(slash, "\\");
             return t;
         }(),
         ""},
        {"the last group cut", good.substr(0, good.size() - 4) + "\"}",
         "Ungültiger Passwortspeicher."},
        {"white space at the end", good + "\n", ""},
    };
    for (const auto& c : cases) {
        write(path(), c.text);
        auto r = load_search_index(state_, kApiKey);
        // The harmless variants have to give the full index, not merely load without an error.
        if (c.expected.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ((*r)->index(), index) << c.name;
        } else {
            EXPECT_EQ(r.ok() ? std::string("<loaded>") : r.error(), c.expected) << c.name;
        }
    }
}

}  // namespace
}  // namespace quill::semantic
