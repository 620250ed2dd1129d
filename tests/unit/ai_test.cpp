// The assistant's switch, its server settings and the parts of its request that need no server:
// the checks before any connection and the reading of both answer forms.
#include "assistant/ai.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "profile/app_store.hpp"
#include "support/net.hpp"

namespace quill::ai {
namespace {

using Json = nlohmann::json;
using platform::crypto::SecretString;

// Compares results with exact German sentences or compact JSON dumps, so a changed wording, member
// name or check order fails here. Case tables drive the address, stored-key, request-order and
// answer tests, while the settings checks change one configuration step by step. The sentences
// below are shared by several tests and tell which check stopped a call. The switch tests put a
// profile into a fresh app state and read it back through two functions. The request tests use a
// loopback port without a listener, so reaching the network has a recognisable result of its own.
const std::string access =
    "Bitte eine HTTPS-API-Basisadresse ohne Zugangsdaten, Parameter oder Fragment verwenden. "
    "HTTP ist nur für localhost oder private IP-Adressen erlaubt.";
const std::string path_sentence =
    "Bitte die API-Basisadresse angeben, zum Beispiel https://ki.example.com/v1, ohne "
    "/responses oder /chat/completions.";
// Used for a blank key in validation and for saving over stored settings that hold no key. A first
// save without a key has a different sentence, written out where it is tested.
const std::string missing_key =
    "API-Schlüssel fehlt. Für einen Server ohne Anmeldung bitte „Ohne API-Schlüssel“ auswählen.";
// One sentence covers both the model and the examples, so the tests below break just one of the
// two at a time to show which limit was hit.
const std::string model_or_examples =
    "Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden.";
const std::string switched_off = "KI-Funktionen sind ausgeschaltet.";
const std::string too_long = "Der Text ist für eine einzelne Anfrage zu lang.";
// In the request tests this is the mark of success: the call got through the checks and failed at
// connecting.
const std::string unreachable =
    "Der KI-Dienst ist nicht erreichbar. Bitte Serveradresse und Verbindung prüfen.";

TEST(AiSettings, BaseAddressRules) {
    struct Case {
        std::string url;
        std::string sentence;  // empty: passes
    } cases[] = {
        {"http://localhost:11434/v1", ""},
        {"http://LOCALHOST:11434/v1", ""},  // the parser lower-cases the name first
        {"http://127.0.0.1:8080/v1", ""},
        {"http://127.1/v1", ""},  // the short IPv4 form is still 127.0.0.1
        {"http://10.20.30.40/v1", ""},
        {"http://192.168.1.20/v1", ""},
        {"http://172.16.0.1/v1", ""},
        {"http://172.31.0.1/v1", ""},
        {"http://[fd00::1]/v1", ""},
        {"http://[fc00::1]/v1", ""},
        {"http://[::1]/v1", ""},
        {" https://api.example.com/v1 ", ""},
        {"https://api.example.com/v1/myresponses", ""},
        {"https://api.example.com/responses-v2", ""},
        {"http://169.254.1.1/v1", access},
        {"http://100.64.0.1/v1", access},
        {"http://172.32.0.1/v1", access},
        {"http://172.15.255.255/v1", access},
        {"http://11.0.0.1/v1", access},
        {"http://[fe80::1]/v1", access},
        {"http://[::2]/v1", access},
        {"http://[::ffff:127.0.0.1]/v1", access},
        {"http://example.com/v1", access},
        {"http://dev.localhost/v1", access},
        {"http://localhost./v1", access},
        {"ftp://example.com/v1", access},
        {"file:///v1", access},
        {"https://example.com/v1?x=1", access},
        {"https://example.com/v1?", access},
        {"https://example.com/v1#f", access},
        {"https://example.com/v1#", access},
        {"https://user@example.com/v1", access},
        {"https://:pw@example.com/v1", access},
        {"http://user@localhost/v1", access},
        {"https://example.com/v1/responses", path_sentence},
        {"https://example.com/v1/responses/", path_sentence},
        {"https://example.com/responses///", path_sentence},
        {"https://example.com/v1/chat/completions", path_sentence},
        {"https://example.com/v1/chat/completions/", path_sentence},
        {"kein url", "Bitte eine gültige KI-Serveradresse eingeben."},
        {"", "Bitte eine gültige KI-Serveradresse eingeben."},
        {"/v1", "Bitte eine gültige KI-Serveradresse eingeben."},
        {"https://x.de/" + std::string(1987, 'a'), ""},  // exactly 2,000 bytes
        {"https://x.de/" + std::string(1987, 'a') + " ", "Die KI-Serveradresse ist zu lang."},
        {std::string(2001, ' '), "Die KI-Serveradresse ist zu lang."},
    };
    for (const auto& c : cases) {
        auto r = validate_ai_base_url(c.url);
        // A pass is turned into the empty string, so one comparison covers both outcomes and a
        // wrong refusal prints its sentence.
        EXPECT_EQ(r.ok() ? std::string() : r.error(), c.sentence) << c.url;
    }
}

// The same object is carried from step to step, so each expectation depends on the fields left by
// the earlier ones. Keep the order, or reset the fields, when adding a case.
TEST(AiSettings, ConfigChecksAndStatus) {
    records::AiConfig c;
    c.api_key = SecretString("k");
    c.model = std::string(200, 'm');
    EXPECT_TRUE(validate_ai_config(c).ok());
    // The limit of 200 is inclusive: 200 characters passed above, 201 do not.
    c.model = std::string(201, 'm');
    EXPECT_EQ(validate_ai_config(c).error(), model_or_examples);
    c.model = "   ";
    EXPECT_EQ(validate_ai_config(c).error(), model_or_examples);
    c.model = "m";
    // Both example limits are met at once, 10 entries of 15,000 bytes. Together that is 150,000
    // bytes, so validation applies no smaller limit to the sum.
    c.examples.assign(10, std::string(15'000, 'e'));
    EXPECT_TRUE(validate_ai_config(c).ok());
    // An empty example still counts as the eleventh, so blank entries are not dropped before
    // counting.
    c.examples.push_back("");
    EXPECT_EQ(validate_ai_config(c).error(), model_or_examples);
    c.examples.assign(1, std::string(15'001, 'e'));
    EXPECT_EQ(validate_ai_config(c).error(), model_or_examples);
    c.examples.clear();
    // A control character inside the key is refused, while the plain space in the next case is
    // accepted.
    c.api_key = SecretString("a\tb");
    EXPECT_EQ(validate_ai_config(c).error(), "Ungültiger API-Schlüssel.");
    c.api_key = SecretString("a b");
    EXPECT_TRUE(validate_ai_config(c).ok());
    // The two bytes C2 85 are one control character in UTF-8. A check for ASCII control codes
    // alone would let it through.
    c.api_key = SecretString("a\xc2\x85z");  // U+0085
    EXPECT_EQ(validate_ai_config(c).error(), "Ungültiger API-Schlüssel.");
    c.api_key = SecretString(std::string(4097, 'k'));
    EXPECT_EQ(validate_ai_config(c).error(), "Ungültiger API-Schlüssel.");
    // A key of blanks counts as missing, not as malformed, and therefore gets the other sentence.
    c.api_key = SecretString(" ");
    EXPECT_EQ(validate_ai_config(c).error(), missing_key);
    // The key's own checks apply also without sign-in; an empty key passes there.
    c.anonymous = true;
    c.api_key = SecretString();
    EXPECT_TRUE(validate_ai_config(c).ok());
    c.api_key = SecretString("x\x7f");
    EXPECT_EQ(validate_ai_config(c).error(), "Ungültiger API-Schlüssel.");
    // The address comes first.
    c.base_url = "http://example.com/v1";
    c.model = "";
    // Three things are wrong at this point: the address, the empty model and the key still holding
    // 0x7F. The address sentence shows which is reported first.
    EXPECT_EQ(validate_ai_config(c).error(), access);

    // Start again from defaults, since the object now holds several invalid values.
    c = records::AiConfig{};
    c.model = "m";
    c.anonymous = true;
    c.api_key = SecretString("typed");
    auto saved = save_ai_config(c, std::nullopt);
    ASSERT_TRUE(saved.ok());
    // With anonymous set, a typed key is dropped on saving and does not end up in the stored
    // settings.
    EXPECT_TRUE(saved->api_key.empty());
    // Anonymous settings stored, now without anonymous and without a key: the missing-key sentence.
    c.anonymous = false;
    c.api_key = SecretString();
    EXPECT_EQ(save_ai_config(c, *saved).error(), missing_key);
    // Same input as the line before, but with nothing stored yet. Whether earlier settings exist
    // decides which sentence the user gets.
    EXPECT_EQ(save_ai_config(c, std::nullopt).error(),
              "Bitte einen API-Schlüssel eingeben oder „Ohne API-Schlüssel“ auswählen.");

    // The JSON library keeps object members sorted by name, so the whole dump can be compared as
    // text. Without stored settings the report still shows the default address, model and
    // protocol, with configured set to false.
    EXPECT_EQ(
        ai_status_report(std::nullopt).dump(),
        std::string(R"({"anonymous":false,"baseUrl":")") +
            std::string(records::default_ai_base_url) +
            R"(","configured":false,"examples":[],"model":"gpt-5-mini","protocol":"responses"})");
    records::AiConfig stored;
    stored.api_key = SecretString("geheim");
    stored.model = "m";
    stored.anonymous = true;
    stored.examples = {"b", "a"};
    stored.protocol = records::Protocol::chat_completions;
    // The key is set on purpose: the exact dump proves that the report contains neither the key
    // nor a member about it. The examples keep their stored order, b before a.
    EXPECT_EQ(ai_status_report(stored).dump(),
              std::string(R"({"anonymous":true,"baseUrl":")") +
                  std::string(records::default_ai_base_url) +
                  R"(","configured":true,"examples":["b","a"],"model":"m",)"
                  R"("protocol":"chat-completions"})");
}

// Saving with a blank key takes over the stored one if both addresses are equal after normalising.
// Otherwise the key of one server could be sent to another.
TEST(AiSettings, AStoredKeyFollowsOnlyTheSameNormalisedAddress) {
    records::AiConfig stored;
    stored.base_url = "https://10.0.0.5/v1";
    stored.api_key = SecretString("sk-alt");
    stored.model = "m";
    const std::string other_server =
        "Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben oder „Ohne "
        "API-Schlüssel“ auswählen. Der bisherige Schlüssel wird nicht an einen anderen Server "
        "übertragen.";
    // Surrounding blanks, the default port 443, trailing slashes and the case of the scheme do not
    // matter. Another port, path, path case or scheme does. The http address is private and would
    // pass the address rules, so its refusal comes from the comparison.
    struct Case {
        std::string base_url;
        std::string sentence;  // empty: the stored key is taken over
    } cases[] = {
        {" https://10.0.0.5:443/v1/// ", ""},       {"HTTPS://10.0.0.5/v1/", ""},
        {"https://10.0.0.5:8443/v1", other_server}, {"https://10.0.0.5/v2", other_server},
        {"https://10.0.0.5/V1", other_server},      {"http://10.0.0.5/v1", other_server},
    };
    for (const auto& c : cases) {
        records::AiConfig next;
        next.base_url = c.base_url;
        next.model = " anderes ";
        // Blanks count as no key entered, which is what starts the comparison with the stored
        // address.
        next.api_key = SecretString("   ");
        next.protocol = records::Protocol::chat_completions;
        auto saved = save_ai_config(next, stored);
        if (!c.sentence.empty()) {
            EXPECT_EQ(saved.ok() ? std::string() : saved.error(), c.sentence) << c.base_url;
            continue;
        }
        ASSERT_TRUE(saved.ok()) << c.base_url << ": " << saved.error();
        // The normalised address is stored, not the typed one, and the model is trimmed as well.
        // The protocol comes from the new settings; the key alone is taken from the old ones.
        EXPECT_EQ(saved->base_url, "https://10.0.0.5/v1");
        EXPECT_EQ(saved->api_key.view(), "sk-alt");
        EXPECT_EQ(saved->model, "anderes");
        EXPECT_EQ(saved->protocol, records::Protocol::chat_completions);
    }
    // A stored address that no longer passes is refused with its own sentence.
    stored.base_url = "http://example.com/v1";
    records::AiConfig next;
    next.base_url = "https://10.0.0.5/v1";
    next.model = "m";
    EXPECT_EQ(save_ai_config(next, stored).error(), access);
}

// ---- The switch -------------------------------------------------------------------------------

class AiSwitch : public ::testing::Test {
  protected:
    // Replaces the store's content with a new immutable snapshot while holding the lock. The first
    // dereference reaches the guard, the second the shared pointer it protects. The lock is
    // released when the guard goes out of scope, so the readers can take it afterwards.
    void unlocked(records::Data d) {
        auto g = state_.store->lock();
        **g = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(d), SecretString("Passwort1")});
    }
    // Marks the lock as failed through the guard. Later attempts to take it report an error, which
    // is the state the last switch test needs.
    void poison() {
        auto g = state_.store->lock();
        g->fail();
    }

    app::AppState state_ = app::create_app_state("/nicht-benutzt");
};

// No profile is put in, so the state is as created. Reading still succeeds, with three members
// instead of five, whereas requiring the assistant is an error.
TEST_F(AiSwitch, ALockedStoreReadsAsSwitchedOff) {
    auto prefs = read_ai_preferences(*state_.store);
    ASSERT_TRUE(prefs.ok());
    EXPECT_EQ(prefs->dump(), R"({"enabled":false,"openai":false,"ridgeNote":false})");
    EXPECT_EQ(require_ai_enabled(state_).error(), switched_off);
}

TEST_F(AiSwitch, AnUnlockedProfileGivesAllFiveMembers) {
    // A default profile has the assistant switched on: the stored flag is ai_disabled, and the
    // report gives its opposite.
    unlocked({});
    EXPECT_EQ(read_ai_preferences(*state_.store)->dump(),
              R"({"enabled":true,"managed":false,"managedExamples":[],"openai":false,)"
              R"("ridgeNote":false})");
    EXPECT_TRUE(require_ai_enabled(state_).ok());

    records::Data d;
    // The switch is independent of what is configured. openai and ridgeNote are true because their
    // settings exist, even as defaults, while enabled is false and the requirement fails.
    d.ai_disabled = true;
    d.ai = records::AiConfig{};
    d.managed_ai = true;
    d.managed_ai_examples = {"drei", "eins", "zwei"};
    d.ridge_note = ridgenote::Config{};
    unlocked(d);
    EXPECT_EQ(read_ai_preferences(*state_.store)->dump(),
              R"({"enabled":false,"managed":true,"managedExamples":["drei","eins","zwei"],)"
              R"("openai":true,"ridgeNote":true})");
    EXPECT_EQ(require_ai_enabled(state_).error(), switched_off);
}

// A failed lock must not look like a locked profile: both functions return the storage error, not
// the values or sentence for switched off.
TEST_F(AiSwitch, AnUnusableStoreLockFailsBoth) {
    poison();
    EXPECT_EQ(read_ai_preferences(*state_.store).error(), "App-Speicher ist gesperrt.");
    EXPECT_EQ(require_ai_enabled(state_).error(), "App-Speicher ist gesperrt.");
}

// ---- The request before any connection ----------------------------------------------------------

// Settings for a loopback port nothing listens on: a request that passes every check ends with
// the unreachable sentence, so each case shows where it stopped.
records::AiConfig closed_port_settings() {
    records::AiConfig c;
    // The helper asks for a currently free port, so no fixed number can collide with a service on
    // the machine. The loopback address is needed for plain HTTP to pass the address rules.
    c.base_url = "http://127.0.0.1:" + std::to_string(test::free_port().value()) + "/v1";
    c.api_key = SecretString("sk-test");
    c.model = "m";
    return c;
}

// The order is settings, then mode, then lengths. Cases with two faults prove it: Summary with an
// overlong draft reports the mode, and the bad settings hide the same unknown mode. Modes are
// compared exactly, so a capital letter or trailing space makes them unknown.
TEST(AiRequest, ChecksRunInOrderBeforeAnyConnection) {
    const auto ok = closed_port_settings();
    auto bad = ok;
    bad.model = "";
    const Json mail = {{"subject", "Hallo"}, {"body", "Text"}, {"from", {{"email", "a@b.de"}}}};
    // The configuration is held by pointer, so ok and bad must outlive the table. The message
    // limit is 100,000 bytes inclusive: 99,989 + 11 fits and 99,990 + 11 does not. A bare string
    // adds just its two quotes, so 99,998 + 2 fits.
    struct Case {
        const records::AiConfig* config;
        std::string mode;
        Json message;
        std::string draft;
        std::string instruction;
        std::string sentence;
    } cases[] = {
        // Invalid settings come before the mode is looked at.
        {&bad, "Summary", mail, "", "", model_or_examples},
        {&ok, "Summary", mail, "", "", "Unbekannte KI-Aktion."},
        {&ok, "", mail, "", "", "Unbekannte KI-Aktion."},
        {&ok, "summary ", mail, "", "", "Unbekannte KI-Aktion."},
        {&ok, "Summary", mail, std::string(50'001, 'd'), "", "Unbekannte KI-Aktion."},
        {&ok, "reply", mail, std::string(50'000, 'd'), std::string(5'000, 'i'), unreachable},
        {&ok, "reply", mail, std::string(50'001, 'd'), "", too_long},
        {&ok, "revise", mail, "", std::string(5'001, 'i'), too_long},
        // The message as compact JSON: {"body":"…"} is 11 bytes around the text.
        {&ok, "summary", Json{{"body", std::string(99'989, 'b')}}, "", "", unreachable},
        {&ok, "summary", Json{{"body", std::string(99'990, 'b')}}, "", "", too_long},
        {&ok, "summary", Json(std::string(99'998, 'b')), "", "", unreachable},
        {&ok, "summary", Json(std::string(99'999, 'b')), "", "", too_long},
        {&ok, "summary", nullptr, "", "", unreachable},
    };
    for (const auto& c : cases) {
        auto r = run_ai_request(*c.config, c.mode, c.message, c.draft, c.instruction);
        EXPECT_EQ(r.ok() ? std::string("ok") : r.error(), c.sentence)
            << c.mode << " " << c.draft.size() << " " << c.instruction.size();
    }
}

TEST(AiRequest, AMessageNestedDeeplyIsMeasuredWithoutRecursion) {
    const auto ok = closed_port_settings();
    // Parsing and dropping such a value is iterative in the JSON library; copying or writing it
    // with the library would not be.
    const std::size_t depth = 200'000;
    // 200,000 opening and as many closing brackets make 400,000 bytes, well over the message
    // limit. The call must return the length sentence without exhausting the stack.
    Json deep = Json::parse(std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_EQ(run_ai_request(ok, "summary", deep, "", "").error(), too_long);
    const std::size_t fits = 20'000;
    // The temporary is moved into the object, which avoids the recursive copy. The compact form
    // has 40,000 brackets and 9 bytes around them, so it fits; the unreachable sentence shows that
    // a body that is not a string also gets through the later steps.
    Json nested_body = Json::object();
    nested_body["body"] = Json::parse(std::string(fits, '[') + std::string(fits, ']'));
    EXPECT_EQ(run_ai_request(ok, "reply", nested_body, "", "").error(), unreachable);
}

// ---- Reading the answers ------------------------------------------------------------------------

TEST(AiAnswers, ChatCompletion) {
    const std::string incomplete =
        "Der KI-Server hat keinen vollständigen Text geliefert. Bitte Modell und Ausgabelimit "
        "prüfen.";
    const std::string tools = "Werkzeugaufrufe werden vom Schreibassistenten nicht ausgeführt.";
    const std::string no_content = "Der KI-Server hat keinen Antworttext geliefert.";
    // Blank includes Unicode spaces such as U+3000 and U+00A0. The test for blankness does not
    // alter the text: an answer with visible content keeps its outer spaces and line breaks.
    const std::string empty = "Es wurde kein Antworttext erstellt.";
    struct Case {
        std::string answer;
        std::string result;  // the text, or the sentence
    } cases[] = {
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"Hallo"}}]})", "Hallo"},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"Hallo",)"
         R"("tool_calls":[],"function_call":null}}]})",
         "Hallo"},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"\n\n Hallo \n"}}]})",
         "\n\n Hallo \n"},
        // Only the first choice counts.
        {R"({"choices":[{"finish_reason":"length","message":{"content":"a"}},)"
         R"({"finish_reason":"stop","message":{"content":"b"}}]})",
         incomplete},
        {R"({"choices":[{"finish_reason":"length","message":{"content":"Hal"}}]})", incomplete},
        // The finish reason is tested before the tool calls.
        {R"({"choices":[{"finish_reason":"tool_calls","message":{"content":null,)"
         R"("tool_calls":[{"id":"1"}]}}]})",
         incomplete},
        {R"({"choices":[{"message":{"content":"Hallo"}}]})", incomplete},
        {R"({"choices":[{"finish_reason":null,"message":{"content":"Hallo"}}]})", incomplete},
        {R"({"choices":[]})", incomplete},
        {R"({"choices":{"finish_reason":"stop"}})", incomplete},
        {R"({})", incomplete},
        {R"([1,2])", incomplete},
        {R"("stop")", incomplete},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"x",)"
         R"("tool_calls":[{"id":"1"}]}}]})",
         tools},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"x",)"
         R"("function_call":{"name":"f"}}}]})",
         tools},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"x",)"
         R"("function_call":false}}]})",
         tools},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":null}}]})", no_content},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":["Hallo"]}}]})", no_content},
        {R"({"choices":[{"finish_reason":"stop","message":"Hallo"}]})", no_content},
        {R"({"choices":[{"finish_reason":"stop"}]})", no_content},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"   "}}]})", empty},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":"\u3000\u00a0\n"}}]})", empty},
        {R"({"choices":[{"finish_reason":"stop","message":{"content":""}}]})", empty},
    };
    for (const auto& c : cases) {
        auto r = parse_chat_completion(Json::parse(c.answer));
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.result) << c.answer;
    }
}

