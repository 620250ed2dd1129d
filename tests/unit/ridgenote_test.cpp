/*
 * Pins the behaviour of the mail analysis client in GoogleTest: canonical JSON encoding, transport
 * rules, settings checks, mail input reading, and the building and parsing of analysis messages.
 * Fixtures for settings, a mail, a job and a server reply are valid by default, and the table
 * tests change one detail per row and compare the resulting error sentence exactly, so wording and
 * check order are part of the contract. The tests follow the path of a mail: a mail and the
 * settings become a request body, the body becomes a job, the job decides which replies are
 * accepted, and its stored analysis decides which follow-up requests may be built. Nothing is sent
 * over a network; results are compared as values or encoded text.
 */
#include "knowledge/ridgenote.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "knowledge/ridgenote_internal.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/uuid.hpp"

namespace quill::ridgenote {
namespace {

// A valid key is the prefix followed by 64 hexadecimal digits. The tests also search for this
// exact text in output and hash it, so it must stay a key that validation accepts.
const std::string kKey = std::string(mail_key_prefix) + std::string(64, 'a');
// A stable id needs 64 hexadecimal digits. Using 'b' here and 'a' in the key keeps the two values
// distinct when they appear in the same output.
const std::string kStable = std::string(64, 'b');

// Baseline settings that pass validation as they stand, so a test that changes one member knows
// which rule caused a refusal. Knowledge export is left at its default, which the guard test
// relies on being locked. The second category has an empty description, which is allowed.
Config settings() {
    Config c;
    c.api_key = platform::crypto::SecretString(kKey);
    c.categories = {{"rechnung", "Rechnung", "Rechnungen und Mahnungen"},
                    {"anfrage", "Anfrage", ""}};
    c.reply_style = "friendly";
    c.model = "rn-mail-1";
    return c;
}

// Baseline mail that builds into a request without error. The members not set here, among them the
// thread and the knowledge exclusion, keep the defaults of the type.
MailInput mail() {
    MailInput m;
    m.stable_id = kStable;
    m.subject = "Rechnung 42";
    m.from = "kunde@example.de";
    m.to = {"ich@example.de"};
    m.received_at = "2024-05-01T10:00:00Z";
    m.text = "Bitte zahlen Sie bis Freitag.";
    return m;
}

// Accepted when `error` is empty, else refused with exactly that sentence.
template <class T>
void expect_outcome(const Result<T>& r, const std::string& error) {
    // The ASSERT below leaves just this helper, so a table test goes on with its next row after a
    // failure. It also keeps error() from being read on a result that succeeded; the streamed
    // error here is evaluated only when the expectation fails.
    if (error.empty()) {
        EXPECT_TRUE(r.ok()) << r.error();
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), error);
    }
}

// Repeats a whole unit, which the (count, char) constructor of std::string cannot do for
// multi-byte characters. The count is therefore in units, not bytes: repeat("€", 80'000) gives
// 240,000 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The one canonical encoder

TEST(RidgenoteEncoding, DumpFollowsTheWireRules) {
    // The names are given out of order at two levels to show that sorting is recursive. The order
    // is by bytes: the empty name first, then "A" (0x41), the lower-case names, and "é" last
    // because its UTF-8 form starts with 0xC3.
    Json v = Json::parse(R"({"z":{"b":1,"a":[{"y":true,"x":null}]},"A":-3,"é":0,"":2.5})");
    // The largest unsigned 64-bit value would lose digits if it passed through a double, so its
    // exact digits in the output show that integers stay integers.
    v["big"] = std::numeric_limits<std::uint64_t>::max();
    v["whole"] = 2.0;  // a float stays a float; integers never get ".0"
    EXPECT_EQ(codec::dump(v), R"({"":2.5,"A":-3,"big":18446744073709551615,"whole":2.0,)"
                              R"("z":{"a":[{"x":null,"y":true}],"b":1},"é":0})");

    // Only the quotation mark, the reverse solidus and U+0000 to U+001F are escaped.
    std::string controls;
    // Appending char by char keeps the U+0000 inside the string; a C string literal would end at
    // it.
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    // The slash, DEL (0x7F), the HTML-sensitive characters and the multi-byte characters must come
    // out unchanged. Escaping them would still be valid JSON, but the bytes would differ, and with
    // them the encoded size and the job fingerprint taken over the same encoding.
    Json s = controls + "\"\\/\x7F" + "ü€😀<>&'";
    EXPECT_EQ(codec::dump(s),
              "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
              "\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
              "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\\\"\\\\/\x7F"
              "ü€😀<>&'\"");
    // The request encoder adds nothing to the canonical dump; on top of it come the size cap and
    // the refusal of values that have no faithful text.
    EXPECT_EQ(*encode_kb_request(v), codec::dump(v));
}

TEST(RidgenoteEncoding, SizeCapCountsEncodedBytes) {
    // {"text":"…"} is 11 bytes around the text; "é" is two bytes and never escaped.
    Json exact = {{"text", std::string(kb_request_cap - 11, 'a')}};
    auto sent = encode_kb_request(exact);
    // A body of exactly the cap is accepted, so the limit is inclusive. The filler is the cap
    // minus 11 bytes, and the 11 bytes of framing bring it back to the cap.
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent->size(), kb_request_cap);

    // One filler byte more gives 11 + (cap - 10) = cap + 1, the smallest size that is refused.
    Json over = {{"text", std::string(kb_request_cap - 10, 'a')}};
    ASSERT_FALSE(encode_kb_request(over).ok());
    EXPECT_EQ(encode_kb_request(over).error(),
              "Die Ridgenote-Anfrage überschreitet 256 KiB. Bitte Mailverlauf oder Kategorien "
              "kürzen.");
    // Escapes count as the bytes they take: 1 + 2 bytes per line break.
    Json escaped = {{"text", std::string((kb_request_cap - 11) / 2 + 1, '\n')}};
    // With a cap of 262,144 bytes this is 131,067 line breaks, each written as the two bytes \n:
    // 262,134 + 11 = 262,145, one byte over. Counting unescaped characters would let it through.
    EXPECT_FALSE(encode_kb_request(escaped).ok());
    Json wide = {{"text", repeat("é", (kb_request_cap - 11) / 2)}};
    EXPECT_TRUE(encode_kb_request(wide).ok());
}

