/*
 * Checks how a command's JSON argument text is parsed and how typed readers take single members
 * out of it, down to the wording of refusals. Cases about single members go through `args`, which
 * parses the text under the name `probe_command`; cases about the text as a whole call
 * `Arguments::parse` themselves, because they need its error. `check_kind` feeds a table of member
 * texts to one reader, and `error_of` reduces the differing result types to an optional error so
 * that one loop can judge them.
 */
#include "app/app_arguments.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quill::app {
namespace {

// A parse failure is recorded but does not stop the helper, because gtest's fatal ASSERT macros
// need a function returning void. Pass only text that is meant to parse.
Arguments args(std::string text) {
    auto parsed = Arguments::parse("probe_command", std::move(text));
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return std::move(parsed).value();
}

// One row: the member's JSON text (empty: the member is absent), and whether the kind accepts it.
struct Row {
    std::string member;
    bool accepted;
};

std::string object_with(const Row& row) {
    return row.member.empty() ? "{\"other\":1}" : "{\"k\":" + row.member + ",\"other\":1}";
}

// `read` returns nothing on success and the error text on refusal. A refusal must name both the
// key and the command.
void check_kind(const char* kind, const std::vector<Row>& rows,
                const std::function<std::optional<std::string>(const Arguments&)>& read) {
    for (const auto& row : rows) {
        auto error = read(args(object_with(row)));
        if (row.accepted) {
            EXPECT_FALSE(error) << kind << " should accept " << row.member << ": " << *error;
        } else {
            // This has to be fatal: the next lines dereference `error`, which is empty when a
            // value was wrongly accepted.
            ASSERT_TRUE(error) << kind << " should refuse " << row.member;
            EXPECT_NE(error->find("`k`"), std::string::npos) << *error;
            EXPECT_NE(error->find("`probe_command`"), std::string::npos) << *error;
        }
    }
}

template <class R>
std::optional<std::string> error_of(const R& result) {
    if (result.ok()) return std::nullopt;
    return result.error();
}

TEST(Arguments, EachKindAcceptsItsValuesAndRefusesTheRest) {
    check_kind("text",
               {{"\"x\"", true},
                {"\"\"", true},
                {"", false},
                {"null", false},
                {"5", false},
                {"true", false},
                {"[\"x\"]", false}},
               [](const Arguments& a) { return error_of(a.text("k")); });
    check_kind("secret text", {{"\"pw\"", true}, {"", false}, {"null", false}, {"12345678", false}},
               [](const Arguments& a) { return error_of(a.secret_text("k")); });
    check_kind("text or null",
               {{"\"x\"", true}, {"", true}, {"null", true}, {"1", false}, {"{}", false}},
               [](const Arguments& a) { return error_of(a.text_or_null("k")); });
    check_kind("boolean",
               {{"true", true},
                {"false", true},
                {"", false},
                {"null", false},
                {"\"true\"", false},
                {"1", false}},
               [](const Arguments& a) { return error_of(a.boolean("k")); });
    check_kind("optional boolean",
               {{"true", true}, {"", true}, {"null", true}, {"\"true\"", false}, {"0", false}},
               [](const Arguments& a) { return error_of(a.optional_boolean("k")); });
    // Whole numbers are judged by how they are written as well as by range: 2.0 and 1e3 are whole
    // in value but refused. 4294967295 is the largest 32-bit value, so 4294967296 fails, and the
    // long row of nines would not fit 64 bits either.
    check_kind("u32",
               {{"0", true},
                {"4294967295", true},
                {"-1", false},
                {"2.5", false},
                {"2.0", false},
                {"1e3", false},
                {"4294967296", false},
                {"99999999999999999999999", false},
                {"\"5\"", false},
                {"null", false},
                {"", false}},
               [](const Arguments& a) { return error_of(a.whole_number<std::uint32_t>("k")); });
    check_kind("u16 port", {{"65535", true}, {"993.5", false}, {"70000", false}, {"-1", false}},
               [](const Arguments& a) { return error_of(a.whole_number<std::uint16_t>("k")); });
    // Both ends of the signed 64-bit range pass and one step beyond either end fails, so a number
    // out of range must not wrap or be rounded through a double. Minus zero counts as whole.
    check_kind("i64",
               {{"-9223372036854775808", true},
                {"9223372036854775807", true},
                {"-0", true},
                {"9223372036854775808", false},
                {"-9223372036854775809", false}},
               [](const Arguments& a) { return error_of(a.whole_number<std::int64_t>("k")); });
    // Only presence matters here: an explicit null is a value, an absent key is an error.
    check_kind("any", {{"null", true}, {"{\"a\":[1,{}]}", true}, {"\"t\"", true}, {"", false}},
               [](const Arguments& a) { return error_of(a.any("k")); });
    check_kind("list of texts",
               {{"[]", true},
                {"[\"a\",\"b\"]", true},
                {"[\"a\",1]", false},
                {"\"a\"", false},
                {"null", false},
                {"", false},
                {"[null]", false}},
               [](const Arguments& a) { return error_of(a.text_list("k")); });
    check_kind("optional list of texts",
               {{"[\"a\"]", true}, {"", true}, {"null", true}, {"[1]", false}, {"{}", false}},
               [](const Arguments& a) { return error_of(a.optional_text_list("k")); });
    check_kind("bytes",
               {{"[]", true},
                {"[0,255]", true},
                {"[ 1 , 2 ]", true},
                {"[256]", false},
                {"[-1]", false},
                {"[1.5]", false},
                {"[1e2]", false},
                {"[\"1\"]", false},
                {"[1,null]", false},
                {"\"AQID\"", false},
                {"null", false},
                {"", false}},
               [](const Arguments& a) { return error_of(a.byte_list("k")); });
    // An array counts as a record too, since the codec can read a record's fields by position.
    check_kind("record",
               {{"{}", true},
                {"{\"a\":1}", true},
                {"[\"a\",1]", true},
                {"null", false},
                {"\"x\"", false},
                {"", false}},
               [](const Arguments& a) { return error_of(a.record_text("k")); });
}

TEST(Arguments, ValuesComeOutAsSent) {
    auto a = args(R"({"t":"a\"b\\c\/\n\u00e4\ud83d\ude00","n":4294967295,"neg":-42,)"
                  R"("list":["x","\u0041"],"bytes":[0,17,255],"obj":{"z":1,"a":[true,null]},)"
                  R"("nothing":null,"flag":false})");
    EXPECT_EQ(a.text("t").value(), "a\"b\\c/\n\xC3\xA4\xF0\x9F\x98\x80");
    EXPECT_EQ(a.secret_text("t").value().view(), a.text("t").value());
    EXPECT_EQ(a.whole_number<std::uint32_t>("n").value(), 4294967295u);
    EXPECT_EQ(a.whole_number<std::int32_t>("neg").value(), -42);
    EXPECT_EQ(a.text_list("list").value(), (std::vector<std::string>{"x", "A"}));
    EXPECT_EQ(a.byte_list("bytes").value(), (std::vector<std::uint8_t>{0, 17, 255}));
    // nlohmann compares these objects without regard to member order, so `z` before `a` in the
    // input still matches. The record text below must keep the order that was sent.
    EXPECT_EQ(a.any("obj").value(), nlohmann::json::parse(R"({"a":[true,null],"z":1})"));
    EXPECT_TRUE(a.any("nothing").value().is_null());
    EXPECT_FALSE(a.text_or_null("nothing").value());
    EXPECT_EQ(a.boolean("flag").value(), false);
    EXPECT_EQ(a.record_text("obj").value().json, R"({"z":1,"a":[true,null]})");
}

