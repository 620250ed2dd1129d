/*
 * Checks how profile records are read from and written to JSON: which members may be absent, which
 * unknown or repeated ones are refused, the order members are written in, and the exact words of
 * each tested error. Input literals go through the codec either as text or as an already parsed
 * Json value, and the result is compared with a record, its written form or an error string. The
 * two routes are tested separately because they differ in member order, in error position and in
 * what they can detect. The tests share helpers but no mutable state, so they can run in any
 * order. The last test sends a large generated profile through both routes and expects an equal
 * record back.
 */
#include "profile/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::records {
namespace {

using codec::read_json;
using codec::read_value;
using codec::write_json;
using codec::write_value;

// Text-form errors carry their position; the tables compare the codec's words.
std::string words(const std::string& error) {
    auto at = error.find(" at line ");
    return at == std::string::npos ? error : error.substr(0, at);
}

// The expectation here is non-fatal, so a table loop goes on to its remaining rows. If the read
// succeeds by mistake, the "<read>" marker is returned instead of asking a successful result for
// its error, and the caller's comparison then fails too.
template <class T>
std::string text_error(std::string_view text) {
    auto r = read_json<T>(text);
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? std::string("<read>") : words(r.error());
}

// Counterpart of text_error for the parsed route. The text must be well-formed JSON, because it is
// parsed before the codec sees it and a parse failure is not handled here. The message is compared
// whole, without going through words().
template <class T>
std::string value_error(std::string_view text) {
    auto r = read_value<T>(Json::parse(text));
    EXPECT_FALSE(r.ok()) << text;
    return r.ok() ? std::string("<read>") : r.error();
}

// Copies the written bytes into a string so that tests can compare and search them as text.
std::string data_text(const Data& d) {
    auto bytes = write_data_json(d);
    return std::string(bytes.begin(), bytes.end());
}

// The written form of a default Data, with its 20 members in declaration order. Empty optionals
// such as cloud and account appear as null rather than being left out. A member added to Data has
// to be added here at its position, and the "20 elements" messages in the error tables change with
// it.
constexpr const char* kEmptyData =
    R"({"ui_preferences":{},"address_book":[],"calendars":[],"search_key":"","mail_cache_key":"",)"
    R"("embedding_pending":[],"embedding_failures":[],"ai_disabled":false,"managed_ai":false,)"
    R"("managed_ai_examples":[],"cloud":null,"customer_mail_cursors":{},"incoming_cursors":{},)"
    R"("account":null,"accounts":{},"ai":null,"ridge_note":null,"ridge_note_jobs":[],)"
    R"("knowledge_exclusions":[],"auto_summary_suppressed":[]})";

// Every Data member may be absent from an object, and both routes must fill in the same defaults.
TEST(DataRecord, EmptyObjectReadsAsDefaultsAndWritesAllMembersInOrder) {
    auto d = read_data_json("{}");
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(data_text(*d), kEmptyData);
    auto from_value = read_data(Json::object());
    ASSERT_TRUE(from_value.ok());
    EXPECT_EQ(*from_value, *d);
}

// Two ordering rules meet here: record members follow declaration order, while map entries and
// free JSON objects are sorted by key.
TEST(DataRecord, ReversedKeysComeBackInMemberOrderWithSortedMaps) {
    // Everything is given out of order on purpose: accounts before ui_preferences, mailbox-b
    // before mailbox-a, cursor z before a, and uid before validity in one of the cursors.
    const char* text =
        R"({"accounts":{"mailbox-b":{"name":"B","email":"b@x.de","username":"b","password":"p",)"
        R"("imapHost":"i","imapPort":993,"smtpHost":"s","smtpPort":465},"mailbox-a":{"name":"A",)"
        R"("email":"a@x.de","username":"a","password":"p","imapHost":"i","imapPort":993,)"
        R"("smtpHost":"s","smtpPort":587}},"incoming_cursors":{"z":{"uid":2,"validity":1},)"
        R"("a":{"validity":3,"uid":4}},"ui_preferences":{"theme":"dark","b":[1,{"y":1,"x":2}]}})";
    auto d = read_data_json(text);
    ASSERT_TRUE(d.ok()) << d.error();
    std::string out = data_text(*d);
    // Sorting reaches objects nested inside free JSON: {"y":1,"x":2} within the array comes out as
    // {"x":2,"y":1}, while the array itself keeps its order.
    EXPECT_NE(out.find(R"("ui_preferences":{"b":[1,{"x":2,"y":1}],"theme":"dark"})"),
              std::string::npos);
    // The map keys a and z are sorted, but inside each cursor validity stays ahead of uid because
    // that is the record's own order, not the alphabetical one.
    EXPECT_NE(
        out.find(R"("incoming_cursors":{"a":{"validity":3,"uid":4},"z":{"validity":1,"uid":2}})"),
        std::string::npos);
    EXPECT_LT(out.find("mailbox-a"), out.find("mailbox-b"));
    // The input accounts omit these three members, so their defaults are written out in full.
    EXPECT_NE(out.find(R"("smtpUsername":"","smtpPassword":"","oauth":null)"), std::string::npos);
    // What was written reads back to the same record and the same bytes.
    auto again = read_data_json(out);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(data_text(*again), out);
}

// An absent member takes its default, but an explicit null for a boolean, string or sequence is an
// error. In array form the reported length is the index of the first absent element that has no
// default, not the size of the array. So "[]" passes over indexes 0 to 12 and stops at account,
// index 13. With 14 elements given, accounts at index 14 is defaulted and ai at index 15 stops the
// read.
TEST(DataRecord, ErrorTable) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"ai_disabled":null})", "invalid type: null, expected a boolean"},
        {R"({"search_key":null})", "invalid type: null, expected a string"},
        {R"({"address_book":null})", "invalid type: null, expected a sequence"},
        {R"({"accounts":[]})", "invalid type: sequence, expected a map"},
        {R"({"ridge_note_jobs":[],"ridge_note_jobs":[]})", "duplicate field `ridge_note_jobs`"},
        {"[]", "invalid length 13, expected struct Data with 20 elements"},
        {R"([{},[],[],"","",[],[],false,false,[],null,{},{},null])",
         "invalid length 15, expected struct Data with 20 elements"},
        {"5", "invalid type: integer `5`, expected struct Data"},
        {R"({"account":{"name":"A"}})", "missing field `email`"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Data>(c.text), c.error) << c.text;
}