TEST(RidgenoteEncoding, ValuesWithoutFaithfulTextAreRefused) {
    const std::string refused = "Die Ridgenote-Anfrage konnte nicht erstellt werden.";
    // Values that JSON text cannot carry faithfully: bytes that are not UTF-8, in values as well
    // as names, numbers that are not finite, and binary data. They are refused with one sentence
    // instead of being replaced or written as null, which would send something other than what the
    // caller built.
    std::vector<Json> bad = {
        Json{{"text", "caf\xE9"}},                          // Latin-1 byte in a value
        Json{{"a", {{"b", Json::array({"ok", "\xC3"})}}}},  // truncated sequence, deep inside
        Json{{"\xFF", 1}},                                  // a name
        Json{{"n", std::nan("")}},
        Json{{"n", std::numeric_limits<double>::infinity()}},
        Json::binary({1, 2, 3}),
    };
    for (const Json& v : bad) {
        auto r = encode_kb_request(v);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), refused);
    }
    // Deep nesting is walked without recursion.
    Json deep = Json::array();
    // The pointer follows the innermost array: emplace_back returns the new element, so each round
    // goes one level deeper. The invalid byte is then put at the very bottom, so the encoder has
    // to walk all 100,000 levels to find it. A recursive walk could exhaust the stack here.
    Json* at = &deep;
    for (int i = 0; i < 100'000; ++i) at = &at->emplace_back(Json::array());
    *at = "\xC0";
    EXPECT_FALSE(encode_kb_request(deep).ok());
}

// ---------------------------------------------------------------------------------------------
// Transport rules

TEST(RidgenoteTransport, KnowledgeGuard) {
    // Both settings are equal except for the export permission, so any difference in the outcomes
    // below comes from that flag.
    Config locked = settings();
    Config allowed = settings();
    allowed.knowledge_export_allowed = true;
    const std::string sentence = "Die Wissensübernahme ist für dieses Konto gesperrt.";
    const std::string knowledge_path =
        "/api/mail/analyses/ma_" + std::string(32, '0') + "/knowledge";

    for (const std::string& path : {knowledge_path, std::string("/api/mail/customer-messages")}) {
        auto refused = detail::knowledge_guard(locked, path, Json{{"mode", "full"}});
        ASSERT_FALSE(refused.ok()) << path;
        EXPECT_EQ(refused.error(), sentence);
        // The refusal depends on the path alone: a request without a body is refused just like one
        // with a body.
        EXPECT_FALSE(detail::knowledge_guard(locked, path, std::nullopt).ok());
        auto sent = detail::knowledge_guard(allowed, path, Json{{"mode", "full"}});
        ASSERT_TRUE(sent.ok());
        // Two unwrappings: the outer one takes the value out of the result, the inner one the body
        // out of the optional. The extra parentheses keep the comma inside the braces from
        // splitting the macro arguments.
        EXPECT_EQ(**sent, (Json{{"mode", "full"}}));
    }
    // Compared byte for byte: near misses are not refused.
    EXPECT_TRUE(detail::knowledge_guard(locked, "/knowledg", std::nullopt).ok());
    EXPECT_TRUE(detail::knowledge_guard(locked, "/api/mail/customer-messages/", std::nullopt).ok());

    // For a locked account, `body` is what the caller passes and `sent` the canonical text of what
    // the guard lets through.
    struct Case {
        const char* path;
        const char* body;
        const char* sent;
    };
    // For the analyze path both members are forced, even when absent. For embeddings
    // excludeFromKnowledge is forced, and useKnowledge is turned off just when it is present. For
    // other paths nothing is added: a body that names excludeFromKnowledge gets it set to true and
    // a present useKnowledge set to false, while a useKnowledge on its own passes unchanged. The
    // last row shows that a trailing slash turns analyze into such an other path.
    const Case cases[] = {
        {"/api/mail/analyze", R"({"excludeFromKnowledge":false,"useKnowledge":true,"t":1})",
         R"({"excludeFromKnowledge":true,"t":1,"useKnowledge":false})"},
        {"/api/mail/analyze", R"({"t":1})",
         R"({"excludeFromKnowledge":true,"t":1,"useKnowledge":false})"},
        {"/api/mail/embeddings", R"({"input":["a"]})",
         R"({"excludeFromKnowledge":true,"input":["a"]})"},
        {"/api/mail/embeddings", R"({"useKnowledge":true})",
         R"({"excludeFromKnowledge":true,"useKnowledge":false})"},
        {"/api/mail/mailboxes", R"({"useKnowledge":true})", R"({"useKnowledge":true})"},
        {"/api/mail/mailboxes", R"({"excludeFromKnowledge":false})",
         R"({"excludeFromKnowledge":true})"},
        {"/api/mail/mailboxes", R"({"excludeFromKnowledge":false,"useKnowledge":true})",
         R"({"excludeFromKnowledge":true,"useKnowledge":false})"},
        {"/api/mail/analyze/", R"({"useKnowledge":true})", R"({"useKnowledge":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body);
        const Json body = Json::parse(c.body);
        auto sent = detail::knowledge_guard(locked, c.path, body);
        ASSERT_TRUE(sent.ok());
        // Comparing the canonical text rather than the values also shows that no extra member has
        // slipped in.
        EXPECT_EQ(codec::dump(**sent), c.sent);
        EXPECT_EQ(body, Json::parse(c.body));  // the caller's value is untouched
        // With export allowed the guard is a pass-through, even for the paths where it would force
        // members on a locked account.
        auto unchanged = detail::knowledge_guard(allowed, c.path, body);
        EXPECT_EQ(**unchanged, body);
    }
    // A missing body stays missing. The guard does not create an object just to hold the forced
    // members, although this path would get both if there were a body.
    auto no_body = detail::knowledge_guard(locked, "/api/mail/analyze", std::nullopt);
    ASSERT_TRUE(no_body.ok());
    EXPECT_FALSE(no_body->has_value());
}

// The delay is clamped to 2 to 60 seconds, and a header that is absent or unreadable counts as 2.
// So "1" is raised to 2, "61" is lowered to 60, and "45" stays.
TEST(RidgenoteTransport, RetryAfter) {
    struct Case {
        std::optional<std::string> header;
        std::uint32_t seconds;
    };
    // Readable means an optional single plus sign and decimal digits, with nothing before or
    // after, not even a space. Leading zeros are fine however many there are, so the limit is on
    // the value and not on the length. A value beyond 64 bits is unreadable and falls to 2, not to
    // the upper bound: 18446744073709551615 gives 60, one more gives 2. The date form of the
    // header is not interpreted.
    const Case cases[] = {
        {std::nullopt, 2},
        {"", 2},
        {"0", 2},
        {"1", 2},
        {"2", 2},
        {"45", 45},
        {"60", 60},
        {"61", 60},
        {"+7", 7},
        {"007", 7},
        {"-7", 2},
        {"7.5", 2},
        {"+", 2},
        {"-", 2},
        {"++7", 2},
        {"7 ", 2},
        {"\t7", 2},
        {"7\x80", 2},
        {"7\x01", 2},
        {"0x10", 2},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 2},
        {"18446744073709551615", 60},  // the largest that fits 64 bits
        {"18446744073709551616", 2},   // one more does not
        {"99999999999999999999", 2},   // twenty digits
        {"0000000000000000000000045", 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header ? *c.header : "<none>");
        // The function takes a pointer, and null stands for a header that was not sent. That is
        // kept apart from an empty header, though both lead to 2 seconds.
        EXPECT_EQ(detail::retry_delay(c.header ? &*c.header : nullptr), c.seconds);
    }
}

