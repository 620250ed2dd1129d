/*
 * Pins down how the record codec reads and writes JSON, mostly by running tables of inputs through
 * it and comparing the rewritten record or the error message. Each struct has a codec_form
 * overload, chosen by its Tag, that names its keys in order and says which may be missing. A Case
 * pairs a Reader with an input, and check sends that input through the text form, a Json value
 * handed over and a Json value kept by the caller. Errors from text must end in a position, errors
 * from values must not. Nesting limits, escaping, byte order and round trips are tested directly.
 */
#include "profile/record_codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

// Records shaped like the profile's own (names, members, presence kinds), so that the codec's
// texts and written forms can be compared with the documented ones word for word.
namespace quill::codec_test {
namespace {

using codec::defaulted;
using codec::Json;
using codec::optional;
using codec::record;
using codec::refuse_unknown;
using codec::required;
using codec::skip_unknown;
using codec::Tag;

// The two members that may be missing stand last, which matters for the array form. An array of
// id, name and email is a whole Contact with empty phone and notes, while an array of two strings
// fails with length 2 where 5 elements are expected.
struct Contact {
    std::string id, name, email, phone, notes;
};
// The strings and their order are part of the tested results. Members are written in this order,
// the list of expected keys in an unknown-field error follows it, and the record name appears
// after the word struct in type and length errors. Renaming or moving an entry therefore changes
// expected texts further down.
constexpr auto codec_form(Tag<Contact>) {
    return record("Contact", refuse_unknown, required("id", &Contact::id),
                  required("name", &Contact::name), required("email", &Contact::email),
                  defaulted("phone", &Contact::phone), defaulted("notes", &Contact::notes));
}

// Four required members are followed by two defaulted ones, so four array elements are enough and
// three fail. When username and password are missing from the input they are still written, as
// empty strings.
struct Source {
    std::string id, name, url, kind, username, password;
};
constexpr auto codec_form(Tag<Source>) {
    return record("Source", refuse_unknown, required("id", &Source::id),
                  required("name", &Source::name), required("url", &Source::url),
                  required("kind", &Source::kind), defaulted("username", &Source::username),
                  defaulted("password", &Source::password));
}

// Both members are required and unknown keys are skipped. Input may give uid before validity, but
// the written text puts validity first because the form declares it first. In the array form the
// position decides, so [1,2] means validity 1 and uid 2.
struct Cursor {
    std::uint32_t validity = 0, uid = 0;
};
constexpr auto codec_form(Tag<Cursor>) {
    return record("Cursor", skip_unknown, required("validity", &Cursor::validity),
                  required("uid", &Cursor::uid));
}

// Required means that the key must be there, not that the text must be filled: an empty stable_id
// is accepted, while a three-element array fails with length 3 of 4.
struct Task {
    std::string email, folder, id, stable_id;
};
constexpr auto codec_form(Tag<Task>) {
    return record("Task", skip_unknown, required("email", &Task::email),
                  required("folder", &Task::folder), required("id", &Task::id),
                  required("stable_id", &Task::stable_id));
}

// A record inside a record. The form declares task before error, the reverse of byte order, so
// this type shows the difference between written text, which keeps the declared order, and a Json
// value, which sorts its keys.
struct Failure {
    Task task;
    std::string error;
};
constexpr auto codec_form(Tag<Failure>) {
    return record("Failure", skip_unknown, required("task", &Failure::task),
                  required("error", &Failure::error));
}

// The JSON keys differ from the member names here, and error messages use the keys, as in clientId
// for client_id. The expiry is signed, and the round-trip test sends -1 through it.
struct Tokens {
    std::string client_id, tenant, access_token, refresh_token;
    std::int64_t expires_at = 0;
};
constexpr auto codec_form(Tag<Tokens>) {
    return record("Tokens", refuse_unknown, required("clientId", &Tokens::client_id),
                  required("tenant", &Tokens::tenant),
                  required("accessToken", &Tokens::access_token),
                  required("refreshToken", &Tokens::refresh_token),
                  required("expiresAt", &Tokens::expires_at));
}

// The ports are 16 bits wide, so 65535 is the largest that fits. The password is held in a
// SecretString, unlike the SMTP password next to it, yet both read and write as plain JSON
// strings.
struct Account {
    std::string name, email, username;
    platform::crypto::SecretString password;
    std::string imap_host;
    std::uint16_t imap_port = 0;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    std::string smtp_username, smtp_password;
    std::optional<Tokens> oauth;
};
// Unknown keys are skipped at this level only. The nested Tokens form refuses them, so an extra
// key inside oauth fails the account and everything that contains it. An account without oauth is
// accepted and writes the key with null.
constexpr auto codec_form(Tag<Account>) {
    return record(
        "AccountConfig", skip_unknown, required("name", &Account::name),
        required("email", &Account::email), required("username", &Account::username),
        required("password", &Account::password), required("imapHost", &Account::imap_host),
        required("imapPort", &Account::imap_port), required("smtpHost", &Account::smtp_host),
        required("smtpPort", &Account::smtp_port),
        defaulted("smtpUsername", &Account::smtp_username),
        defaulted("smtpPassword", &Account::smtp_password), optional("oauth", &Account::oauth));
}

enum class Protocol { responses, chat_completions };
// Maps each enumerator to its JSON name, and an unknown-variant error lists the names in this
// order. Besides the plain string, the reader accepts an object whose single key is the name and
// whose value is null; writing always gives the plain string.
constexpr auto codec_form(Tag<Protocol>) {
    return codec::enumeration(codec::variant(Protocol::responses, "responses"),
                              codec::variant(Protocol::chat_completions, "chat-completions"));
}

struct Ai {
    std::string base_url;
    Protocol protocol = Protocol::responses;
    bool anonymous = false;
    std::string api_key, model;
    std::vector<std::string> examples;
};
// The default address stands only in this form. An Ai built in C++ starts with an empty base_url,
// while one read from JSON without the baseUrl key gets the address. Only reading applies the
// third argument of defaulted.
constexpr auto codec_form(Tag<Ai>) {
    return record("AiConfig", skip_unknown,
                  defaulted("baseUrl", &Ai::base_url, "https://ai.example.org/v1"),
                  defaulted("protocol", &Ai::protocol), defaulted("anonymous", &Ai::anonymous),
                  required("apiKey", &Ai::api_key), required("model", &Ai::model),
                  required("examples", &Ai::examples));
}

struct Category {
    std::string id, name, description;
};
// Leaving out description is allowed, and writing adds it back as an empty string. Input and
// output of a category can therefore differ in text while holding the same record.
constexpr auto codec_form(Tag<Category>) {
    return record("Category", refuse_unknown, required("id", &Category::id),
                  required("name", &Category::name),
                  defaulted("description", &Category::description));
}

// The knowledge-service settings: three switches are written only away from their default.
struct Settings {
    // These initial values agree with the defaults in the form below. That matters for a Settings
    // built in C++: a switch left at its default is omitted when written, and reading has to
    // restore the same value.
    bool knowledge_storage = false, customer_mail_sync = false, classify_mail = true,
         automatic_summaries = true;
    std::string api_key;
    std::vector<Category> categories;
    std::optional<std::string> fallback_category_id;
    std::string reply_style;
    bool use_knowledge = false;
    std::string model;
};
constexpr auto codec_form(Tag<Settings>) {
    // Tells the writer to leave a switch out while it is off. This is sound only for members whose
    // reading default is false. classifyMail defaults to true and so needs the opposite test,
    // whereas automaticSummaries has no omit_if and is written in both states.
    constexpr auto when_off = [](bool on) { return !on; };
    return record(
        "Config", refuse_unknown,
        defaulted("knowledgeStorage", &Settings::knowledge_storage).omit_if(when_off),
        defaulted("customerMailSync", &Settings::customer_mail_sync).omit_if(when_off),
        defaulted("classifyMail", &Settings::classify_mail, true).omit_if([](bool on) {
            return on;
        }),
        defaulted("automaticSummaries", &Settings::automatic_summaries, true),
        required("apiKey", &Settings::api_key), required("categories", &Settings::categories),
        optional("fallbackCategoryId", &Settings::fallback_category_id),
        required("replyStyle", &Settings::reply_style),
        defaulted("useKnowledge", &Settings::use_knowledge), defaulted("model", &Settings::model));
}

// The two free JSON members and the error are optional, so reading needs only idempotencyKey.
// Empty optionals are still written, as null, because none of them has an omit_if.
struct Classification {
    bool submitted = false;
    std::string idempotency_key;
    std::optional<Json> pending_payload, analysis;
    std::optional<std::string> error;
};
constexpr auto codec_form(Tag<Classification>) {
    return record(
        "Classification", skip_unknown, defaulted("submitted", &Classification::submitted),
        required("idempotencyKey", &Classification::idempotency_key),
        optional("pendingPayload", &Classification::pending_payload),
        optional("analysis", &Classification::analysis), optional("error", &Classification::error));
}

// mailKind and analysis are both std::optional members but behave differently. An empty mailKind
// is left out of the text, an empty analysis is written as null. In the array form analysis must
// be given: nine elements stop just before it and fail, ten suffice because only the defaulted
// last member is missing.
struct Job {
    std::optional<Classification> mail_kind;
    bool automatic = false;
    std::vector<std::string> source_refs;
    std::string fingerprint, idempotency_key, account_id, message_id, title;
    std::vector<std::string> category_ids;
    std::optional<Json> analysis;
    bool exclude_from_knowledge = false;
};
constexpr auto codec_form(Tag<Job>) {
    return record(
        "Job", skip_unknown,
        defaulted("mailKind", &Job::mail_kind).omit_if([](const auto& kind) { return !kind; }),
        defaulted("automatic", &Job::automatic), defaulted("sourceRefs", &Job::source_refs),
        required("fingerprint", &Job::fingerprint),
        required("idempotencyKey", &Job::idempotency_key), required("accountId", &Job::account_id),
        required("messageId", &Job::message_id), required("title", &Job::title),
        required("categoryIds", &Job::category_ids), optional("analysis", &Job::analysis),
        defaulted("excludeFromKnowledge", &Job::exclude_from_knowledge));
}

struct ThreadMessage {
    std::string from, text;
    std::optional<std::string> sent_at;
};
// When sentAt has no value the key is left out. The object form takes that text back, but the
// array form has no way to skip an optional member: two elements fail with length 2 of 3, and an
// explicit null is needed in third place.
constexpr auto codec_form(Tag<ThreadMessage>) {
    return record(
        "ThreadMessage", refuse_unknown, required("from", &ThreadMessage::from),
        required("text", &ThreadMessage::text),
        optional("sentAt", &ThreadMessage::sent_at).omit_if([](const auto& at) { return !at; }));
}

// credentials and calendar are plain Json rather than optionals, so null is a value that they hold
// and write back. Only the absence of the key is an error. The one-byte version gives the range
// errors for 256 and -1.
struct Snapshot {
    std::uint8_t version = 0;
    Json credentials, calendar;
};
constexpr auto codec_form(Tag<Snapshot>) {
    return record("Snapshot", refuse_unknown, required("version", &Snapshot::version),
                  required("credentials", &Snapshot::credentials),
                  required("calendar", &Snapshot::calendar));
}

// The zeros here are not the reading defaults, unlike in Settings. Reading an empty object gives
// 30 seconds, background work on, 15 minutes and sent copies on, all supplied by the form; a
// Preferences built in C++ starts with zeros and false.
struct Preferences {
    std::uint64_t poll_seconds = 0;
    bool background_enabled = false;
    std::uint64_t background_minutes = 0;
    bool android_push = false;
    std::uint64_t badge_days = 0;
    bool sent_copy = false;
};
constexpr auto codec_form(Tag<Preferences>) {
    return record("Preferences", refuse_unknown,
                  defaulted("pollSeconds", &Preferences::poll_seconds, 30),
                  defaulted("backgroundEnabled", &Preferences::background_enabled, true),
                  defaulted("backgroundMinutes", &Preferences::background_minutes, 15),
                  defaulted("androidPush", &Preferences::android_push),
                  defaulted("badgeDays", &Preferences::badge_days),
                  defaulted("sentCopy", &Preferences::sent_copy, true));
}

// The map and set members keep their entries sorted, and the written text follows that order.
// Repeated entries in a JSON array for a set collapse to one, so ["a","a","b"] is written as
// ["a","b"].
struct Data {
    std::map<std::string, Json> ui_preferences;
    std::vector<Contact> address_book;
    std::vector<Source> calendars;
    std::string search_key, mail_cache_key;
    std::vector<Task> embedding_pending;
    std::vector<Failure> embedding_failures;
    bool ai_disabled = false, managed_ai = false;
    std::vector<std::string> managed_ai_examples;
    std::optional<Json> cloud;
    std::map<std::string, Cursor> customer_mail_cursors, incoming_cursors;
    std::optional<Account> account;
    std::map<std::string, Account> accounts;
    std::optional<Ai> ai;
    std::optional<Settings> ridge_note;
    std::vector<Job> ridge_note_jobs;
    std::set<std::string> knowledge_exclusions, auto_summary_suppressed;
};
// All keys may be missing from an object, yet account and ai are declared optional while cloud and
// ridge_note, also std::optional members, are declared defaulted. The difference shows in the
// array form. Missing defaulted elements are filled in, but account and ai, at index 13 and 15,
// have to be present, so 16 elements is the shortest array accepted.
constexpr auto codec_form(Tag<Data>) {
    return record(
        "Data", skip_unknown, defaulted("ui_preferences", &Data::ui_preferences),
        defaulted("address_book", &Data::address_book), defaulted("calendars", &Data::calendars),
        defaulted("search_key", &Data::search_key),
        defaulted("mail_cache_key", &Data::mail_cache_key),
        defaulted("embedding_pending", &Data::embedding_pending),
        defaulted("embedding_failures", &Data::embedding_failures),
        defaulted("ai_disabled", &Data::ai_disabled), defaulted("managed_ai", &Data::managed_ai),
        defaulted("managed_ai_examples", &Data::managed_ai_examples),
        defaulted("cloud", &Data::cloud),
        defaulted("customer_mail_cursors", &Data::customer_mail_cursors),
        defaulted("incoming_cursors", &Data::incoming_cursors), optional("account", &Data::account),
        defaulted("accounts", &Data::accounts), optional("ai", &Data::ai),
        defaulted("ridge_note", &Data::ridge_note),
        defaulted("ridge_note_jobs", &Data::ridge_note_jobs),
        defaulted("knowledge_exclusions", &Data::knowledge_exclusions),
        defaulted("auto_summary_suppressed", &Data::auto_summary_suppressed));
}

// Refusing records with one and with two keys, for the forms of the expected-keys list.
struct One {
    bool a = false;
};
constexpr auto codec_form(Tag<One>) {
    return record("One", refuse_unknown, required("a", &One::a));
}
struct Two {
    bool a = false, b = false;
};
// With two keys the error joins them with "or"; with one it names that key alone, and from three
// on it says "one of" and uses commas. Contact and Tokens cover the last wording.
constexpr auto codec_form(Tag<Two>) {
    return record("Two", refuse_unknown, required("a", &Two::a), required("b", &Two::b));
}

// Every integer width, and floats, in one record.
struct Numbers {
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    float f32 = 0;
    double f64 = 0;
};
// Each member is defaulted, so a test can give a single number and leave the rest at zero. A
// failure then belongs to the one member under test.
constexpr auto codec_form(Tag<Numbers>) {
    return record("Numbers", skip_unknown, defaulted("u8", &Numbers::u8),
                  defaulted("u16", &Numbers::u16), defaulted("u32", &Numbers::u32),
                  defaulted("u64", &Numbers::u64), defaulted("i32", &Numbers::i32),
                  defaulted("i64", &Numbers::i64), defaulted("f32", &Numbers::f32),
                  defaulted("f64", &Numbers::f64));
}

// ---------------------------------------------------------------------------------------------

// "ok " and the record written again, or the error.
template <class T>
std::string from_text(std::string_view text) {
    // Writing the record again makes the result comparable as one string and checks reader and
    // writer together. The "ok " prefix keeps a written record apart from an error message.
    auto r = codec::read_json<T>(text);
    return r ? "ok " + codec::write_json(*r) : r.error();
}
// Json::parse builds the value first, and the temporary is handed to read_value, which may
// therefore take strings out of it. Some differences from the text form arise in that first step,
// since the value no longer knows of repeated keys.
template <class T>
std::string from_value(std::string_view text) {
    auto r = codec::read_value<T>(Json::parse(text));
    return r ? "ok " + codec::write_json(*r) : r.error();
}
// The value is const here, so read_value has to leave it as it is and copy what it needs. The
// outcome must equal that of the handed-over value, which check compares with the same
// expectation.
template <class T>
std::string from_kept_value(std::string_view text) {
    const Json kept = Json::parse(text);
    auto r = codec::read_value<T>(kept);
    return r ? "ok " + codec::write_json(*r) : r.error();
}

// Hides the record type behind three functions from text to text, so that cases for different
// records fit into one table. The name is used only in the trace of a failing case.
struct Reader {
    const char* name;
    std::function<std::string(std::string_view)> text, value, kept;
};
// Instantiates the three reading paths for T. T need not be a record: the tables also use it with
// bool, a vector, a set and a map.
template <class T>
Reader reader(const char* name) {
    return {name, from_text<T>, from_value<T>, from_kept_value<T>};
}

// Both markers are compared by content with the expected text, so neither may ever be spelt like a
// real outcome. Real ones start with "ok " or are an error message.
constexpr const char* same = "same";  // the value form gives the text form's outcome
constexpr const char* no_value = "";  // not JSON that a value can be made of

// The two expectations differ in strictness. An error in text is given without the position and
// matched as a beginning, while value is compared whole. Leaving value out claims that both Json
// paths give the same record or the same error, minus the position.
struct Case {
    Reader read;
    std::string input;
    std::string text;  // "ok <written>" or the error without its position
    std::string value = same;
};

bool has_position(const std::string& error, const std::string& expected) {
    static const std::regex position(" at line [0-9]+ column [0-9]+$");
    return error.size() > expected.size() && error.compare(0, expected.size(), expected) == 0 &&
           std::regex_match(error.substr(expected.size()),
                            std::regex(" at line [0-9]+ column [0-9]+"));
}

// Runs one case through up to three reading paths. The trace names the record and the input, which
// is needed because all cases of a table fail at the same lines in here.
void check(const Case& c) {
    SCOPED_TRACE(std::string(c.read.name) + " <- " + c.input);
    std::string text = c.read.text(c.input);
    // Success must match to the last character, since the written record has no position. Only an
    // error goes through has_position, and the text it came with is printed on failure.
    if (c.text.starts_with("ok "))
        EXPECT_EQ(text, c.text);
    else
        EXPECT_TRUE(has_position(text, c.text)) << text;
    // The other two paths begin with Json::parse, which cannot turn these inputs into a value, so
    // they must not be run for such a case.
    if (c.value == no_value) return;
    // Both branches are const strings that live in the case, so the reference binds to one of them
    // without a copy.
    const std::string& value_expected = c.value == same ? c.text : c.value;
    EXPECT_EQ(c.read.value(c.input), value_expected);
    EXPECT_EQ(c.read.kept(c.input), value_expected);
}

// What a Data without any content is written as: every key in declared order, with null for the
// four empty optionals. Other expectations are made from it by replacing one member, where the
// replaced length has to match the old text exactly, as in 12 characters for "cloud":null.
const std::string empty_data =
    R"({"ui_preferences":{},"address_book":[],"calendars":[],"search_key":"","mail_cache_key":"",)"
    R"("embedding_pending":[],"embedding_failures":[],"ai_disabled":false,"managed_ai":false,)"
    R"("managed_ai_examples":[],"cloud":null,"customer_mail_cursors":{},"incoming_cursors":{},)"
    R"("account":null,"accounts":{},"ai":null,"ridge_note":null,"ridge_note_jobs":[],)"
    R"("knowledge_exclusions":[],"auto_summary_suppressed":[]})";

// Adds the same prefix that the from_ functions put before a written record; the two have to stay
// equal.
std::string ok(std::string written) {
    return "ok " + written;
}

// A depth of 3 gives [[[]]]. The text is valid JSON for any depth from 1 up, and its length is
// twice the depth.
std::string nested_arrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Holds just the eight required members. It is paired with the next string, which is the same
// account as the writer gives it, with both SMTP login members empty and oauth null.
const std::string account =
    R"({"name":"A","email":"a@example.org","username":"a","password":"p","imapHost":"imap.example.org",)"
    R"("imapPort":993,"smtpHost":"smtp.example.org","smtpPort":587})";
const std::string account_written =
    R"({"name":"A","email":"a@example.org","username":"a","password":"p","imapHost":"imap.example.org",)"
    R"("imapPort":993,"smtpHost":"smtp.example.org","smtpPort":587,"smtpUsername":"","smtpPassword":"",)"
    R"("oauth":null})";

// Separates three situations that are easily confused: a key that is absent, a key with null, and
// a key with a value. Absence is settled by required, defaulted or optional, while null is
// accepted only where the member's type can hold it.
TEST(RecordCodec, PresenceDefaultsAndNull) {
    const auto data = reader<Data>("Data");
    const auto contact = reader<Contact>("Contact");
    const auto acct = reader<Account>("AccountConfig");
    const auto job = reader<Job>("Job");
    const auto kind = reader<Classification>("Classification");
    const auto prefs = reader<Preferences>("Preferences");
    const auto settings = reader<Settings>("Config");
    const auto thread = reader<ThreadMessage>("ThreadMessage");
    const auto snapshot = reader<Snapshot>("Snapshot");
    // A bad value is reported where it is met, before absent keys are looked for: a job with
    // mailKind 5 gives the type error although fingerprint is missing too. A defaulted string such
    // as phone still refuses null, because the default stands in for a missing key only. For
    // cloud, null is fine since its type is optional.
    const std::vector<Case> cases = {
        // Every member of Data has a default.
        {data, "{}", ok(empty_data)},
        {data, " \t\r\n{}\n\r\t ", ok(empty_data)},
        // The first required member in declaration order is named.
        {acct, "{}", "missing field `name`"},
        {acct, R"({"password":"p","oauth":null})", "missing field `name`"},
        {job, R"({"mailKind":null})", "missing field `fingerprint`"},
        {kind, R"({"submitted":true})", "missing field `idempotencyKey`"},
        {acct, account, ok(account_written)},
        // Null: optional members are absent; other members refuse it.
        {data, R"({"ai":null,"account":null,"cloud":null,"ridge_note":null})", ok(empty_data)},
        {data, R"({"ai_disabled":null})", "invalid type: null, expected a boolean"},
        {data, R"({"search_key":null})", "invalid type: null, expected a string"},
        {data, R"({"calendars":null})", "invalid type: null, expected a sequence"},
        {data, R"({"knowledge_exclusions":null})", "invalid type: null, expected a sequence"},
        {data, R"({"accounts":null})", "invalid type: null, expected a map"},
        {data, R"({"accounts":[]})", "invalid type: sequence, expected a map"},
        {contact, R"({"id":"1","name":"","email":"e","phone":null})",
         "invalid type: null, expected a string"},
        {contact, R"({"id":"1","name":"N","email":"e"})",
         ok(R"({"id":"1","name":"N","email":"e","phone":"","notes":""})")},
        // Defaults other than the empty value.
        {prefs, "{}",
         ok(R"({"pollSeconds":30,"backgroundEnabled":true,"backgroundMinutes":15,)"
            R"("androidPush":false,"badgeDays":0,"sentCopy":true})")},
        {prefs, "[60]",
         ok(R"({"pollSeconds":60,"backgroundEnabled":true,"backgroundMinutes":15,)"
            R"("androidPush":false,"badgeDays":0,"sentCopy":true})")},
        {prefs, R"({"pollSeconds":"30"})", "invalid type: string \"30\", expected u64"},
        {prefs, R"({"pollSeconds":30.5})", "invalid type: floating point `30.5`, expected u64"},
        {reader<Ai>("AiConfig"), R"({"apiKey":"k","model":"m","examples":[]})",
         ok(R"({"baseUrl":"https://ai.example.org/v1","protocol":"responses","anonymous":false,)"
            R"("apiKey":"k","model":"m","examples":[]})")},
        {reader<Ai>("AiConfig"), R"({"apiKey":"k","examples":[]})", "missing field `model`"},
        // Members written only away from their default; read back they give the same settings.
        {settings, R"({"apiKey":"k","categories":[{"id":"c","name":"C"}],"replyStyle":"kurz"})",
         ok(R"({"automaticSummaries":true,"apiKey":"k","categories":[{"id":"c","name":"C",)"
            R"("description":""}],"fallbackCategoryId":null,"replyStyle":"kurz",)"
            R"("useKnowledge":false,"model":""})")},
        {settings,
         R"({"knowledgeStorage":true,"customerMailSync":true,"classifyMail":false,)"
         R"("apiKey":"k","categories":[],"fallbackCategoryId":"c","replyStyle":"r"})",
         ok(R"({"knowledgeStorage":true,"customerMailSync":true,"classifyMail":false,)"
            R"("automaticSummaries":true,"apiKey":"k","categories":[],"fallbackCategoryId":"c",)"
            R"("replyStyle":"r","useKnowledge":false,"model":""})")},
        {job,
         R"({"mailKind":null,"fingerprint":"f","idempotencyKey":"i","accountId":"",)"
         R"("messageId":"","title":"t","categoryIds":[]})",
         ok(R"({"automatic":false,"sourceRefs":[],"fingerprint":"f","idempotencyKey":"i",)"
            R"("accountId":"","messageId":"","title":"t","categoryIds":[],"analysis":null,)"
            R"("excludeFromKnowledge":false})")},
        {job,
         R"({"mailKind":{"idempotencyKey":"k"},"fingerprint":"f","idempotencyKey":"i",)"
         R"("accountId":"","messageId":"","title":"t","categoryIds":[],"analysis":{"b":1,"a":2}})",
         ok(R"({"mailKind":{"submitted":false,"idempotencyKey":"k","pendingPayload":null,)"
            R"("analysis":null,"error":null},"automatic":false,"sourceRefs":[],"fingerprint":"f",)"
            R"("idempotencyKey":"i","accountId":"","messageId":"","title":"t","categoryIds":[],)"
            R"("analysis":{"a":2,"b":1},"excludeFromKnowledge":false})")},
        {job, R"({"mailKind":5})", "invalid type: integer `5`, expected struct Classification"},
        {job, R"({"automatic":null})", "invalid type: null, expected a boolean"},
        {thread, R"({"from":"a","text":"b","sentAt":null})", ok(R"({"from":"a","text":"b"})")},
        {thread, R"({"from":"a","text":"b","sentAt":"x"})",
         ok(R"({"from":"a","text":"b","sentAt":"x"})")},
        // A free JSON value takes null as a value.
        {snapshot, R"({"version":1,"credentials":null,"calendar":[]})",
         ok(R"({"version":1,"credentials":null,"calendar":[]})")},
        {snapshot, R"({"version":1,"calendar":[]})", "missing field `credentials`"},
        {snapshot, R"({"version":256,"credentials":1,"calendar":1})",
         "invalid value: integer `256`, expected u8"},
        {snapshot, R"({"version":-1,"credentials":1,"calendar":1})",
         "invalid value: integer `-1`, expected u8"},
        {data, R"({"cloud":5})",
         ok(std::string(empty_data).replace(empty_data.find("\"cloud\":null"), 12, "\"cloud\":5"))},
        {data, R"({"cloud":"x"})",
         ok(std::string(empty_data)
                .replace(empty_data.find("\"cloud\":null"), 12, "\"cloud\":\"x\""))},
    };
    for (const auto& c : cases) check(c);
}

// Covers which keys are accepted and which member they reach. Text and value part ways on repeated
// keys: the text reader sees both and refuses, while in a value only the last one is left.
TEST(RecordCodec, KeysOrderCaseDuplicatesAndUnknown) {
    const auto data = reader<Data>("Data");
    const auto contact = reader<Contact>("Contact");
    const auto cursor = reader<Cursor>("Cursor");
    const auto job = reader<Job>("Job");
    // The shortest calendar accepted, with only the required members. The case with two calendars
    // keys expects it back with an empty username and password, which proves that the value path
    // used the second list and not the empty first one.
    const std::string source = R"({"id":"s","name":"S","url":"https://c.example/","kind":"ical"})";
    // Keys are matched exactly, so UID is unknown to Cursor, which skips it, and ID is unknown to
    // Contact, which refuses it. Duplicates are counted per object. A job and its mailKind may
    // each have an idempotencyKey, but two inside mailKind fail in text; in the value the second
    // has won, and the first missing job member, fingerprint, is reported instead.
    const std::vector<Case> cases = {
        {cursor, R"({"uid":5,"validity":7})", ok(R"({"validity":7,"uid":5})")},
        {cursor, R"({"validity":7,"uid":5})", ok(R"({"validity":7,"uid":5})")},
        // A key spelt in another case names no member.
        {cursor, R"({"validity":7,"uid":5,"UID":6})", ok(R"({"validity":7,"uid":5})")},
        {contact, R"({"id":"1","name":"N","email":"e","ID":"2"})",
         "unknown field `ID`, expected one of `id`, `name`, `email`, `phone`, `notes`"},
        {contact, R"({"id":"1","name":"N","email":"e","x":{"deep":[1,2,3]}})",
         "unknown field `x`, expected one of `id`, `name`, `email`, `phone`, `notes`"},
        {reader<One>("One"), R"({"a":true,"z":1})", "unknown field `z`, expected `a`"},
        {reader<Two>("Two"), R"({"a":true,"z":1})", "unknown field `z`, expected `a` or `b`"},
        {reader<Tokens>("Tokens"),
         R"({"clientId":"c","tenant":"t","accessToken":"a","refreshToken":"r","expiresAt":1,"scope":"s"})",
         "unknown field `scope`, expected one of `clientId`, `tenant`, `accessToken`, "
         "`refreshToken`, `expiresAt`"},
        // A token set with an unknown key makes the whole profile unreadable.
        {data,
         R"({"account":{"name":"A","email":"e","username":"u","password":"p","imapHost":"i","imapPort":1,)"
         R"("smtpHost":"s","smtpPort":2,"oauth":{"clientId":"c","tenant":"t","accessToken":"a",)"
         R"("refreshToken":"r","expiresAt":1,"scope":"s"}}})",
         "unknown field `scope`, expected one of `clientId`, `tenant`, `accessToken`, "
         "`refreshToken`, `expiresAt`"},
        {reader<Snapshot>("Snapshot"),
         R"({"version":1,"credentials":{},"calendar":[],"revision":2})",
         "unknown field `revision`, expected one of `version`, `credentials`, `calendar`"},
        // Repeated keys: refused in text; a value holds the last one only.
        {data, R"({"calendars":[],"calendars":[)" + source + "]}", "duplicate field `calendars`",
         ok(std::string(empty_data)
                .replace(
                    empty_data.find("\"calendars\":[]"), 14,
                    "\"calendars\":[" +
                        std::string(
                            R"({"id":"s","name":"S","url":"https://c.example/","kind":"ical","username":"","password":""})") +
                        "]"))},
        {data, R"({"ridge_note_jobs":[],"ridge_note_jobs":[]})",
         "duplicate field `ridge_note_jobs`", ok(empty_data)},
        // The same key in a job and in its classification is no repetition.
        {job, R"({"idempotencyKey":"i","mailKind":{"idempotencyKey":"k","idempotencyKey":"k2"}})",
         "duplicate field `idempotencyKey`", "missing field `fingerprint`"},
        {job,
         R"({"idempotencyKey":"i","mailKind":{"idempotencyKey":"k"},"fingerprint":"f",)"
         R"("accountId":"","messageId":"","title":"t","categoryIds":[]})",
         ok(R"({"mailKind":{"submitted":false,"idempotencyKey":"k","pendingPayload":null,)"
            R"("analysis":null,"error":null},"automatic":false,"sourceRefs":[],"fingerprint":"f",)"
            R"("idempotencyKey":"i","accountId":"","messageId":"","title":"t","categoryIds":[],)"
            R"("analysis":null,"excludeFromKnowledge":false})")},
        // Unknown keys are skipped, whatever their value; a map keeps a repeated key's last value.
        {data, R"({"future":{"a":[{"b":null},true,-1.5e3,"\u00e9"]},"search_key":"k"})",
         ok(std::string(empty_data)
                .replace(empty_data.find("\"search_key\":\"\""), 15, "\"search_key\":\"k\""))},
        {reader<std::map<std::string, Cursor>>("cursor map"),
         R"({"b":[1,2],"a":{"uid":3,"validity":4},"b":{"validity":5,"uid":6}})",
         ok(R"({"a":{"validity":4,"uid":3},"b":{"validity":5,"uid":6}})")},
        {reader<std::set<std::string>>("set"), R"(["a","a","b"])", ok(R"(["a","b"])")},
    };
    for (const auto& c : cases) check(c);
}

// A record can also be read from an array with its members in declared order. Only defaulted
// members may be missing, and a failing length is the index of the first absent member that has no
// default, which need not be the number of elements given.
TEST(RecordCodec, ArrayForm) {
    const auto data = reader<Data>("Data");
    const auto contact = reader<Contact>("Contact");
    const auto job = reader<Job>("Job");
    // Builds an array of the first n members of Data, each with its empty value. The list has 21
    // entries, one more than Data has members, so that a surplus element can be tested; n must not
    // go beyond that.
    auto elements = [](int n) {
        std::string s = "[";
        const char* parts[] = {"{}",    "[]",    "[]",   "\"\"", "\"\"", "[]", "[]",
                               "false", "false", "[]",   "null", "{}",   "{}", "null",
                               "{}",    "null",  "null", "[]",   "[]",   "[]", "[]"};
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(parts[i]);
        return s + "]";
    };
    // For Data the empty array reports length 13, because indexes 0 to 12 have defaults and
    // account at 13 has none. With 14 elements account is there, accounts at 14 is filled in, and
    // ai at 15 is the next to be missed, hence length 15. A surplus element is trailing text to
    // one reader and a wrong length to the other.
    const std::vector<Case> cases = {
        {data, "[]", "invalid length 13, expected struct Data with 20 elements"},
        {data, elements(13), "invalid length 13, expected struct Data with 20 elements"},
        {data, elements(14), "invalid length 15, expected struct Data with 20 elements"},
        {data, elements(15), "invalid length 15, expected struct Data with 20 elements"},
        {data, elements(16), ok(empty_data)},
        {data, elements(20), ok(empty_data)},
        {data, elements(21), "trailing characters",
         "invalid length 21, expected fewer elements in array"},
        {contact, R"(["1","N","e"])",
         ok(R"({"id":"1","name":"N","email":"e","phone":"","notes":""})")},
        {contact, R"(["1","N"])", "invalid length 2, expected struct Contact with 5 elements"},
        {reader<Source>("Source"), R"(["i","n","u","k"])",
         ok(R"({"id":"i","name":"n","url":"u","kind":"k","username":"","password":""})")},
        {reader<Source>("Source"), R"(["i","n","u"])",
         "invalid length 3, expected struct Source with 6 elements"},
        {reader<Tokens>("Tokens"), R"(["c","t","a","r"])",
         "invalid length 4, expected struct Tokens with 5 elements"},
        {reader<Task>("Task"), R"(["a@example.org","INBOX","5:17",""])",
         ok(R"({"email":"a@example.org","folder":"INBOX","id":"5:17","stable_id":""})")},
        {reader<Task>("Task"), R"(["a","INBOX","5:17"])",
         "invalid length 3, expected struct Task with 4 elements"},
        {reader<ThreadMessage>("ThreadMessage"), R"(["a","b"])",
         "invalid length 2, expected struct ThreadMessage with 3 elements"},
        {reader<ThreadMessage>("ThreadMessage"), R"(["a","b",null])",
         ok(R"({"from":"a","text":"b"})")},
        {reader<Classification>("Classification"), "[]",
         "invalid length 1, expected struct Classification with 5 elements"},
        {reader<Settings>("Config"), R"([false,false,true,true,"k",[],null,"r"])",
         ok(R"({"automaticSummaries":true,"apiKey":"k","categories":[],"fallbackCategoryId":null,)"
            R"("replyStyle":"r","useKnowledge":false,"model":""})")},
        {reader<Settings>("Config"), R"([false,false,true,true,"k",[],null])",
         "invalid length 7, expected struct Config with 10 elements"},
        {job, "[null,false,[]]", "invalid length 3, expected struct Job with 11 elements"},
        {job, R"([null,false,[],"f","i","a","m","t",[]])",
         "invalid length 9, expected struct Job with 11 elements"},
        {job, R"([null,false,[],"f","i","a","m","t",[],null])",
         ok(R"({"automatic":false,"sourceRefs":[],"fingerprint":"f","idempotencyKey":"i",)"
            R"("accountId":"a","messageId":"m","title":"t","categoryIds":[],"analysis":null,)"
            R"("excludeFromKnowledge":false})")},
        {reader<Cursor>("Cursor"), "[1,2,]", "trailing comma", no_value},
        {reader<Cursor>("Cursor"), "[1,2", "EOF while parsing a list", no_value},
        {reader<Cursor>("Cursor"), "[1 2]", "expected `,` or `]`", no_value},
        {reader<Cursor>("Cursor"), "[1,]", "trailing comma", no_value},
    };
    for (const auto& c : cases) check(c);
}

// Tells wrong kind from wrong size. A number of the right kind that does not fit is an invalid
// value, anything else is an invalid type, and the message quotes what was found.
TEST(RecordCodec, TypesAndFoundValues) {
    const auto numbers = reader<Numbers>("Numbers");
    const auto contact = reader<Contact>("Contact");
    const auto ai = reader<Ai>("AiConfig");
    // Starts with the comma after the protocol member and ends with the closing brace, so any JSON
    // can be put in front of it as the protocol. The required members are here to let a valid
    // protocol succeed.
    const std::string ai_rest = R"(,"apiKey":"k","model":"m","examples":[]})";
    auto ai_with = [&](const std::string& protocol) {
        return R"({"protocol":)" + protocol + ai_rest;
    };
    const std::string ai_chat =
        R"({"baseUrl":"https://ai.example.org/v1","protocol":"chat-completions","anonymous":false,)"
        R"("apiKey":"k","model":"m","examples":[]})";
    // The value is inserted as raw JSON without quotes, which allows numbers in any spelling, such
    // as 1e2 or -0.
    auto num = [](std::string member, std::string value) {
        return "{\"" + member + "\":" + value + "}";
    };
    const std::string zero =
        R"({"u8":0,"u16":0,"u32":0,"u64":0,"i32":0,"i64":0,"f32":0.0,"f64":0.0})";
    // Gives the expected record with one member changed. The quotes and colon in the search keep a
    // name from matching elsewhere, and the old value ends at the next comma, or at the brace for
    // f64. With "u16" and "65535" only the 0 after that key is replaced.
    auto with = [&](std::string member, std::string value) {
        std::string out = zero;
        auto at = out.find("\"" + member + "\":");
        auto end = out.find_first_of(",}", at);
        return out.replace(at, end - at, "\"" + member + "\":" + value);
    };
    // Spelling decides the kind: 1.0 and 1e2 are floating point and refused by integers even
    // though they are whole, while f64 takes the integer 1 and writes 1.0. One above the u64
    // maximum no longer fits an integer, so it is reported as floating point; one above the i64
    // maximum still fits unsigned and is an invalid value. The f32 case shows that 0.1 is written
    // without the extra digits of a double.
    const std::vector<Case> cases = {
        {numbers, num("u16", "65535"), ok(with("u16", "65535"))},
        {numbers, num("u16", "65536"), "invalid value: integer `65536`, expected u16"},
        {numbers, num("u16", "70000"), "invalid value: integer `70000`, expected u16"},
        {numbers, num("u16", "-1"), "invalid value: integer `-1`, expected u16"},
        {numbers, num("u16", "1.0"), "invalid type: floating point `1.0`, expected u16"},
        {numbers, num("u16", "993.5"), "invalid type: floating point `993.5`, expected u16"},
        {numbers, num("u32", "4294967295"), ok(with("u32", "4294967295"))},
        {numbers, num("u32", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {numbers, num("u32", "1e2"), "invalid type: floating point `100.0`, expected u32"},
        {numbers, num("u8", "256"), "invalid value: integer `256`, expected u8"},
        {numbers, num("u64", "18446744073709551615"), ok(with("u64", "18446744073709551615"))},
        {numbers, num("u64", "18446744073709551616"),
         "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {numbers, num("i32", "-2147483648"), ok(with("i32", "-2147483648"))},
        {numbers, num("i32", "2147483648"), "invalid value: integer `2147483648`, expected i32"},
        {numbers, num("i64", "9223372036854775807"), ok(with("i64", "9223372036854775807"))},
        {numbers, num("i64", "-9223372036854775808"), ok(with("i64", "-9223372036854775808"))},
        {numbers, num("i64", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {numbers, num("i64", "-1"), ok(with("i64", "-1"))},
        {numbers, num("i64", "-0"), ok(with("i64", "0"))},
        {numbers, num("f64", "1"), ok(with("f64", "1.0"))},
        {numbers, num("f64", "-2.5e-3"), ok(with("f64", "-0.0025"))},
        {numbers, num("f32", "0.1"), ok(with("f32", "0.1"))},
        {numbers, num("f64", "true"), "invalid type: boolean `true`, expected f64"},
        {numbers, num("f64", "1e400"), "number out of range", no_value},
        // The found-value wordings.
        {contact, R"({"id":null})", "invalid type: null, expected a string"},
        {contact, R"({"id":true})", "invalid type: boolean `true`, expected a string"},
        {contact, R"({"id":false})", "invalid type: boolean `false`, expected a string"},
        {contact, R"({"id":5})", "invalid type: integer `5`, expected a string"},
        {contact, R"({"id":-1})", "invalid type: integer `-1`, expected a string"},
        {contact, R"({"id":1.5})", "invalid type: floating point `1.5`, expected a string"},
        {contact, R"({"id":[]})", "invalid type: sequence, expected a string"},
        {contact, R"({"id":{}})", "invalid type: map, expected a string"},
        {reader<bool>("bool"), R"("say \"hi\" \\ bye")",
         R"(invalid type: string "say \"hi\" \\ bye", expected a boolean)"},
        {reader<Data>("Data"), "5", "invalid type: integer `5`, expected struct Data"},
        {reader<Data>("Data"), "null", "invalid type: null, expected struct Data"},
        {reader<Data>("Data"), R"("x")", R"(invalid type: string "x", expected struct Data)"},
        {reader<std::vector<Job>>("job list"), "[1]",
         "invalid type: integer `1`, expected struct Job"},
        // Enumerations.
        {ai, ai_with(R"("chat-completions")"), ok(ai_chat)},
        {ai, ai_with(R"({"chat-completions":null})"), ok(ai_chat)},
        {ai, ai_with(R"( { "chat-completions" : null } )"), ok(ai_chat)},
        {ai, ai_with(R"("other")"),
         "unknown variant `other`, expected `responses` or `chat-completions`"},
        {ai, ai_with(R"({"other":null})"),
         "unknown variant `other`, expected `responses` or `chat-completions`"},
        {ai, ai_with("5"), "expected value", "invalid type: integer `5`, expected string or map"},
        {ai, ai_with("[]"), "expected value", "invalid type: sequence, expected string or map"},
        {ai, ai_with("{}"), "expected value", "invalid value: map, expected map with a single key"},
        {ai, ai_with(R"({"responses":null,"chat-completions":null})"), "expected `}`",
         "invalid value: map, expected map with a single key"},
        {ai, ai_with(R"({"responses":1})"), "invalid type: integer `1`, expected unit"},
        {ai, ai_with(R"({5:null})"), "key must be a string", no_value},
    };
    for (const auto& c : cases) check(c);
}

// No case here can become a Json value, so only the text reader runs. The record types matter
// little: each error has to come up before missing members are reported, which is why a Contact
// with nothing but a broken id is enough.
TEST(RecordCodec, MalformedTextFailsWithPosition) {
    const auto cursor = reader<Cursor>("Cursor");
    const auto contact = reader<Contact>("Contact");
    const auto data = reader<Data>("Data");
    // Form feed and the no-break space are not JSON whitespace, so they fail before and after the
    // object. The byte cases are a cut-off sequence, an overlong form, an encoded surrogate and a
    // code point above U+10FFFF, all invalid in UTF-8. The last group proves that skipping an
    // unknown key still checks the grammar of its value.
    const std::vector<Case> cases = {
        {cursor, "", "EOF while parsing a value", no_value},
        {cursor, "   ", "EOF while parsing a value", no_value},
        {cursor, R"({"validity":1,"uid":2)", "EOF while parsing an object", no_value},
        {cursor, R"({"validity":1,"uid":2,})", "trailing comma", no_value},
        {cursor, R"({"validity":1 "uid":2})", "expected `,` or `}`", no_value},
        {cursor, R"({"validity" 1,"uid":2})", "expected `:`", no_value},
        {cursor, R"({validity:1})", "key must be a string", no_value},
        {cursor, R"({"validity":01,"uid":2})", "invalid number", no_value},
        {cursor, R"({"validity":1.,"uid":2})", "invalid number", no_value},
        {cursor, R"({"validity":.5,"uid":2})", "expected value", no_value},
        {cursor, R"({"validity":-,"uid":2})", "invalid number", no_value},
        {cursor, R"({"validity":1e,"uid":2})", "invalid number", no_value},
        {cursor, R"({"validity":+1,"uid":2})", "expected value", no_value},
        {cursor, R"({"validity":1,"uid":2} x)", "trailing characters", no_value},
        {cursor, "{\"validity\":1,\"uid\":2}\f", "trailing characters", no_value},
        {cursor, "\f{\"validity\":1,\"uid\":2}", "expected value", no_value},
        {cursor, "{\"validity\":1,\"uid\":2}\xC2\xA0", "trailing characters", no_value},
        {cursor, R"({"validity":1,"uid":2}{})", "trailing characters", no_value},
        {contact, R"({"id":tru})", "expected ident", no_value},
        {contact, R"({"id":nul})", "expected ident", no_value},
        {contact, R"({"id":"\x"})", "invalid escape", no_value},
        {contact, R"({"id":"\u12G4"})", "invalid escape", no_value},
        {contact, R"({"id":"\ud800"})", "lone leading surrogate in hex escape", no_value},
        {contact, R"({"id":"\udc00"})", "lone trailing surrogate in hex escape", no_value},
        {contact, "{\"id\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string", no_value},
        {contact, "{\"id\":\"\xC3\x28\"}", "invalid unicode code point", no_value},
        {contact, "{\"id\":\"\xC0\xAF\"}", "invalid unicode code point", no_value},
        {contact, "{\"id\":\"\xED\xA0\x80\"}", "invalid unicode code point", no_value},
        {contact, "{\"id\":\"\xF4\x90\x80\x80\"}", "invalid unicode code point", no_value},
        {contact, "{\"id\":\"abc", "EOF while parsing a string", no_value},
        // Malformed text inside a skipped value fails too.
        {data, R"({"unknown":[1,2,}})", "expected value", no_value},
        {data, R"({"unknown":{"a" 1}})", "expected `:`", no_value},
        {data, R"({"unknown":[1 2]})", "expected `,` or `]`", no_value},
        {data, R"({"unknown":"\q"})", "invalid escape", no_value},
        {data, R"({"unknown":[{}, {"a":1,}]})", "trailing comma", no_value},
    };
    for (const auto& c : cases) check(c);
}

TEST(RecordCodec, PositionsAreLineAndColumn) {
    // Lines and columns count from 1. The first calendars member with its comma fills columns 1 to
    // 16, so 17 is the opening quote of the repeated key: the error points at the key and not at
    // its value.
    EXPECT_EQ(from_text<Data>(R"({"calendars":[],"calendars":[]})"),
              "duplicate field `calendars` at line 1 column 17");
    EXPECT_EQ(from_text<Cursor>("{\n  \"uid\": 1,\n  \"uid\": 2\n}"),
              "duplicate field `uid` at line 3 column 3");
    EXPECT_EQ(from_text<Cursor>("{\n  \"uid\": x}"), "expected value at line 2 column 10");
    // That validity is missing is known only once the object has ended. The text has ten
    // characters, and column 11 is the place just after the closing brace.
    EXPECT_EQ(from_text<Cursor>("{\"uid\": 1}"), "missing field `validity` at line 1 column 11");
    // The value form has no position.
    EXPECT_EQ(from_value<Cursor>("{\"uid\": 1}"), "missing field `validity`");
}

// Reading nested values has a depth limit of 127 open objects and arrays, counted from the
// outermost record. Values that are skipped, and values that are only written, are not bound by
// it, and the test uses depths far beyond the limit for both.
TEST(RecordCodec, NestingLimitCountsTheRecordAndSparesSkippedValues) {
    auto cloud = [](int depth) { return R"({"cloud":)" + nested_arrays(depth) + "}"; };
    // The record's own object and 126 arrays: 127 open at once.
    auto deep = codec::read_json<Data>(cloud(126));
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(codec::write_json(*deep->cloud), nested_arrays(126));
    // One more array makes 128 open at once together with the record's object. This is the first
    // depth that is refused, so the two reads fix the limit from both sides.
    auto deeper = codec::read_json<Data>(cloud(127));
    ASSERT_FALSE(deeper);
    EXPECT_TRUE(has_position(deeper.error(), "recursion limit exceeded")) << deeper.error();
    // Records and lists count as well.
    std::string jobs = R"({"ridge_note_jobs":[{"mailKind":{"idempotencyKey":"k","analysis":)" +
                       nested_arrays(123) +
                       R"(},"fingerprint":"f","idempotencyKey":"i","accountId":"","messageId":"",)"
                       R"("title":"t","categoryIds":[]}]})";
    // Four levels are open before the arrays begin: the Data object, the job list, the job and its
    // mailKind. With 123 arrays that makes 127, which is still accepted.
    EXPECT_TRUE(codec::read_json<Data>(jobs));
    // Adds one level by widening the first double bracket on each side, which keeps the text
    // balanced. The job list itself is not hit, as its bracket is followed by a brace. The depth
    // is now 128, so the refusal comes from the limit and not from broken JSON.
    jobs.replace(jobs.find("[["), 2, "[[[");
    jobs.replace(jobs.find("]]"), 2, "]]]");
    EXPECT_FALSE(codec::read_json<Data>(jobs));

    // An unknown key's value is scanned to its end at any depth, without the limit and without
    // using the call stack.
    std::string skipped = R"({"unknown":)" + nested_arrays(200) + R"(,"search_key":"k"})";
    // The value has 200 levels, more than a read value may have. Finding search_key afterwards
    // shows that the skip ended exactly behind the value and that normal reading went on from
    // there.
    auto read = codec::read_json<Data>(skipped);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->search_key, "k");
    std::string huge = "{\"unknown\":";
    // Each turn opens an object and an array, so the value reaches 400000 levels. A reader that
    // called itself once per level would risk running out of stack here.
    for (int i = 0; i < 200000; ++i) huge += "{\"a\":[";
    huge += "1";
    for (int i = 0; i < 200000; ++i) huge += "]}";
    huge += "}";
    EXPECT_TRUE(codec::read_json<Data>(huge));
    // A value built elsewhere may be deeper still; it is written without recursion.
    Json value = Json::array();
    Json* inner = &value;
    // Puts an empty array into the innermost one and steps into it. Together with the outermost
    // this gives 100001 arrays, and two brackets for each are the 200002 characters expected
    // below.
    for (int i = 0; i < 100000; ++i) inner = &inner->emplace_back(Json::array());
    EXPECT_EQ(codec::dump(value).size(), 200002u);
}

TEST(RecordCodec, WrittenStringsEscapeOnlyWhatJsonNeeds) {
    Contact c{"\x01/\xC3\xA9", "\"\\\b\t\n\f\r\x1F", "a\x7F", "", ""};
    const std::string text = codec::write_json(c);
    EXPECT_EQ(text,
              "{\"id\":\"\\u0001/\xC3\xA9\",\"name\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u001f\","
              "\"email\":\"a\x7F\",\"phone\":\"\",\"notes\":\"\"}");
    auto back = codec::read_json<Contact>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, c.id);
    EXPECT_EQ(back->name, c.name);
    EXPECT_EQ(back->email, c.email);
    // Escapes of every kind read as their characters.
    auto escaped =
        codec::read_json<Contact>(R"({"id":"\u00e9\ud83d\ude00\/\b","name":"","email":""})");
    ASSERT_TRUE(escaped);
    // The two surrogate escapes are one character and become a single four-byte UTF-8 sequence.
    // The escaped slash is read as a plain slash, though the writer never produces that escape for
    // it.
    EXPECT_EQ(escaped->id, "\xC3\xA9\xF0\x9F\x98\x80/\b");

    // Bytes that are not UTF-8 are written as U+FFFD, so that the text stays readable.
    Contact broken{
        "a\xFF"
        "b\xC3",
        "", "", "", ""};
    // Both bad bytes are replaced one for one: 0xFF cannot occur in UTF-8, and 0xC3 starts a
    // two-byte sequence that the end of the string cuts off. Without the replacement the reader
    // would refuse the written text with an invalid code point.
    const std::string repaired = codec::write_json(broken);
    auto reread = codec::read_json<Contact>(repaired);
    ASSERT_TRUE(reread) << reread.error();
    // The literals are split before the b because it is a hex digit and would otherwise be taken
    // into the escape in front of it.
    EXPECT_EQ(reread->id,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

// Long plain runs are skipped eight bytes at a time: a byte that needs care must be seen at any
// offset and alignment, next to any other.
TEST(RecordCodec, EveryByteNeedingCareIsSeenAtEveryOffset) {
    // Pairs a raw sequence with its written form. Space and 0x7F are here for the opposite reason:
    // they lie next to the ranges that need care and must pass unchanged, as must the valid
    // two-byte and four-byte characters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"", "\\\""},         {"\\", "\\\\"},    {"\n", "\\n"},
        {"\x01", "\\u0001"},     {"\x1F", "\\u001f"},  {"\xC3\xA9", "\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"}, {"\x7F", "\x7F"},      {" ", " "},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
    // Lengths up to 24 cover three groups of eight plus the special sequence, and every position
    // within them. Special bytes thus fall at the start, the end and the middle of a group, and
    // also into the remainder that fills no group.
    for (const auto& [special, written] : cases)
        for (std::size_t length = 0; length <= 24; ++length)
            for (std::size_t at = 0; at <= length; ++at) {
                // Different letters on the two sides make a shifted or swapped copy visible, which
                // a single filler letter could hide.
                const std::string text =
                    std::string(at, 'a') + special + std::string(length - at, 'b');
                const std::string expected =
                    "\"" + std::string(at, 'a') + written + std::string(length - at, 'b') + "\"";
                // A bare string value is written, without a record around it, so the offset in the
                // string is not disturbed by other members.
                EXPECT_EQ(codec::write_json(Json(text)), expected) << length << " " << at;
            }
}

TEST(RecordCodec, MapsAndFreeValuesAreWrittenInByteOrder) {
    Data d;
    // The entries are given out of order on purpose. By byte value the order is B, a, b and then
    // the two-byte key, whose first byte 0xC3 is higher than any ASCII letter.
    d.incoming_cursors = {{"b", {1, 2}}, {"a", {3, 4}}, {"B", {5, 6}}, {"\xC3\xA9", {7, 8}}};
    d.ui_preferences = {{"theme", Json::parse(R"({"z":1,"a":[1.0,2,-3],"M":null})")}};
    const std::string text = codec::write_json(d);
    EXPECT_NE(
        text.find(R"("incoming_cursors":{"B":{"validity":5,"uid":6},"a":{"validity":3,"uid":4},)"
                  R"("b":{"validity":1,"uid":2},)"
                  "\"\xC3\xA9\""),
        std::string::npos)
        << text;
    // Sorting holds inside a free value too, with M before a before z, while the array keeps its
    // order. The number 1.0 keeps its fraction and does not turn into 1.
    EXPECT_NE(text.find(R"("ui_preferences":{"theme":{"M":null,"a":[1.0,2,-3],"z":1}})"),
              std::string::npos)
        << text;

    // Into a value: objects in byte order, numbers keep their kind.
    Json value = codec::write_value(d);
    // The kind of a number is part of the value. An unsigned member has to arrive as an unsigned
    // integer, not as a signed one or a float that merely prints alike.
    EXPECT_TRUE(value["incoming_cursors"]["a"]["uid"].is_number_unsigned());
    // uid comes before validity here, the other way round than in the text checked above. Text
    // follows the declared order of a record, a value follows byte order.
    EXPECT_EQ(codec::dump(value["incoming_cursors"]["a"]), R"({"uid":4,"validity":3})");
    // Fourteen characters are enough to show which key comes first. In the value it is account,
    // which sorts before accounts, whereas the written text begins with ui_preferences.
    EXPECT_EQ(codec::dump(value).substr(0, 14), R"({"account":nul)");
    Failure f{{"e", "INBOX", "1:2", ""}, "Fehler."};
    EXPECT_EQ(
        codec::dump(codec::write_value(f)),
        R"({"error":"Fehler.","task":{"email":"e","folder":"INBOX","id":"1:2","stable_id":""}})");
    // The same record as in the check before, but written directly: task now stands before error,
    // as the form declares it. Code that compares such texts has to compare results of the same
    // route.
    EXPECT_EQ(
        codec::write_json(f),
        R"({"task":{"email":"e","folder":"INBOX","id":"1:2","stable_id":""},"error":"Fehler."})");

    // Members left out of the text are left out of the value too.
    EXPECT_EQ(codec::dump(codec::write_value(ThreadMessage{"a", "b", std::nullopt})),
              R"({"from":"a","text":"b"})");
    EXPECT_EQ(codec::dump(codec::write_value(ThreadMessage{"a", "b", "x"})),
              R"({"from":"a","sentAt":"x","text":"b"})");
    Settings settings;
    // Moves classifyMail away from its default, so it is the only one of the three omittable
    // switches that appears. The other two are off and left out, and automaticSummaries is written
    // although it has its default.
    settings.classify_mail = false;
    EXPECT_EQ(codec::dump(codec::write_value(settings)),
              R"({"apiKey":"","automaticSummaries":true,"categories":[],"classifyMail":false,)"
              R"("fallbackCategoryId":null,"model":"","replyStyle":"","useKnowledge":false})");

    // A value read back from that text gives the same record.
    auto back = codec::read_value<Data>(Json::parse(codec::dump(value)));
    ASSERT_TRUE(back) << back.error();
    // Comparing with the first text, not with the value's dump, shows that the sorted key order is
    // lost again on reading: the record is written in declared order as before.
    EXPECT_EQ(codec::write_json(*back), text);
}

TEST(RecordCodec, WholeRecordRoundTripsThroughAllFourForms) {
    // This text must be exactly what the writer gives, because it is compared with each result.
    // All keys stand in declared order, free objects and sets are sorted, defaults are spelt out,
    // and members subject to omit_if, such as an empty mailKind, are absent. A new member in one
    // of the forms has to be added here as well.
    const std::string text =
        R"({"ui_preferences":{"a":{"x":[1,2.5,"s",null,true]},"b":-1},)"
        R"("address_book":[{"id":"c1","name":"N","email":"n@example.org","phone":"1","notes":"x"}],)"
        R"("calendars":[{"id":"s","name":"S","url":"https://c.example/","kind":"caldav","username":"u","password":"p"}],)"
        R"("search_key":"k","mail_cache_key":"m","embedding_pending":[{"email":"e","folder":"INBOX","id":"1:2","stable_id":"s"}],)"
        R"("embedding_failures":[{"task":{"email":"e","folder":"INBOX","id":"1:3","stable_id":""},"error":"Fehler."}],)"
        R"("ai_disabled":true,"managed_ai":true,"managed_ai_examples":["a","b"],"cloud":{"baseUrl":"https://x","localRevision":3},)"
        R"("customer_mail_cursors":{"d":{"validity":1,"uid":2}},"incoming_cursors":{"mailbox-1":{"validity":3,"uid":4}},)"
        R"("account":)" +
        account_written +
        R"(,"accounts":{"mailbox-1":{"name":"A","email":"a@example.org","username":"a","password":"p","imapHost":"imap.example.org","imapPort":993,"smtpHost":"smtp.example.org","smtpPort":587,"smtpUsername":"","smtpPassword":"","oauth":{"clientId":"c","tenant":"consumers","accessToken":"a","refreshToken":"r","expiresAt":-1}}},)"
        R"("ai":{"baseUrl":"https://ai.example.org/v1","protocol":"chat-completions","anonymous":true,"apiKey":"","model":"m","examples":["e"]},)"
        R"("ridge_note":{"classifyMail":false,"automaticSummaries":false,"apiKey":"k","categories":[{"id":"c","name":"C","description":"d"}],"fallbackCategoryId":"c","replyStyle":"r","useKnowledge":true,"model":"x"},)"
        R"("ridge_note_jobs":[{"automatic":true,"sourceRefs":["r"],"fingerprint":"f","idempotencyKey":"i","accountId":"a","messageId":"m","title":"t","categoryIds":["c"],"analysis":{"status":"done"},"excludeFromKnowledge":true}],)"
        R"("knowledge_exclusions":["x"],"auto_summary_suppressed":["y","z"]})";
    // The local name hides the function template from_text for the rest of this test, so the codec
    // is called directly.
    auto from_text = codec::read_json<Data>(text);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(codec::write_json(*from_text), text);

    // Through a value, taken over: strings leave the value.
    Json value = codec::write_value(*from_text);
    // A separate copy taken before the value is handed over. It serves as the untouched input for
    // the reading path below, after the original has lost its strings.
    const Json copy = value;
    auto moved = codec::read_value<Data>(std::move(value));
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(codec::write_json(*moved), text);
    // The key is still there but its text has gone into the record. A caller that hands a value
    // over must not read strings from it afterwards.
    EXPECT_EQ(value["search_key"], "");  // moved out

    // Through a value kept by the caller: it stays as it was.
    auto kept = codec::read_value<Data>(copy);
    ASSERT_TRUE(kept);
    EXPECT_EQ(codec::write_json(*kept), text);
    // The counterpart to the moved value: reading from a const value copies the strings, also
    // those deep inside, such as an account's password.
    EXPECT_EQ(copy["search_key"], "k");
    EXPECT_EQ(copy["accounts"]["mailbox-1"]["password"], "p");

    // Appending into a zeroing buffer gives the same bytes.
    platform::crypto::SecretBytes secret;
    // The buffer starts empty, so its content is the written record alone; with earlier content
    // the record would follow after it.
    codec::write_json(*from_text, secret);
    EXPECT_EQ(std::string(secret.begin(), secret.end()), text);
}

}  // namespace
}  // namespace quill::codec_test