// Parsing into a Json value collapses repeated keys before the codec runs, so the duplicate is an
// error in text but goes unnoticed in the value form.
TEST(DataRecord, TextAndValueFormsDifferOnlyWhereJsonValuesCannotTell) {
    const char* dup = R"({"ridge_note_jobs":[],"ridge_note_jobs":[]})";
    EXPECT_FALSE(read_data_json(dup).ok());
    EXPECT_TRUE(read_data(Json::parse(dup)).ok());

    // Twenty valid elements plus one extra. The value route knows the whole array size and names
    // 21 in its error; for the text route only the refusal is checked.
    std::string many =
        R"([{},[],[],"","",[],[],false,false,[],null,{},{},null,{},null,null,[],[],[],"extra"])";
    EXPECT_FALSE(read_data_json(many).ok());
    auto r = read_data(Json::parse(many));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid length 21, expected fewer elements in array");
}

// Sixteen elements are enough, since they reach ai at index 15, the last one without a default.
// The remaining four, from ridge_note on, are filled in. An explicit null at account and ai reads
// as an empty optional.
TEST(DataRecord, ArrayFormWithNullsForOptionalsAndDefaultsAfter) {
    auto d = read_data_json(R"([{},[],[],"k","m",[],[],true,false,["e"],null,{},{},null,{},null])");
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(d->search_key.view(), "k");
    EXPECT_TRUE(d->ai_disabled);
    EXPECT_FALSE(d->account);
    EXPECT_FALSE(d->ai);
    EXPECT_FALSE(d->ridge_note);
    EXPECT_TRUE(d->ridge_note_jobs.empty());
}

// The list "a","a","b" yields two entries because the target is a set. The cloud member takes any
// JSON, and the number 5 has to stay an integer rather than turn into a floating-point value.
TEST(DataRecord, SetsCountRepeatsOnceAndFreeValuesStayAsTheyAre) {
    auto d = read_data_json(R"({"knowledge_exclusions":["a","a","b"],"cloud":5})");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->knowledge_exclusions.size(), 2u);
    EXPECT_EQ(*d->cloud, Json(5));
    EXPECT_TRUE(d->cloud->is_number_integer());
    // Unknown members of Data are skipped whatever their nesting, and they are not kept: writing
    // the record again drops them.
    auto s = read_data_json(R"({"cloud":"x","unknown":{"deep":[[[[{"a":1}]]]]}})");
    ASSERT_TRUE(s.ok());
    EXPECT_NE(data_text(*s).find(R"("cloud":"x")"), std::string::npos);
    EXPECT_EQ(data_text(*s).find("unknown"), std::string::npos);
}