TEST(RidgenoteTransport, MethodTokens) {
    // Letters, digits and the listed punctuation make up an HTTP token. Custom methods are
    // therefore accepted, not just the well-known ones.
    for (const char* ok : {"GET", "POST", "PUT", "DELETE", "PATCH", "M-SEARCH", "x!#$%&'*+.^_`|~"})
        EXPECT_TRUE(detail::is_http_token(ok)) << ok;
    // An empty method, blanks, line breaks, separators and non-ASCII bytes are refused. A line
    // break inside a method would otherwise end the request line early.
    for (const char* bad : {"", "GET ", "G\r\nX", "GE(T", "PÜT", "a/b", "a:b"})
        EXPECT_FALSE(detail::is_http_token(bad)) << bad;
}

// ---------------------------------------------------------------------------------------------
// Settings

TEST(RidgenoteSettings, ValidateInOrder) {
    // The sentences are declared in the order in which the rules are checked: key, number of
    // categories, each category, fallback category, reply style. The first broken rule decides the
    // message, and the rows named "first" and "before" break several at once to prove it.
    const std::string key_sentence =
        "Bitte einen Ridgenote-Mail-API-Key (rn_mail_…) eintragen, keinen persönlichen "
        "Verwaltungs-Token.";
    const std::string count_sentence = "Bitte 1 bis 100 Kategorien einrichten.";
    const std::string category_sentence =
        "Kategorien brauchen einen Namen und eine eindeutige, nicht leere ID.";
    const std::string fallback_sentence =
        "Die Auffangkategorie muss in der Kategorienliste vorkommen.";
    const std::string style_sentence = "Ungültige Tonlage.";

    struct Case {
        const char* what;
        // Applied to a fresh copy of the valid settings, so rows do not influence one another.
        std::function<void(Config&)> change;
        std::string error;  // empty: accepted
    };
    // Returns a change that stores its own copy of the key text. Capturing by reference would
    // dangle, because the parameter is gone by the time the change runs.
    auto key = [](std::string k) {
        return [k](Config& c) { c.api_key = platform::crypto::SecretString(k); };
    };
    // Builds n categories with distinct ids "id0", "id1" and so on, so that the count is the one
    // rule under test. The list is cleared first because the baseline already holds two entries.
    auto categories = [](std::size_t n) {
        return [n](Config& c) {
            c.categories.clear();
            for (std::size_t i = 0; i < n; ++i)
                c.categories.push_back({"id" + std::to_string(i), "Name", ""});
        };
    };
    const std::string prefix(mail_key_prefix);
    // The prefix is 8 bytes, so a valid key has 72; the rows with 63 and 65 digits lie one byte to
    // either side. Digits may be upper or lower case, even mixed, whereas the prefix has to match
    // in case. In the mixed row, three times 22 characters gives 66, cut to 64.
    const Case cases[] = {
        {"valid", [](Config&) {}, ""},
        {"upper-case digits", key(prefix + std::string(64, 'F')), ""},
        {"mixed digits", key(prefix + repeat("0123456789abcdefABCDEF", 3).substr(0, 64)), ""},
        {"71 bytes", key(prefix + std::string(63, 'a')), key_sentence},
        {"73 bytes", key(prefix + std::string(65, 'a')), key_sentence},
        {"other prefix", key("rn_pers_" + std::string(64, 'a')), key_sentence},
        {"upper prefix", key("RN_MAIL_" + std::string(64, 'a')), key_sentence},
        {"not hexadecimal", key(prefix + std::string(63, 'a') + "g"), key_sentence},
        {"empty key", key(""), key_sentence},
        {"key first",
         [&](Config& c) {
             // The key, the categories and the style are all invalid here, and just the key is
             // reported.
             key("x")(c);
             c.categories.clear();
             c.reply_style = "?";
         },
         key_sentence},
        {"0 categories", categories(0), count_sentence},
        {"1 category", categories(1), ""},
        {"100 categories", categories(100), ""},
        {"101 categories", categories(101), count_sentence},
        {"ids differing in case",
         [](Config& c) {
             c.categories = {{"a", "A", ""}, {"A", "B", ""}};
         },
         ""},
        {"same id",
         [](Config& c) {
             c.categories = {{"a", "A", ""}, {"a", "B", ""}};
         },
         category_sentence},
        {"ids compared untrimmed",
         [](Config& c) {
             // An id is tested for blankness with whitespace ignored, but compared with the others
             // exactly as given. "a" and "a " are therefore two different ids, and a fallback of
             // "anfrage " does not match "anfrage".
             c.categories = {{"a", "A", ""}, {"a ", "B", ""}};
         },
         ""},
        {"id of spaces",
         [](Config& c) {
             c.categories = {{"  ", "A", ""}};
         },
         category_sentence},
        {"id of Unicode space",
         [](Config& c) {
             // Ideographic space and no-break space: blankness follows Unicode whitespace, not
             // just the ASCII set, so an id that merely looks empty is refused as well.
             c.categories = {{"\u3000\u00A0", "A", ""}};
         },
         category_sentence},
        {"empty name",
         [](Config& c) {
             c.categories = {{"a", "", ""}};
         },
         category_sentence},
        {"blank name",
         [](Config& c) {
             c.categories = {{"a", "\t\n", ""}};
         },
         category_sentence},
        {"category before fallback",
         [](Config& c) {
             // The empty name and the unlisted fallback are both wrong; the category list is
             // judged before anything that refers to it.
             c.categories = {{"a", "", ""}};
             c.fallback_category_id = "x";
         },
         category_sentence},
        {"fallback listed", [](Config& c) { c.fallback_category_id = "anfrage"; }, ""},
        {"fallback with trailing space", [](Config& c) { c.fallback_category_id = "anfrage "; },
         fallback_sentence},
        {"fallback before style",
         [](Config& c) {
             c.fallback_category_id = "x";
             c.reply_style = "x";
         },
         fallback_sentence},
        {"neutral", [](Config& c) { c.reply_style = "neutral"; }, ""},
        {"formal", [](Config& c) { c.reply_style = "formal"; }, ""},
        {"capital style", [](Config& c) { c.reply_style = "Friendly"; }, style_sentence},
        {"empty style", [](Config& c) { c.reply_style = ""; }, style_sentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config config = settings();
        c.change(config);
        auto r = validate_kb_config(config);
        expect_outcome(r, c.error);
    }
}

TEST(RidgenoteSettings, ViewNeverHoldsTheKey) {
    Config c = settings();
    // Two flags are moved away from the values in the other rows of the output, so that a mix-up
    // of members in the view would show in the text below.
    c.knowledge_storage = true;
    c.classify_mail = false;
    Json view = kb_settings_json(c);
    // The full text is compared so that a new member in the view fails this test until someone has
    // decided that it may be shown. An unset fallback category appears as null here, while the
    // analysis request leaves the member out.
    EXPECT_EQ(codec::dump(view),
              R"({"automaticSummaries":true,"categories":[{"description":"Rechnungen und )"
              R"(Mahnungen","id":"rechnung","name":"Rechnung"},{"description":"","id":"anfrage",)"
              R"("name":"Anfrage"}],"classifyMail":false,"configured":true,)"
              R"("customerMailSync":false,"fallbackCategoryId":null,"knowledgeStorage":true,)"
              R"("model":"rn-mail-1","replyStyle":"friendly","useKnowledge":false})");
    // Searches the encoded text instead of looking for a member name, so the key would be found
    // wherever it ended up, even inside another value.
    EXPECT_EQ(codec::dump(view).find(kKey), std::string::npos);
    c.fallback_category_id = "anfrage";
    c.model.clear();
    view = kb_settings_json(c);
    // An empty model stays in the view as an empty string; the analysis request drops it.
    EXPECT_EQ(view["fallbackCategoryId"], "anfrage");
    EXPECT_EQ(view["model"], "");
}