TEST(Arguments, ErrorsSayWhatWasWrong) {
    auto a = args(R"({"n":2.5,"l":["a",7]})");
    EXPECT_EQ(a.text("missing").error(),
              "invalid argument `missing` of command `probe_command`: the key is missing");
    EXPECT_EQ(a.text("n").error(),
              "invalid argument `n` of command `probe_command`: expected a string, found the "
              "number 2.5");
    EXPECT_EQ(a.whole_number<std::uint32_t>("n").error(),
              "invalid argument `n` of command `probe_command`: expected a whole number from 0 "
              "to 4294967295, found the number 2.5");
    EXPECT_EQ(a.text_list("l").error(),
              "invalid argument `l` of command `probe_command`: expected an array of strings, "
              "found an array holding the number 7 at index 1");
}

TEST(Arguments, MembersAreFoundByExactKey) {
    // The `key` inside `x` comes last in the text but belongs to a nested object, so the lookup
    // must stay at the outer level and not return `inner`.
    auto a = args(R"({"Key":"upper","key":"first","\u006bey":"escaped","x":{"key":"inner"}})");
    // The last of a doubled key counts, also when written with an escape.
    EXPECT_EQ(a.text("key").value(), "escaped");
    EXPECT_EQ(a.text("Key").value(), "upper");
    EXPECT_FALSE(a.member("KEY"));
    EXPECT_FALSE(a.member("ke"));
}