// A non-object is refused with the same words as a map member inside a record. The first entry is
// "a" although "z" came first in the input, so iteration follows sorted keys.
TEST(DataRecord, ObjectMap) {
    auto bad = read_json_object_map(Json::array());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid type: sequence, expected a map");
    auto good = read_json_object_map(Json::parse(R"({"z":1,"a":[2]})"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->begin()->first, "a");
}

TEST(AccountRecords, AccountPresenceAndTypes) {
    // Holds the eight required members without the surrounding braces, so each case can append
    // further members before closing the object.
    const char* base =
        R"("name":"N","email":"e@x.de","username":"u","password":"p","imapHost":"i",)"
        R"("imapPort":993,"smtpHost":"s","smtpPort":587)";
    auto minimal = read_json<AccountConfig>(std::string("{") + base + "}");
    ASSERT_TRUE(minimal.ok()) << minimal.error();
    EXPECT_EQ(write_json(*minimal),
              std::string("{") + base + R"(,"smtpUsername":"","smtpPassword":"","oauth":null})");
    // Unknown account members are ignored and dropped on writing. The nested oauth object is
    // stricter, as the `scope` row in the table below shows.
    auto with_extra = read_json<AccountConfig>(std::string("{") + base + R"(,"signature":"x"})");
    ASSERT_TRUE(with_extra.ok());
    EXPECT_EQ(write_json(*with_extra), write_json(*minimal));

    // When several members are missing, the first in declaration order is reported, hence `name`
    // in the first row. The second row shows that having oauth tokens does not make the password
    // optional. The array of seven fails at index 7, smtpPort, the last required element.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {R"({"email":"e","username":"u"})", "missing field `name`"},
        {R"({"name":"N","email":"e","username":"u","imapHost":"i","imapPort":1,"smtpHost":"s",)"
         R"("smtpPort":2,"oauth":{"clientId":"c","tenant":"t","accessToken":"a",)"
         R"("refreshToken":"r","expiresAt":1}})",
         "missing field `password`"},
        {std::string("{") + base +
             R"(,"oauth":{"clientId":"c","tenant":"t","accessToken":"a",)"
             R"("refreshToken":"r","expiresAt":1,"scope":"x"}})",
         "unknown field `scope`, expected one of `clientId`, `tenant`, `accessToken`, "
         "`refreshToken`, `expiresAt`"},
        {std::string("{") + base +
             R"(,"oauth":{"clientId":"c","tenant":"t","accessToken":"a",)"
             R"("refreshToken":"r"}})",
         "missing field `expiresAt`"},
        {std::string("{") + base + R"(,"oauth":["c","t","a","r"]})",
         "invalid length 4, expected struct Tokens with 5 elements"},
        {std::string("{") + base + R"(,"oauth":7})",
         "invalid type: integer `7`, expected struct Tokens"},
        {R"(["N","e","u","p","i",993,"s"])",
         "invalid length 7, expected struct AccountConfig with 11 elements"},
        {std::string("{") + base + R"(,"name":"again"})", "duplicate field `name`"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<AccountConfig>(c.text), c.error) << c.text;

    // Eight elements cover the required members; the two SMTP login strings and oauth then take
    // their defaults.
    auto array8 = read_json<AccountConfig>(R"(["N","e","u","p","i",993,"s",587])");
    ASSERT_TRUE(array8.ok());
    EXPECT_TRUE(array8->smtp_username.empty());
    EXPECT_FALSE(array8->oauth);
}

TEST(AccountRecords, PortsAndExpiryWidths) {
    // Splices the number into the text as raw JSON, so values that do not fit the member's type
    // can be tested as well.
    auto port = [](const std::string& p) {
        return read_json<AccountConfig>(R"({"name":"N","email":"e","username":"u","password":"p",)"
                                        R"("imapHost":"i","imapPort":)" +
                                        p + R"(,"smtpHost":"s","smtpPort":587})");
    };
    // The accepted range is that of an unsigned 16-bit integer, 0 to 65535, and zero is not
    // treated specially. One past either end is an invalid value, while a fraction is already an
    // invalid type.
    EXPECT_TRUE(port("0").ok());
    EXPECT_TRUE(port("65535").ok());
    EXPECT_EQ(words(port("65536").error()), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(words(port("-1").error()), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(words(port("993.5").error()), "invalid type: floating point `993.5`, expected u16");

    // The expiry is signed and 64 bits wide. The larger number is the 64-bit maximum, which a
    // detour through double could not keep exactly. The text lists its members in declaration
    // order so that it can be compared byte for byte with what is written.
    for (const char* at : {"-1", "9223372036854775807"}) {
        std::string text = std::string(R"({"clientId":"c","tenant":"t","accessToken":"a",)") +
                           R"("refreshToken":"r","expiresAt":)" + at + "}";
        auto t = read_json<Tokens>(text);
        ASSERT_TRUE(t.ok()) << at;
        EXPECT_EQ(write_json(*t), text);
    }
}

// The personal flag is the one Login member these inputs leave out, and it reads as false in both
// object and array form. Unknown members are refused.
TEST(AccountRecords, LoginDefaultsAndRefusals) {
    auto l = read_json<Login>(R"({"clientId":"c","tenant":"consumers","email":"e","name":"n"})");
    ASSERT_TRUE(l.ok());
    EXPECT_FALSE(l->personal);
    auto arr = read_json<Login>(R"(["c","t","e","n"])");
    ASSERT_TRUE(arr.ok());
    EXPECT_FALSE(arr->personal);
    EXPECT_EQ(text_error<Login>(R"({"clientId":"c","tenant":"t","email":"e","name":"n","kind":1})"),
              "unknown field `kind`, expected one of `clientId`, `tenant`, `email`, `name`, "
              "`personal`");
}

// Json objects sort their keys by byte value, so this route loses declaration order: smtpPassword
// lands between smtpHost and smtpPort. Reading does not depend on order, so the text still gives
// back an equal record.
TEST(AccountRecords, ValueFormListsMembersInByteOrder) {
    AccountConfig a;
    a.name = "N";
    a.email = "e@x.de";
    // Positional initialisation: client id, tenant, access token, refresh token, expiry. Swapping
    // the two tokens would still compile, but the expected text below would no longer match.
    a.oauth = Tokens{"c", "t", SecretString("a"), SecretString("r"), -5};
    std::string text = write_value(a).dump();
    EXPECT_EQ(
        text,
        R"({"email":"e@x.de","imapHost":"","imapPort":0,"name":"N","oauth":{"accessToken":"a",)"
        R"("clientId":"c","expiresAt":-5,"refreshToken":"r","tenant":"t"},"password":"",)"
        R"("smtpHost":"","smtpPassword":"","smtpPort":0,"smtpUsername":"","username":""})");
    auto back = read_json<AccountConfig>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, a);
}

TEST(ServiceSettings, AiConfigDefaultsAndProtocolForms) {
    // Gives just the three required members. The base URL, protocol and anonymous flag must come
    // from defaults and are still written out.
    auto ai = read_json<AiConfig>(R"({"apiKey":"k","model":"m","examples":[]})");
    ASSERT_TRUE(ai.ok());
    EXPECT_EQ(ai->base_url, default_ai_base_url);
    EXPECT_EQ(write_json(*ai), std::string(R"({"baseUrl":")") + std::string(default_ai_base_url) +
                                   R"(","protocol":"responses","anonymous":false,"apiKey":"k",)"
                                   R"("model":"m","examples":[]})");
    // A protocol may be a plain string or a map with one key whose value is null. Both read to the
    // same variant, and writing uses the string form.
    auto chat = read_value<AiConfig>(Json::parse(
        R"({"protocol":{"chat-completions":null},"apiKey":"k","model":"m","examples":[]})"));
    ASSERT_TRUE(chat.ok());
    EXPECT_EQ(chat->protocol, Protocol::chat_completions);
    EXPECT_NE(write_json(*chat).find(R"("protocol":"chat-completions")"), std::string::npos);

    auto with = [](const char* protocol) {
        return std::string(R"({"apiKey":"k","model":"m","examples":[],"protocol":)") + protocol +
               "}";
    };
    // No key and two keys are refused with the same words, because the variant is taken from
    // exactly one key.
    EXPECT_EQ(value_error<AiConfig>(with("{}")),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_error<AiConfig>(with(R"({"responses":null,"chat-completions":null})")),
              "invalid value: map, expected map with a single key");
    EXPECT_EQ(value_error<AiConfig>(with("3")),
              "invalid type: integer `3`, expected string or map");
    EXPECT_EQ(text_error<AiConfig>(with(R"("completions")")),
              "unknown variant `completions`, expected `responses` or `chat-completions`");
    // The variants carry no data, so a value other than null under the key is refused.
    EXPECT_FALSE(read_json<AiConfig>(with(R"({"responses":1})")).ok());
    EXPECT_EQ(text_error<AiConfig>(R"({"apiKey":"k","examples":[]})"), "missing field `model`");
    EXPECT_EQ(text_error<AiConfig>(R"({"apiKey":"k","model":"m"})"), "missing field `examples`");
}

// Three switches are omitted from the output at their defaults: knowledgeStorage and
// customerMailSync when false, classifyMail when true. The other members, automaticSummaries and
// useKnowledge among them, are written whatever their value.
TEST(ServiceSettings, KnowledgeConfigSwitchesAreLeftOutAtTheirDefaults) {
    auto c = read_json<ridgenote::Config>(
        R"({"apiKey":"k","categories":[{"id":"1","name":"Rechnung"}],"replyStyle":"kurz"})");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(c->classify_mail);
    EXPECT_TRUE(c->automatic_summaries);
    EXPECT_EQ(
        write_json(*c),
        R"({"automaticSummaries":true,"apiKey":"k","categories":[{"id":"1","name":"Rechnung",)"
        R"("description":""}],"fallbackCategoryId":null,"replyStyle":"kurz",)"
        R"("useKnowledge":false,"model":""})");
    // Moves all three switches off their defaults so that each appears. Searching backwards from
    // position 0 can match only at the very start, which makes the check below a prefix test.
    c->knowledge_storage = true;
    c->customer_mail_sync = true;
    c->classify_mail = false;
    // This flag is held in memory only. It is set to true here, must not show up in the text, and
    // is false again after reading back.
    c->knowledge_export_allowed = true;
    std::string all = write_json(*c);
    EXPECT_EQ(
        all.rfind(R"({"knowledgeStorage":true,"customerMailSync":true,"classifyMail":false,)", 0),
        0u);
    EXPECT_EQ(all.find("knowledgeExportAllowed"), std::string::npos);
    auto back = read_json<ridgenote::Config>(all);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->knowledge_export_allowed);

    EXPECT_EQ(
        text_error<ridgenote::Config>(
            R"({"apiKey":"k","categories":[{"id":"1","name":"n","color":"r"}],"replyStyle":"s"})"),
        "unknown field `color`, expected one of `id`, `name`, `description`");
    // Eight elements reach replyStyle at index 7, the last required one, and useKnowledge and
    // model are defaulted. With seven the read stops at that index. The array form has a slot for
    // every switch, including those the object form may omit.
    EXPECT_TRUE(read_json<ridgenote::Config>(R"([false,false,true,true,"k",[],null,"s"])").ok());
    EXPECT_EQ(text_error<ridgenote::Config>(R"([false,false,true,true,"k",[],null])"),
              "invalid length 7, expected struct Config with 10 elements");

    auto cats = ridgenote::category_to_json({{"1", "A", ""}, {"2", "B", "d"}});
    ASSERT_TRUE(cats.ok());
    EXPECT_EQ(
        cats->dump(),
        R"([{"description":"","id":"1","name":"A"},{"description":"d","id":"2","name":"B"}])");
    EXPECT_EQ(ridgenote::category_to_json({})->dump(), "[]");
}