// ---------------------------------------------------------------------------------------------
// MailInput

const char* const kRequired =
    R"("stableId":"s","subject":"Betreff","from":"a@b.de","to":["c@d.de"],"receivedAt":"r","text":"t")";

// Puts the required members first and `extra` after them. When `extra` repeats a required name,
// its value comes last in the text and is the one the parsed value keeps.
std::string object_with(std::string_view extra) {
    std::string out = "{" + std::string(kRequired);
    if (!extra.empty()) out += "," + std::string(extra);
    return out + "}";
}

// The error texts are part of the contract, including the backticks and the names listed as
// expected. A JSON value can be an object with names or an array by position, and both forms are
// covered.
TEST(RidgenoteMailInput, Reader) {
    struct Case {
        std::string json;
        std::string error;  // empty: read
    };
    // The order matters twice: it is the order in which the message lists the names, and also the
    // position of each field in the array form.
    const std::string all_names =
        "`expectedEmail`, `automatic`, `sourceFolder`, `sourceId`, `stableId`, `subject`, `from`, "
        "`to`, `receivedAt`, `text`, `thread`, `excludeFromKnowledge`";
    // In an object, members are visited in sorted order and the first problem wins: "automatic"
    // comes before "zzz", so its type error is reported, while "aaa" comes before "automatic" and
    // is reported as unknown. Missing fields are looked for afterwards. In an array, positions 0
    // to 3 have defaults, 4 to 9 are required, 10 and 11 are optional. The length in the message
    // is the first required position not filled, so `[]` gives 4 and nine elements give 9. A field
    // may be absent by default, yet null is still refused.
    const Case cases[] = {
        {"{}", "missing field `stableId`"},
        {object_with(""), ""},
        {R"({"stableId":"s","from":"f","to":[],"receivedAt":"r","text":"t"})",
         "missing field `subject`"},
        {object_with(R"("accountId":"mailbox-1")"),
         "unknown field `accountId`, expected one of " + all_names},
        {object_with(R"("Subject":"x")"), "unknown field `Subject`, expected one of " + all_names},
        // Unknown beats missing, and beats a type error of a later name.
        {R"({"zzz":1,"automatic":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"aaa":1,"automatic":"yes"})", "unknown field `aaa`, expected one of " + all_names},
        {R"({"html":"<p>"})", "unknown field `html`, expected one of " + all_names},
        // A name given twice in the text: the value holds the last one.
        {object_with(R"("subject":null)"), "invalid type: null, expected a string"},
        {object_with(R"("expectedEmail":null)"), "invalid type: null, expected a string"},
        {object_with(R"("automatic":null)"), "invalid type: null, expected a boolean"},
        {object_with(R"("thread":null)"), "invalid type: null, expected a sequence"},
        {object_with(R"("excludeFromKnowledge":null)"), "invalid type: null, expected a boolean"},
        {R"({"stableId":"s","subject":null,"from":"f","to":[],"receivedAt":"r","text":"t"})",
         "invalid type: null, expected a string"},
        {R"({"stableId":"s","subject":"","from":"f","to":[],"receivedAt":"r","text":"t"})", ""},
        {R"({"stableId":"s","subject":"x","from":"f","to":"c@d.de","receivedAt":"r","text":"t"})",
         "invalid type: string \"c@d.de\", expected a sequence"},
        {R"({"stableId":"s","subject":"x","from":"f","to":[1],"receivedAt":"r","text":"t"})",
         "invalid type: integer `1`, expected a string"},
        {object_with(R"("thread":[{"from":"a","text":"b"},{"from":"a","text":"b","sentAt":null}])"),
         ""},
        {object_with(R"("thread":[["a","b","2024"]])"), ""},
        {object_with(R"("thread":[{"from":"a","text":"b","html":"x"}])"),
         "unknown field `html`, expected one of `from`, `text`, `sentAt`"},
        {object_with(R"("thread":["a"])"),
         "invalid type: string \"a\", expected struct ThreadMessage"},
        {object_with(R"("thread":[{"from":"a"}])"), "missing field `text`"},
        {object_with(R"("thread":[["a","b"]])"),
         "invalid length 2, expected struct ThreadMessage with 3 elements"},
        {object_with(R"("thread":[["a","b",null,"d"]])"),
         "invalid length 4, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct MailInput"},
        {"true", "invalid type: boolean `true`, expected struct MailInput"},
        {"7", "invalid type: integer `7`, expected struct MailInput"},
        {R"("mail")", "invalid type: string \"mail\", expected struct MailInput"},
        // Array form by position.
        {R"(["",false,""])", "invalid length 4, expected struct MailInput with 12 elements"},
        {"[]", "invalid length 4, expected struct MailInput with 12 elements"},
        {R"(["e",false,"f","i"])", "invalid length 4, expected struct MailInput with 12 elements"},
        {R"(["e",false,"f","i","s","x","f",[],"r"])",
         "invalid length 9, expected struct MailInput with 12 elements"},
        {R"(["e",false,"f","i","s","x","f",[],"r","t"])", ""},
        {R"(["e",false,"f","i","s","x","f",[],"r","t",[],false])", ""},
        {R"(["e",false,"f","i","s","x","f",[],"r","t",[],false,0])",
         "invalid length 13, expected fewer elements in array"},
        {R"(["e",null,"f","i","s","x","f",[],"r","t"])", "invalid type: null, expected a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The text is parsed first and the reader sees a value, so repeated names have already
        // been merged before it starts.
        auto r = deserialize_mail_input(Json::parse(c.json));
        expect_outcome(r, c.error);
    }
}

TEST(RidgenoteMailInput, DefaultsAndValues) {
    auto m = deserialize_mail_input(Json::parse(object_with("")));
    ASSERT_TRUE(m.ok()) << m.error();
    // These defaults apply when the member is absent. The texts become empty, and the knowledge
    // exclusion is the one flag that defaults to true.
    EXPECT_EQ(m->expected_email, "");
    EXPECT_FALSE(m->automatic);
    EXPECT_EQ(m->source_folder, "");
    EXPECT_EQ(m->source_id, "");
    EXPECT_TRUE(m->thread.empty());
    EXPECT_TRUE(m->exclude_from_knowledge);  // absent means excluded
    EXPECT_EQ(m->to, std::vector<std::string>{"c@d.de"});

    auto kept = deserialize_mail_input(Json::parse(object_with(
        R"("excludeFromKnowledge":false,"automatic":true,"sourceFolder":" INBOX ",)"
        R"("thread":[{"from":"a","text":"b","sentAt":null},{"from":"c","text":"d","sentAt":"x"}])")));
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_FALSE(kept->exclude_from_knowledge);
    EXPECT_TRUE(kept->automatic);
    EXPECT_EQ(kept->source_folder, " INBOX ");  // texts are kept exactly
    ASSERT_EQ(kept->thread.size(), 2u);
    // A null sentAt is the same as a missing one. This is the one place in the mail where null is
    // accepted.
    EXPECT_FALSE(kept->thread[0].sent_at);
    EXPECT_EQ(kept->thread[1].sent_at, "x");

    // Ten elements end with the text, the last required position, so the thread and the exclusion
    // flag take the same defaults as in the object form.
    auto array =
        deserialize_mail_input(Json::parse(R"(["e",true,"f","i","s","x","f",["t"],"r","t"])"));
    ASSERT_TRUE(array.ok());
    EXPECT_TRUE(array->thread.empty());
    EXPECT_TRUE(array->exclude_from_knowledge);
    EXPECT_EQ(array->stable_id, "s");

    // A repeated name in JSON text: the value reader sees the last, the text reader refuses it.
    const std::string twice = object_with(R"("subject":"zweiter")");
    EXPECT_EQ(deserialize_mail_input(Json::parse(twice))->subject, "zweiter");
    // Reading straight from text goes through the names as they occur, so it can notice the
    // repetition that a parsed value has already lost.
    auto text = codec::read_json<MailInput>(twice);
    ASSERT_FALSE(text.ok());
    // rfind with position 0 tests for a prefix. What follows the sentence is left open on purpose
    // in this comparison.
    EXPECT_EQ(text.error().rfind("duplicate field `subject`", 0), 0u);
}

TEST(RidgenoteMailInput, FieldIndex) {
    // The index is the position in the array form: the first name is 0, stableId is 4 as the first
    // required field, and excludeFromKnowledge is 11 as the last. Names are matched with their
    // case.
    EXPECT_EQ(*mail_input_field_index("expectedEmail"), 0u);
    EXPECT_EQ(*mail_input_field_index("stableId"), 4u);
    EXPECT_EQ(*mail_input_field_index("excludeFromKnowledge"), 11u);
    auto unknown = mail_input_field_index("StableId");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(
        unknown.error().rfind("unknown field `StableId`, expected one of `expectedEmail`, ", 0),
        0u);
}

// ---------------------------------------------------------------------------------------------
// Analysis request

TEST(RidgenoteAnalysisRequest, BodyMembers) {
    Config c = settings();
    // The account is still locked for export here, yet useKnowledge goes out as true below. The
    // builder writes what the settings and the mail say; the transport guard is what rewrites it
    // for locked accounts.
    c.use_knowledge = true;
    MailInput m = mail();
    m.exclude_from_knowledge = false;
    // One message without a time and one with it: the first is written without a sentAt member,
    // not with a null.
    m.thread = {{"a@b.de", "Erste", std::nullopt}, {"c@d.de", "Zweite", "2024-04-30"}};
    auto body = build_analysis_request(c, "mailbox-1", m);
    ASSERT_TRUE(body.ok()) << body.error();
    // The stable id of the mail is sent as messageId, and the language is "de" although neither
    // fixture sets one. Members such as the source folder and the expected address do not appear
    // in the body.
    EXPECT_EQ(codec::dump(*body),
              R"({"accountId":"mailbox-1","categories":[{"description":"Rechnungen und )"
              R"(Mahnungen","id":"rechnung","name":"Rechnung"},{"description":"","id":"anfrage",)"
              R"("name":"Anfrage"}],"excludeFromKnowledge":false,"from":"kunde@example.de",)"
              R"("language":"de","messageId":")" +
                  kStable +
                  R"(","model":"rn-mail-1","receivedAt":"2024-05-01T10:00:00Z","replyStyle":)"
                  R"("friendly","subject":"Rechnung 42","text":"Bitte zahlen Sie bis Freitag.",)"
                  R"("thread":[{"from":"a@b.de","text":"Erste"},{"from":"c@d.de","sentAt":)"
                  R"("2024-04-30","text":"Zweite"}],"to":["ich@example.de"],"useKnowledge":true})");

    // Left out, not null: an empty thread, an empty model, no fallback category.
    c.model.clear();
    m.thread.clear();
    auto bare = build_analysis_request(c, "mailbox-1", m);
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->contains("thread"));
    EXPECT_FALSE(bare->contains("model"));
    EXPECT_FALSE(bare->contains("fallbackCategoryId"));
    c.fallback_category_id = "anfrage";
    EXPECT_EQ((*build_analysis_request(c, "mailbox-1", m))["fallbackCategoryId"], "anfrage");

    // The settings check comes first, its sentence unchanged.
    c.reply_style = "kurz";
    // The stable id is now invalid too. Getting the sentence about the style shows that the
    // settings are checked before the mail.
    m.stable_id = "x";
    EXPECT_EQ(build_analysis_request(c, "mailbox-1", m).error(), "Ungültige Tonlage.");
}