TEST(Arguments, TheArgumentTextMustBeOneJsonObject) {
    // `detail` is the part after the fixed beginning, which names the command but no argument,
    // since the failure concerns the whole text.
    struct Case {
        std::string text;
        std::string detail;
    };
    // Besides syntax errors the rows hold strings that are not valid Unicode: a lone UTF-8 lead
    // byte C3, a surrogate encoded as ED A0 80, and escaped surrogates that are unpaired or in the
    // wrong order. A raw control character inside a string is refused as well.
    for (const auto& c : std::vector<Case>{
             {"", "not valid JSON"},
             {"[]", "expected a JSON object, found an array"},
             {"null", "expected a JSON object, found null"},
             {"{\"a\":1", "not valid JSON"},
             {"{\"a\":1} x", "not valid JSON"},
             {"{\"a\":01}", "not valid JSON"},
             {"{\"a\":[1,]}", "not valid JSON"},
             {"{\"a\":\"\x01\"}", "not valid JSON"},
             {"{\"a\":\"\xC3\"}", "not valid JSON"},
             {"{\"a\":\"\xED\xA0\x80\"}", "not valid JSON"},
             {"{\"a\":\"\\ud800\"}", "not valid JSON"},
             {"{\"a\":\"\\udc00\\ud800\"}", "not valid JSON"},
             {"{\"a\":tru}", "not valid JSON"},
             {"{a:1}", "not valid JSON"},
         }) {
        auto parsed = Arguments::parse("probe_command", c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error(), "invalid arguments of command `probe_command`: " + c.detail)
            << c.text;
    }
    EXPECT_TRUE(Arguments::parse("p", " \n{ } \t").ok());
}

// Copying and writing a value recurses per level, so a member may nest 128 arrays and objects
// and no more, whether a body reads it or not; the scan itself takes any depth in its stride.
TEST(Arguments, NestingDeeperThanTheLimitIsRefused) {
    // nested(2, false) gives [[1]] and nested(2, true) gives {"x":{"x":1}}, so `levels` counts
    // exactly the containers around the 1.
    auto nested = [](std::size_t levels, bool objects) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"x\":" : "[";
        text += "1";
        for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
        return text;
    };
    const std::string refused =
        "invalid arguments of command `p`: nested deeper than 128 arrays and objects";
    for (bool objects : {false, true}) {
        // The enclosing argument object is not counted: 128 levels inside `deep` pass and 129
        // fail, although the whole text is one level deeper each time.
        auto at_limit = Arguments::parse("p", "{\"deep\":" + nested(128, objects) + ",\"a\":1}");
        ASSERT_TRUE(at_limit.ok()) << at_limit.error();
        EXPECT_TRUE(at_limit->any("deep").ok());
        auto beyond = Arguments::parse("p", "{\"deep\":" + nested(129, objects) + ",\"a\":1}");
        ASSERT_FALSE(beyond.ok());
        EXPECT_EQ(beyond.error(), refused);
    }
    std::string deep(200000, '[');
    EXPECT_EQ(Arguments::parse("p", "{\"deep\":" + deep + std::string(200000, ']') + "}").error(),
              refused);
    // This text is neither closed nor an object, yet the depth is what gets reported, so the limit
    // takes precedence over both of those complaints.
    EXPECT_EQ(Arguments::parse("p", deep).error(), refused);
    // Broken text within the limit is still just not JSON.
    EXPECT_EQ(Arguments::parse("p", "{\"deep\":" + nested(3, false) + "]}").error(),
              "invalid arguments of command `p`: not valid JSON");
}