// An empty mail_kind disappears from the output, whereas an empty analysis is written as null. On
// reading, absent and null both mean empty for mailKind.
TEST(JobRecords, MailKindIsTheOnlyMemberLeftOut) {
    const char* minimal =
        R"({"fingerprint":"f","idempotencyKey":"corvalis-1","accountId":"a","messageId":"m",)"
        R"("title":"t","categoryIds":[]})";
    auto job = read_json<Job>(minimal);
    ASSERT_TRUE(job.ok()) << job.error();
    EXPECT_EQ(
        write_json(*job),
        R"({"automatic":false,"sourceRefs":[],"fingerprint":"f","idempotencyKey":"corvalis-1",)"
        R"("accountId":"a","messageId":"m","title":"t","categoryIds":[],"analysis":null,)"
        R"("excludeFromKnowledge":false})");
    // Adding 1 to the pointer skips the opening brace of the minimal text, so a new first member
    // can be put in front of the rest. The same trick is used further down.
    auto with_null_kind = read_json<Job>(std::string(R"({"mailKind":null,)") + (minimal + 1));
    ASSERT_TRUE(with_null_kind.ok());
    EXPECT_FALSE(with_null_kind->mail_kind);

    auto kind = read_json<Job>(std::string(R"({"mailKind":{"idempotencyKey":"corvalis-kind-2"},)") +
                               (minimal + 1));
    ASSERT_TRUE(kind.ok()) << kind.error();
    EXPECT_EQ(write_json(*kind).rfind(
                  R"({"mailKind":{"submitted":false,"idempotencyKey":"corvalis-kind-2",)"
                  R"("pendingPayload":null,"analysis":null,"error":null},"automatic":false)",
                  0),
              0u);

    // Array lengths again name the first absent element without a default. "[null]" supplies
    // mailKind, defaults automatic and sourceRefs, and stops at fingerprint, index 3. Nine
    // elements stop at analysis, index 9. An error inside mailKind is reported before the job's
    // own missing members are checked.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"fingerprint":"f","idempotencyKey":"k","accountId":"a","messageId":"m","title":"t"})",
         "missing field `categoryIds`"},
        {R"({"idempotencyKey":"k","accountId":"a","messageId":"m","categoryIds":[]})",
         "missing field `fingerprint`"},
        {R"([null,false,[],"f","k","a","m","t",[]])",
         "invalid length 9, expected struct Job with 11 elements"},
        {"[null]", "invalid length 3, expected struct Job with 11 elements"},
        {R"({"mailKind":{"submitted":true},"fingerprint":"f"})", "missing field `idempotencyKey`"},
        {R"({"mailKind":[]})", "invalid length 1, expected struct Classification with 5 elements"},
        {R"({"mailKind":"x"})", "invalid type: string \"x\", expected struct Classification"},
        {R"({"automatic":null})", "invalid type: null, expected a boolean"},
        {R"({"idempotencyKey":"a","mailKind":{"idempotencyKey":"b","idempotencyKey":"c"}})",
         "duplicate field `idempotencyKey`"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<Job>(c.text), c.error) << c.text;

    // Ten elements include analysis, so only excludeFromKnowledge is left to its default.
    auto ten = read_json<Job>(R"([null,false,[],"f","k","a","m","t",[],{"status":"done"}])");
    ASSERT_TRUE(ten.ok());
    EXPECT_FALSE(ten->exclude_from_knowledge);
    EXPECT_EQ((*ten->analysis)["status"], "done");
    // A job key differing only in case is not the member.
    auto cased =
        read_json<Job>(std::string(R"({"MailKind":{"idempotencyKey":"x"},)") + (minimal + 1));
    ASSERT_TRUE(cased.ok());
    EXPECT_FALSE(cased->mail_kind);
}