TEST(RidgenoteAnalysisRequest, Limits) {
    const std::string id_sentence =
        "Für diese Mail fehlt eine stabile Kennung. Bitte die Nachricht neu laden.";
    const std::string text_sentence = "Ridgenote benötigt Mailtext mit höchstens 80.000 Zeichen.";
    const std::string thread_sentence =
        "Der Mailverlauf überschreitet die Ridgenote-Grenzen (20 Nachrichten, jeweils 20.000, "
        "insgesamt 120.000 Zeichen).";
    // Makes n equal messages of the given length. The fixed sender and time are short and do not
    // count towards the limits.
    auto thread_of = [](std::size_t n, std::size_t chars) {
        return std::vector<records::ThreadMessage>(n, {"a@b.de", std::string(chars, 'x'), "t"});
    };
    struct Case {
        const char* what;
        std::function<void(MailInput&)> change;
        std::string error;
    };
    // The checks run in the order stable id, text, thread, encoding. Lengths count characters, not
    // bytes: 80,000 "€" are 240,000 bytes and pass, being within both the character limit and the
    // encoded cap. 80,001 emoji are 320,004 bytes and break both, and the text sentence shows that
    // the character count is checked before the body is encoded.
    const Case cases[] = {
        {"upper-case stable id", [](MailInput& m) { m.stable_id = std::string(64, 'F'); }, ""},
        {"63 digits", [](MailInput& m) { m.stable_id = std::string(63, 'a'); }, id_sentence},
        {"65 digits", [](MailInput& m) { m.stable_id = std::string(65, 'a'); }, id_sentence},
        {"letter beyond f", [](MailInput& m) { m.stable_id = std::string(63, 'a') + "g"; },
         id_sentence},
        {"id before text",
         [](MailInput& m) {
             // Both members are empty, and the id is the one reported.
             m.stable_id.clear();
             m.text.clear();
         },
         id_sentence},
        {"80,000 characters", [](MailInput& m) { m.text = std::string(80'000, 'a'); }, ""},
        {"80,001 characters", [](MailInput& m) { m.text = std::string(80'001, 'a'); },
         text_sentence},
        {"80,000 multi-byte characters", [](MailInput& m) { m.text = repeat("€", 80'000); }, ""},
        {"80,001 multi-byte characters", [](MailInput& m) { m.text = repeat("😀", 80'001); },
         text_sentence},
        {"blank text", [](MailInput& m) { m.text = " \t\r\n\u00A0\u2028"; }, text_sentence},
        {"empty text", [](MailInput& m) { m.text.clear(); }, text_sentence},
        {"20 messages", [&](MailInput& m) { m.thread = thread_of(20, 10); }, ""},
        {"21 messages", [&](MailInput& m) { m.thread = thread_of(21, 1); }, thread_sentence},
        {"20,000 in one message", [&](MailInput& m) { m.thread = thread_of(1, 20'000); }, ""},
        {"20,001 in one message", [&](MailInput& m) { m.thread = thread_of(1, 20'001); },
         thread_sentence},
        {"120,000 together",
         [&](MailInput& m) {
             // The mail text counts towards the thread total: 80,000 + 2 * 20,000 = 120,000, which
             // is exactly the limit and still accepted.
             m.text = std::string(80'000, 'a');
             m.thread = thread_of(2, 20'000);
         },
         ""},
        {"120,001 together",
         [&](MailInput& m) {
             m.text = std::string(80'000, 'a');
             m.thread = thread_of(2, 20'000);
             m.thread[1].text += "x";
         },
         thread_sentence},
        {"sender and time do not count",
         [&](MailInput& m) {
             m.text = std::string(80'000, 'a');
             m.thread = thread_of(2, 20'000);
             // If the sender counted, the total would be 121,000 characters and the mail would be
             // refused.
             m.thread[0].from = std::string(1000, 'f');
         },
         ""},
        {"blank thread text is fine", [&](MailInput& m) { m.thread = thread_of(1, 0); }, ""},
        // Within every character limit but over 256 KiB once encoded.
        {"encoded over 256 KiB",
         [&](MailInput& m) {
             m.text = repeat("\x01", 60'000);  // six bytes each on the wire
         },
         "Die Ridgenote-Anfrage überschreitet 256 KiB. Bitte Mailverlauf oder Kategorien kürzen."},
        {"not UTF-8", [&](MailInput& m) { m.subject = "\xFF"; },
         "Die Ridgenote-Anfrage konnte nicht erstellt werden."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MailInput m = mail();
        c.change(m);
        // The settings and the account id are the same for all rows, so a refusal can come from
        // nothing but the changed mail.
        auto r = build_analysis_request(settings(), "mailbox-1", m);
        expect_outcome(r, c.error);
    }
}

TEST(RidgenoteAnalysisRequest, NewJob) {
    Config c = settings();
    Json a = Json::object();
    a["messageId"] = kStable;
    a["accountId"] = "mailbox-1";
    a["excludeFromKnowledge"] = true;
    Json b = Json::object();  // the same members, added the other way round
    b["excludeFromKnowledge"] = true;
    b["accountId"] = "mailbox-1";
    b["messageId"] = kStable;

    records::Job job = new_analysis_job(c, a, "Rechnung 42");
    // The fingerprint is the SHA-256 of the key, one zero byte and the canonical body. The zero
    // byte marks where the key ends, and push_back is needed because appending the literal "\0"
    // would add nothing.
    std::string input = kKey;
    input.push_back('\0');
    input += codec::dump(a);
    EXPECT_EQ(job.fingerprint, platform::crypto::sha256_hex(input));
    // The order in which members were added does not matter, because the canonical encoding sorts
    // them. The title is not part of the hash either, so it may change without making the job look
    // like a different one.
    EXPECT_EQ(new_analysis_job(c, b, "anders").fingerprint, job.fingerprint);
    Config other = c;
    other.api_key =
        platform::crypto::SecretString(std::string(mail_key_prefix) + std::string(64, 'c'));
    // The same body under another key is a different job.
    EXPECT_NE(new_analysis_job(other, a, "Rechnung 42").fingerprint, job.fingerprint);

    // The fixed prefix of 9 characters is followed by a UUID of 36.
    ASSERT_EQ(job.idempotency_key.size(), 9u + 36u);
    EXPECT_EQ(job.idempotency_key.rfind("corvalis-", 0), 0u);
    const std::string uuid = job.idempotency_key.substr(9);
    EXPECT_TRUE(platform::text::is_uuid(uuid));
    // Position 14 holds the version and position 19 the variant, so these two checks together ask
    // for a random version 4 UUID. The letters have to be lower case.
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
    for (char ch : uuid) EXPECT_FALSE(ch >= 'A' && ch <= 'Z');
    // Each call makes a new idempotency key even when the fingerprint is the same. A repeated
    // attempt that should count as the same request has to keep the job it already has.
    EXPECT_NE(new_analysis_job(c, a, "x").idempotency_key, job.idempotency_key);

    EXPECT_EQ(job.account_id, "mailbox-1");
    EXPECT_EQ(job.message_id, kStable);
    EXPECT_EQ(job.title, "Rechnung 42");
    // The category ids are copied from the settings in their order. Replies and feedback are later
    // checked against this list in the job, so a change to the settings afterwards does not affect
    // a job already created.
    EXPECT_EQ(job.category_ids, (std::vector<std::string>{"rechnung", "anfrage"}));
    EXPECT_TRUE(job.exclude_from_knowledge);
    EXPECT_TRUE(job.source_refs.empty());
    EXPECT_FALSE(job.mail_kind);
    EXPECT_FALSE(job.analysis);
    EXPECT_FALSE(job.automatic);

    // Members of other types read as empty; a body without a text hashes the key alone.
    Json odd = {{"accountId", 7},
                {"messageId", nullptr},
                {"excludeFromKnowledge", "true"},
                {"bad", "\xFF"}};
    records::Job from_odd = new_analysis_job(c, odd, "");
    EXPECT_EQ(from_odd.account_id, "");
    EXPECT_EQ(from_odd.message_id, "");
    EXPECT_FALSE(from_odd.exclude_from_knowledge);
    // What is hashed is the key and the separating zero byte, with nothing after it. The (count,
    // char) constructor is used because a plain "\0" literal would be read as an empty string.
    EXPECT_EQ(from_odd.fingerprint, platform::crypto::sha256_hex(kKey + std::string(1, '\0')));
}

// ---------------------------------------------------------------------------------------------
// Analysis reply

const std::string kAnalysisId = "ma_0123456789abcdefABCDEF0123456789";

// A job as it stands before the server has confirmed anything: it has no analysis yet. Its
// account, message and category ids match the reply fixture, which is what makes that reply
// acceptable.
records::Job job() {
    records::Job j;
    j.account_id = "mailbox-1";
    j.message_id = kStable;
    j.category_ids = {"rechnung", "anfrage"};
    return j;
}

// The members that a reply needs in any state. There is no result, which is right for a queued or
// running analysis but not for a completed one.
Json reply(std::string_view status) {
    return {{"analysisId", kAnalysisId},
            {"apiVersion", "1"},
            {"accountId", "mailbox-1"},
            {"messageId", kStable},
            {"status", status}};
}

Json completed() {
    Json r = reply("completed");
    // needsReview has to be true and categoryId has to be one of the job's categories. The member
    // "extra" is unknown to the parser and must not cause a refusal, so the server can add
    // members.
    r["result"] = {{"categoryId", "anfrage"}, {"needsReview", true},  {"summary", "Zahlung"},
                   {"replyDraft", "Danke"},   {"priority", "normal"}, {"actionRequired", false},
                   {"extra", {1, 2}}};
    return r;
}

TEST(RidgenoteAnalysisReply, Checks) {
    struct Case {
        const char* what;
        Json reply;
        bool accepted;
    };
    // Takes the reply by value, so the change stays in the copy and the rows can share one
    // fixture. The pointer syntax reaches nested members such as "/result/priority" with the same
    // helper.
    auto with = [](Json r, const std::string& pointer, Json value) {
        r[Json::json_pointer(pointer)] = std::move(value);
        return r;
    };
    auto without = [](Json r, const std::string& name) {
        r["result"].erase(name);
        return r;
    };
    // A result of null counts as no result, so it is fine in a failed reply. An object is refused
    // while the analysis is queued, even an empty one.
    Json null_result = reply("failed");
    null_result["result"] = nullptr;
    Json queued_with_result = reply("queued");
    queued_with_result["result"] = Json::object();
    // An accepted reply repeats the job's account and message, carries the version as the text "1"
    // and has a known status. In a result, the category may be null or missing and the draft may
    // be missing, but if present they need the right type. The summary has to be text, the
    // priority is matched with its case, and an array does not pass for a result object.
    const Case cases[] = {
        {"completed", completed(), true},
        {"queued", reply("queued"), true},
        {"running", reply("running"), true},
        {"failed with null result", null_result, true},
        {"queued with a result", queued_with_result, false},
        {"unknown status", reply("done"), false},
        {"status not a string", with(reply("queued"), "/status", 1), false},
        {"no status",
         [] {
             Json r = reply("queued");
             r.erase("status");
             return r;
         }(),
         false},
        {"apiVersion number", with(completed(), "/apiVersion", 1), false},
        {"apiVersion 2", with(completed(), "/apiVersion", "2"), false},
        {"short id", with(completed(), "/analysisId", kAnalysisId.substr(0, 34)), false},
        {"other account", with(completed(), "/accountId", "mailbox-2"), false},
        {"other message", with(completed(), "/messageId", std::string(64, 'c')), false},
        {"needsReview false", with(completed(), "/result/needsReview", false), false},
        {"needsReview missing", without(completed(), "needsReview"), false},
        {"foreign category", with(completed(), "/result/categoryId", "spam"), false},
        {"category null, no draft",
         without(with(completed(), "/result/categoryId", nullptr), "replyDraft"), true},
        {"category missing", without(completed(), "categoryId"), true},
        {"category a number", with(completed(), "/result/categoryId", 1), false},
        {"draft a number", with(completed(), "/result/replyDraft", 1), false},
        {"priority urgent", with(completed(), "/result/priority", "urgent"), false},
        {"priority High", with(completed(), "/result/priority", "High"), false},
        {"summary null", with(completed(), "/result/summary", nullptr), false},
        {"actionRequired text", with(completed(), "/result/actionRequired", "no"), false},
        {"completed without result", reply("completed"), false},
        {"completed with an array", with(completed(), "/result", Json::array()), false},
        {"not an object", Json::array({kAnalysisId}), false},
        {"null", Json(nullptr), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_analysis(c.reply, job());
        // One sentence stands for all refusals, so the row name in the trace is what tells them
        // apart when a test fails.
        expect_outcome(
            r, c.accepted ? "" : "Ridgenote hat einen unerwarteten Auftragsinhalt geliefert.");
    }

    // A job that already holds an analysis takes replies for that analysis only.
    records::Job held = job();
    // The reply is compared with the analysis the job holds by its id. The status may move on,
    // here from queued to completed.
    held.analysis = reply("queued");
    EXPECT_TRUE(parse_analysis(completed(), held).ok());
    held.analysis = with(reply("queued"), "/analysisId", "ma_" + std::string(32, '9'));
    EXPECT_FALSE(parse_analysis(completed(), held).ok());
    // A held analysis without an id matches no reply. It is not treated like a job that holds
    // none.
    held.analysis = Json::object();
    EXPECT_FALSE(parse_analysis(completed(), held).ok());
}

TEST(RidgenoteAnalysisReply, IdsAndHelpers) {
    // Returns the id itself when it is valid and nothing otherwise, with its case kept. Valid is
    // "ma_" in lower case and exactly 32 hexadecimal digits of either case.
    EXPECT_EQ(is_analysis_id(kAnalysisId), kAnalysisId);
    EXPECT_EQ(is_analysis_id("ma_" + std::string(32, 'A')), "ma_" + std::string(32, 'A'));
    // The endings "g" and "/" lie just outside the accepted ranges: "g" follows "f", and "/" comes
    // directly before "0" in ASCII. The slash matters as well because the id becomes a segment of
    // the request path.
    for (const std::string& bad :
         {"ma_" + std::string(31, 'a'), "ma_" + std::string(33, 'a'), "MA_" + std::string(32, 'a'),
          "ma_" + std::string(31, 'a') + "g", "mb_" + std::string(32, 'a'),
          "ma_" + std::string(31, 'a') + "/", std::string()})
        EXPECT_FALSE(is_analysis_id(bad)) << bad;
    EXPECT_FALSE(is_analysis_id(std::nullopt));

    // Reads the other way round from what the name suggests: the result is empty when the ids
    // agree and set when they do not. A missing id and a value that is no object both count as a
    // mismatch.
    EXPECT_FALSE(json_analysis_id(kAnalysisId, Json{{"analysisId", kAnalysisId}}));
    EXPECT_TRUE(json_analysis_id(kAnalysisId, Json{{"analysisId", "ma_x"}}));
    EXPECT_TRUE(json_analysis_id(kAnalysisId, Json::object()));
    EXPECT_TRUE(json_analysis_id(kAnalysisId, Json(nullptr)));

    EXPECT_TRUE(contains_str({"a", "b"}, "b"));
    EXPECT_FALSE(contains_str({"a", "b"}, "B"));
    // The missing time is left out here just as in the analysis request.
    EXPECT_EQ(codec::dump(thread_message_to_json({{"a", "b", std::nullopt}, {"c", "d", "e"}})),
              R"([{"from":"a","text":"b"},{"from":"c","sentAt":"e","text":"d"}])");
}

// ---------------------------------------------------------------------------------------------
// Follow-up requests

TEST(RidgenoteAnalysisAction, Requests) {
    const std::string base = "/api/mail/analyses/" + kAnalysisId;
    // Without a status the member is removed altogether, which is different from an empty one. It
    // stands for a stored analysis whose state is not known.
    auto job_with = [](std::optional<std::string> status) {
        records::Job j = job();
        j.analysis = reply(status.value_or(""));
        if (!status) j.analysis->erase("status");
        return j;
    };
    // The last three members are set for rows that are expected to succeed. Rows with an error
    // leave them at their defaults, and the loop does not look at them.
    struct Case {
        const char* operation;
        std::optional<std::string> status;
        Json payload;
        std::string error;  // empty: built
        std::string method = {};
        std::string path = {};
        std::optional<Json> body = std::nullopt;
    };
    const std::string field = "Unerlaubtes Feld für diese Aktion.";
    const std::string feedback_sentence =
        "Feedback benötigt eine abgeschlossene Analyse und mindestens eine Korrektur.";
    const std::string knowledge_sentence =
        "Für die Wissensübernahme braucht es eine abgeschlossene Analyse und den Modus summary "
        "oder full.";
    // Poll works in any state shown, retry needs a failed analysis, and delete is refused while
    // one is running but allowed without a known status. Feedback and knowledge need a completed
    // one. A member the action does not know is refused by name, even where it is the sole member,
    // as with "summary" in feedback. A categoryId of null is a correction in its own right,
    // whereas a replyDraft of null is refused. An expectedVersion may be left out, but if given it
    // has to be text that is not blank.
    const Case cases[] = {
        {"poll", "running", Json::object(), "", "GET", base},
        {"poll", std::nullopt, Json::object(), "", "GET", base},
        {"poll", "queued", {{"x", 1}}, field},
        {"retry", "failed", Json::object(), "", "POST", base + "/retry", Json::object()},
        {"retry", "completed", Json::object(),
         "Nur fehlgeschlagene Analysen können wiederholt werden."},
        {"retry", "failed", {{"force", true}}, field},
        {"delete", "queued", Json::object(), "", "DELETE", base},
        {"delete", std::nullopt, Json::object(), "", "DELETE", base},
        {"delete", "running", Json::object(),
         "Eine laufende Analyse kann noch nicht gelöscht werden."},
        {"feedback",
         "completed",
         {{"categoryId", nullptr}},
         "",
         "POST",
         base + "/feedback",
         Json{{"categoryId", nullptr}}},
        {"feedback",
         "completed",
         {{"categoryId", "rechnung"}, {"replyDraft", "Neu"}},
         "",
         "POST",
         base + "/feedback",
         Json{{"categoryId", "rechnung"}, {"replyDraft", "Neu"}}},
        {"feedback", "completed", Json::object(), feedback_sentence},
        {"feedback", "running", {{"replyDraft", "x"}}, feedback_sentence},
        {"feedback",
         "completed",
         {{"replyDraft", nullptr}},
         "Der korrigierte Entwurf muss Text sein."},
        {"feedback",
         "completed",
         {{"categoryId", "spam"}},
         "Die Kategorie gehört nicht zur ursprünglichen Analyse."},
        {"feedback",
         "completed",
         {{"categoryId", 3}},
         "Die Kategorie gehört nicht zur ursprünglichen Analyse."},
        {"feedback", "completed", {{"summary", "x"}}, field},
        {"knowledge",
         "completed",
         {{"mode", "summary"}},
         "",
         "POST",
         base + "/knowledge",
         Json{{"mode", "summary"}}},
        {"knowledge",
         "completed",
         {{"mode", "full"}, {"expectedVersion", "v3"}},
         "",
         "POST",
         base + "/knowledge",
         Json{{"mode", "full"}, {"expectedVersion", "v3"}}},
        {"knowledge",
         "completed",
         {{"mode", "summary"}, {"expectedVersion", "   "}},
         "Bitte eine gültige Dokumentversion eingeben."},
        {"knowledge",
         "completed",
         {{"mode", "summary"}, {"expectedVersion", nullptr}},
         "Bitte eine gültige Dokumentversion eingeben."},
        {"knowledge", "completed", {{"mode", "Full"}}, knowledge_sentence},
        {"knowledge", "completed", Json::object(), knowledge_sentence},
        {"knowledge", "failed", {{"mode", "full"}}, knowledge_sentence},
        {"knowledge", "completed", {{"mode", "full"}, {"force", true}}, field},
        {"Poll", "queued", Json::object(), "Unbekannte Ridgenote-Aktion."},
        {"classify", "queued", Json::object(), "Unbekannte Ridgenote-Aktion."},
        {"poll", "queued", Json::array(), "Ungültige Aktion."},
        {"nonsense", "queued", Json(nullptr), "Ungültige Aktion."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.status.value_or("<none>") + " " +
                     c.payload.dump());
        // The builder gets no settings, so it cannot apply the account lock. A knowledge request
        // built here can still be refused by the transport guard.
        auto r = build_analysis_action(c.operation, job_with(c.status), c.payload);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->method, c.method);
        EXPECT_EQ(r->path, c.path);
        // Compares the optional as a whole, so no body and an empty object are different: poll and
        // delete carry none, while retry has to send {}.
        EXPECT_EQ(r->body, c.body);
    }

    // Before the operation: a confirmed analysis with a usable id, then an object payload.
    EXPECT_EQ(build_analysis_action("poll", job(), Json::object()).error(),
              "Die Analyse wurde noch nicht vom Server bestätigt.");
    // The id is checked again before it is put into the path, since a stored one could contain
    // slashes and lead to another resource. The payload is invalid here too, which shows that the
    // id is checked first.
    records::Job bad_id = job_with("queued");
    (*bad_id.analysis)["analysisId"] = "ma_../../admin";
    EXPECT_EQ(build_analysis_action("poll", bad_id, Json::array()).error(),
              "Ungültige Analyse-ID.");

    // A job excluded from knowledge is refused whatever the payload holds.
    records::Job excluded = job_with("completed");
    excluded.exclude_from_knowledge = true;
    // One payload that would be valid, one with an unknown member and one without a mode: the
    // sentence about the exclusion comes first in each case, although the analysis is completed.
    for (const Json& payload : {Json{{"mode", "full"}}, Json{{"x", 1}}, Json::object()})
        EXPECT_EQ(build_analysis_action("knowledge", excluded, payload).error(),
                  "Diese Mail ist dauerhaft von der Wissensübernahme ausgeschlossen.");
}

}  // namespace
}  // namespace quill::ridgenote