// The pattern i * 7 % 256 runs through all 256 byte values before it repeats, because 7 and 256
// share no factor, so a dropped or shifted element changes what later indexes hold. The last
// element, at index 999999, is 185.
TEST(Arguments, ALargeByteArrayReadsEveryElement) {
    constexpr std::size_t count = 1'000'000;
    std::string text = "{\"bytes\":[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += std::to_string(i * 7 % 256);
    }
    text += "]}";
    auto bytes = args(std::move(text)).byte_list("bytes").value();
    ASSERT_EQ(bytes.size(), count);
    for (std::size_t i = 0; i < count; i += 9973) ASSERT_EQ(bytes[i], i * 7 % 256);
    EXPECT_EQ(bytes.back(), (count - 1) * 7 % 256);
}

struct Pair {
    std::string name;
};

TEST(Arguments, ARecordReaderTakesTheTextOrTheValue) {
    auto a = args(R"({"rec":{"name":"n"},"bad":{"x":1}})");
    auto from_text = [](std::string_view text) -> Result<Pair> {
        if (text.find("\"name\"") == std::string_view::npos) return fail("missing field `name`");
        return Pair{std::string(text)};
    };
    auto from_value = [](const nlohmann::json& v) -> Result<Pair> {
        if (!v.contains("name")) return fail("missing field `name`");
        return Pair{v["name"].get<std::string>()};
    };
    EXPECT_EQ(a.record<Pair>("rec", from_text).value().name, R"({"name":"n"})");
    EXPECT_EQ(a.record_value<Pair>("rec", from_value).value().name, "n");
    // The reader supplies only its own complaint; the key and the command are put in front of it
    // on the way out.
    EXPECT_EQ(a.record_value<Pair>("bad", from_value).error(),
              "invalid argument `bad` of command `probe_command`: missing field `name`");
    EXPECT_EQ(a.record<Pair>("none", from_text).error(),
              "invalid argument `none` of command `probe_command`: the key is missing");
}

// A strict record like the ones the commands read: unknown and doubled members are refused.
struct Login {
    std::string client_id;
    std::string email;
    bool personal = false;
};
constexpr auto codec_form(codec::Tag<Login>) {
    using namespace codec;
    return record("Login", refuse_unknown, required("clientId", &Login::client_id),
                  required("email", &Login::email), defaulted("personal", &Login::personal));
}

TEST(Arguments, RecordsAreReadByTheCodecWithTheirStrictRules) {
    auto read = [](std::string member) {
        return args("{\"config\":" + member + "}").record<Login>("config");
    };
    auto login = read(R"({"email":"a@b.de","clientId":"c"})");
    ASSERT_TRUE(login.ok()) << login.error();
    EXPECT_EQ(login->email, "a@b.de");
    EXPECT_FALSE(login->personal);
    auto array_form = read(R"(["c","a@b.de",true])");
    ASSERT_TRUE(array_form.ok()) << array_form.error();
    EXPECT_TRUE(array_form->personal);
    // In turn: an unknown member, a doubled one, null for a defaulted one, a missing one, an array
    // too short, an array too long, and two values that are not records.
    for (std::string refused :
         {R"({"clientId":"c","email":"e","server":"x"})",
          R"({"clientId":"c","email":"e","email":"f"})",
          R"({"clientId":"c","email":"e","personal":null})", R"({"clientId":"c"})", R"(["c"])",
          R"(["c","e",true,1])", R"("c")", "null"}) {
        auto result = read(refused);
        ASSERT_FALSE(result.ok()) << refused;
        EXPECT_EQ(result.error().rfind("invalid argument `config` of command `probe_command`: ", 0),
                  0u)
            << result.error();
    }
    // A plain argument lookup lets the last doubled key win, but inside this record a doubled
    // member is an error.
    EXPECT_NE(read(R"({"clientId":"c","email":"e","email":"f"})").error().find("duplicate"),
              std::string::npos);
}

}  // namespace
}  // namespace quill::app