// The classification is present but holds nothing except defaults. It must still be written, since
// presence of the optional decides and not its contents.
TEST(JobRecords, ValueFormSortsKeys) {
    Job job;
    job.fingerprint = "f";
    job.mail_kind = Classification{};
    std::string text = write_value(job).dump();
    EXPECT_EQ(text.rfind(R"({"accountId":"","analysis":null,"automatic":false,"categoryIds":[],)"
                         R"("excludeFromKnowledge":false,"fingerprint":"f","idempotencyKey":"",)"
                         R"("mailKind":{"analysis":null,"error":null,"idempotencyKey":"",)"
                         R"("pendingPayload":null,"submitted":false},"messageId":"")",
                         0),
              0u);
    auto back = read_json<Job>(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, job);
}

// All four task members are required. An empty stable_id is valid, but leaving it out is an error,
// also when the task sits inside a Data list.
TEST(QueueRecords, TasksFailuresAndCursors) {
    auto task = read_json<Task>(R"(["user@x.de","INBOX","5:17",""])");
    ASSERT_TRUE(task.ok());
    EXPECT_EQ(write_json(*task),
              R"({"email":"user@x.de","folder":"INBOX","id":"5:17","stable_id":""})");
    EXPECT_EQ(text_error<Task>(R"(["a","INBOX","5:17"])"),
              "invalid length 3, expected struct Task with 4 elements");
    EXPECT_EQ(text_error<Data>(R"({"embedding_pending":[{"email":"a","folder":"f","id":"1:2"}]})"),
              "missing field `stable_id`");

    Failure f{*task, "Fehler."};
    EXPECT_EQ(write_value(f).dump().rfind(R"({"error":"Fehler.","task":)", 0), 0u);
    EXPECT_EQ(*read_value<Failure>(write_value(f)), f);

    // The uid is an unsigned 32-bit integer: 4294967295 is the largest accepted value, and one
    // more, a negative number or a fraction is refused.
    EXPECT_TRUE(read_json<Cursor>(R"({"validity":1,"uid":4294967295})").ok());
    for (const char* bad : {"4294967296", "-1", "1.5"})
        EXPECT_FALSE(read_json<Cursor>(std::string(R"({"validity":1,"uid":)") + bad + "}").ok())
            << bad;
    // Repeated keys in a map are not an error, unlike repeated record members. The later entry for
    // "b" replaces the earlier one, so 9 and 9 survive.
    auto map = read_json<CursorMap>(
        R"({"b":{"validity":1,"uid":2},"a":{"uid":4,"validity":3},"b":{"validity":9,"uid":9}})");
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(write_json(*map), R"({"a":{"validity":3,"uid":4},"b":{"validity":9,"uid":9}})");
}