// Text parts from all output items are joined with one line break, in order. Items or parts of
// another shape or type are skipped without an error, so one odd entry does not lose the rest.
TEST(AiAnswers, ResponsesOutput) {
    const std::string empty = "Es wurde kein Antworttext erstellt.";
    // An empty part still takes its place: " A ", "" and "C\n" join with two breaks between A and
    // C. Two empty parts give a single line break, which is blank and so yields the empty-answer
    // sentence. A top-level output_text member is ignored.
    struct Case {
        std::string answer;
        std::string result;
    } cases[] = {
        {R"({"output":[{"type":"reasoning"},)"
         R"({"content":[{"type":"output_text","text":"A"},{"type":"refusal","text":"nein"}]},)"
         R"({"content":[{"type":"output_text","text":"B"}]}]})",
         "A\nB"},
        {R"({"output":[{"content":[{"type":"output_text","text":" A "},)"
         R"({"type":"output_text","text":""},{"type":"output_text","text":"C\n"}]}]})",
         " A \n\nC\n"},
        {R"({"output":[{"content":[{"type":"output_text","text":5},)"
         R"({"type":"output_text"},{"text":"ohne Typ"},"frei",)"
         R"({"type":"output_text","text":"D"}]},{"content":"E"},7,null]})",
         "D"},
        {R"({"output":[{"content":[{"type":"output_text","text":"  "}]}]})", empty},
        {R"({"output":[{"content":[{"type":"output_text","text":""}]},)"
         R"({"content":[{"type":"output_text","text":""}]}]})",
         empty},
        {R"({"output":{"content":[]}})", empty},
        {R"({"output_text":"nicht gelesen"})", empty},
        {R"([])", empty},
    };
    for (const auto& c : cases) {
        auto r = parse_responses_output(Json::parse(c.answer));
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.result) << c.answer;
    }
}

}  // namespace
}  // namespace quill::ai