// Both records refuse unknown members. Their trailing strings, username and password or phone and
// notes, may be absent but not null.
TEST(SourceAndContact, ReadingRules) {
    auto s = read_json<Source>(
        R"({"id":"1","name":"Arbeit","url":"https://c.example/","kind":"caldav"})");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(
        write_json(*s),
        R"({"id":"1","name":"Arbeit","url":"https://c.example/","kind":"caldav","username":"","password":""})");
    EXPECT_TRUE(read_json<Source>(R"(["1","n","u","ical"])").ok());
    EXPECT_EQ(text_error<Source>(R"(["1","n","u"])"),
              "invalid length 3, expected struct Source with 6 elements");
    EXPECT_EQ(text_error<Source>(R"({"id":"1","name":"n","url":"u"})"), "missing field `kind`");
    EXPECT_EQ(text_error<Source>(R"({"id":"1","name":"n","url":"u","kind":"ical","color":"r"})"),
              "unknown field `color`, expected one of `id`, `name`, `url`, `kind`, `username`, "
              "`password`");
    EXPECT_EQ(
        text_error<Source>(R"({"id":"1","name":"n","url":"u","kind":"ical","username":null})"),
        "invalid type: null, expected a string");

    auto c = read_json<Contact>(R"(["1","Anna","anna@x.de"])");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(write_json(*c),
              R"({"id":"1","name":"Anna","email":"anna@x.de","phone":"","notes":""})");
    EXPECT_EQ(text_error<Contact>(R"(["1","Anna"])"),
              "invalid length 2, expected struct Contact with 5 elements");
    EXPECT_EQ(text_error<Contact>(R"({"id":"1","name":"A","email":"e","x":1})"),
              "unknown field `x`, expected one of `id`, `name`, `email`, `phone`, `notes`");
    EXPECT_EQ(text_error<Contact>(R"({"id":"1","name":"A","email":"e","phone":null})"),
              "invalid type: null, expected a string");
    // The braces build a contact list, first empty and then with one element. The result is always
    // a JSON array, with keys sorted inside each contact.
    EXPECT_EQ(contact_to_value({}).dump(), "[]");
    EXPECT_EQ(contact_to_value({*c}).dump(),
              R"([{"email":"anna@x.de","id":"1","name":"Anna","notes":"","phone":""}])");
}

TEST(SnapshotAndThread, ValueRules) {
    EXPECT_EQ(value_error<Snapshot>(R"({"version":1,"credentials":{},"calendar":[],"revision":2})"),
              "unknown field `revision`, expected one of `version`, `credentials`, `calendar`");
    // The version has to fit an unsigned byte, so 256 and -1 are both just outside the range.
    EXPECT_FALSE(
        read_value<Snapshot>(Json::parse(R"({"version":256,"credentials":{},"calendar":[]})"))
            .ok());
    EXPECT_FALSE(
        read_value<Snapshot>(Json::parse(R"({"version":-1,"credentials":{},"calendar":[]})")).ok());
    // Credentials are free JSON: a null is accepted and written back as null, not replaced by an
    // empty object.
    auto s = read_value<Snapshot>(Json::parse(R"({"version":1,"credentials":null,"calendar":[]})"));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(write_value(*s).dump(), R"({"calendar":[],"credentials":null,"version":1})");

    // Both snapshots hold the same credentials, with the keys added in opposite order. The
    // fingerprint has to depend on content alone, so the two must agree.
    Snapshot a{1, Json::parse(R"({"b":1,"a":2})"), Json::array()};
    Snapshot b{1, Json::object(), Json::array()};
    b.credentials["a"] = 2;
    b.credentials["b"] = 1;
    EXPECT_EQ(snapshot_fingerprint(a), snapshot_fingerprint(b));
    EXPECT_EQ(snapshot_fingerprint(a).size(), 64u);
    Snapshot c{1, Json::parse(R"({"b":1,"a":2.0})"), Json::array()};
    EXPECT_NE(snapshot_fingerprint(a), snapshot_fingerprint(c));  // 2 and 2.0 are different texts

    // A null sentAt reads as empty and is then left out on writing. In array form the position
    // still has to be filled: two elements are refused, while a trailing null is accepted.
    auto m = read_value<ThreadMessage>(Json::parse(R"({"from":"a","text":"t","sentAt":null})"));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(write_value(*m).dump(), R"({"from":"a","text":"t"})");
    EXPECT_EQ(value_error<ThreadMessage>(R"(["a","t"])"),
              "invalid length 2, expected struct ThreadMessage with 3 elements");
    EXPECT_TRUE(read_value<ThreadMessage>(Json::parse(R"(["a","t",null])")).ok());
    EXPECT_EQ(value_error<ThreadMessage>(R"({"from":"a","text":"t","to":"b"})"),
              "unknown field `to`, expected one of `from`, `text`, `sentAt`");
}

// A realistic full profile: 50 accounts, tokens, jobs, queues, cursors, every record present.
Data full_profile() {
    Data d;
    d.ui_preferences["theme"] = "dark";
    // A nested object with an integer and a fraction, so that both number kinds pass through the
    // round trip.
    d.ui_preferences["density"] = Json::parse(R"({"rows":3,"ratio":1.5})");
    for (int i = 0; i < 50; ++i) {
        AccountConfig a;
        a.name = "Konto " + std::to_string(i);
        a.email = "user" + std::to_string(i) + "@beispiel.de";
        a.username = a.email;
        // Non-ASCII letters, a quote, a backslash and a newline make every account exercise string
        // escaping.
        a.password = SecretString("pässwort\"\\\n" + std::to_string(i));
        a.imap_host = "imap.beispiel.de";
        a.imap_port = 993;
        a.smtp_host = "smtp.beispiel.de";
        a.smtp_port = i % 2 ? 465 : 587;
        // Every fifth account gets tokens, ten of the fifty, so both filled and empty oauth
        // members occur.
        if (i % 5 == 0)
            a.oauth = Tokens{"client", "organizations", SecretString("at"), SecretString("rt"),
                             1'800'000'000 + i};
        d.accounts["mailbox-" + std::to_string(1000 + i)] = a;
        // The single account is a copy of the first one, which also has tokens because 0 is
        // divisible by 5.
        if (i == 0) d.account = a;
        d.incoming_cursors["mailbox-" + std::to_string(1000 + i)] =
            Cursor{7, static_cast<std::uint32_t>(i)};
    }
    d.address_book.push_back({"2f1c1e9a-1111-4c1a-8b1a-1a2b3c4d5e6f", "Anna Müller", "anna@x.de",
                              "+49 1", "Notiz\twith tab"});
    d.calendars.push_back(
        {"id-1", "Team", "https://dav.example/cal/", "caldav", "u", SecretString("p")});
    d.search_key = SecretString(std::string(72, 'k'));
    d.mail_cache_key = SecretString("AAAA");
    for (int i = 0; i < 200; ++i)
        d.embedding_pending.push_back({"user0@beispiel.de", "INBOX", "7:" + std::to_string(i), ""});
    d.embedding_failures.push_back({{"user0@beispiel.de", "INBOX", "7:999", "s"}, "Fehler."});
    d.managed_ai_examples = {"Hallo", "Grüße"};
    d.cloud = Json::parse(
        R"({"baseUrl":"https://konto.example","cookie":"c","email":"e","localRevision":3})");
    d.customer_mail_cursors[std::string(64, 'a')] = Cursor{1, 2};
    d.ai = AiConfig{};
    d.ai->api_key = SecretString("sk");
    d.ai->model = "m";
    d.ridge_note = ridgenote::Config{};
    d.ridge_note->categories.push_back({"c1", "Rechnung", ""});
    d.ridge_note->fallback_category_id = "c1";
    // The two conditions combine to cover each case: job 0 has a classification and an analysis,
    // job 1 neither, job 2 only an analysis and job 3 only a classification.
    for (int i = 0; i < 30; ++i) {
        Job j;
        j.fingerprint = std::string(64, 'f');
        j.idempotency_key = "corvalis-" + std::to_string(i);
        j.category_ids = {"c1"};
        if (i % 3 == 0)
            j.mail_kind = Classification{true, "corvalis-kind-" + std::to_string(i),
                                         Json::parse(R"({"p":1})"), std::nullopt, "Fehler."};
        if (i % 2 == 0)
            j.analysis = Json::parse(R"({"status":"done","result":{"summary":"x","score":0.5}})");
        d.ridge_note_jobs.push_back(j);
    }
    d.knowledge_exclusions = {"k1", "k2"};
    d.auto_summary_suppressed = {"s1"};
    return d;
}

TEST(DataRecord, FullProfileRoundTripsThroughTextAndValue) {
    Data d = full_profile();
    std::string text = data_text(d);
    auto back = read_data_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // Comparing records catches a lost or altered value, and comparing the text again catches
    // output that is not stable.
    EXPECT_EQ(*back, d);
    EXPECT_EQ(data_text(*back), text);

    Json value = write_value(d);
    // The value is moved into the reader and must not be used afterwards.
    auto from_value = read_data(std::move(value));
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, d);
}

}  // namespace
}  // namespace quill::records
