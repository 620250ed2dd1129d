// The assistant's commands and the router's ai_* operations through the dispatcher entry, on a
// real encrypted profile in the test's data folder. The request to a server is tested in
// tests/integration/ai_request_test.cpp.
#include "app/ai_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/command_harness.hpp"

namespace quill::ai_commands {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using platform::crypto::SecretString;

// The answer of operations that need an open profile. The ai_configure command has its own wording
// for a locked store, while the router's operation of that name uses this one.
const std::string locked_store = "Bitte anmelden oder den App-Speicher entsperren.";
const std::string own_reply = "Bitte eine kurze eigene Antwort auswählen.";

// If the call succeeds against expectation, the value it gave is printed. The sentence is compared
// in full, since it is what the user reads.
void expect_rejected(const Answer& a, std::string_view sentence) {
    EXPECT_EQ(a.kind, Answer::Kind::rejection) << a.value.dump();
    EXPECT_EQ(a.text, sentence);
}

void expect_null(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_TRUE(a.value.is_null()) << a.value.dump();
}

// The key and the model have blanks around them on purpose of later checks: they are saved as
// "sk-geheim" and "modell", which shows the trimming.
Json config_json() {
    return {{"baseUrl", "https://ki.beispiel.de/v1"},
            {"protocol", "chat-completions"},
            {"anonymous", false},
            {"apiKey", " sk-geheim "},
            {"model", " modell "},
            {"examples", Json::array({"Gruß"})}};
}

// Uses the server of config_json() with another key, so a test can tell a kept key, "sk-alt", from
// a newly entered one, "sk-geheim".
records::AiConfig stored_settings() {
    records::AiConfig c;
    c.base_url = "https://ki.beispiel.de/v1";
    c.api_key = SecretString("sk-alt");
    c.model = "m";
    return c;
}

// Every test starts without a profile; unlocked() writes one and opens it, and may be called again
// to replace it. h_.call sends a command by name and h_.app an operation of the router. data()
// shows the open profile and file() the saved one.
class AiCommandsTest : public ::testing::Test {
  protected:
    void unlocked(records::Data d = {}) {
        ASSERT_TRUE(h_.write_profile(d).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }
    const records::Data& data() {
        // Keeps a share in the store's current content, so the returned reference stays valid
        // until the next call of data(). A reference from an earlier call must not be used after
        // that, as the content may have been replaced.
        held_ = h_.held();
        EXPECT_TRUE(held_);
        // Gives the reference something to refer to when no store is open; the failure itself has
        // been recorded above.
        static const records::Data none;
        return held_ ? held_->data : none;
    }
    // Reads with the harness's own password. A profile created by ai_configure has the password
    // given there and needs read_profile with that one.
    records::Data file() { return std::move(h_.read_profile()).value(); }

    // The password counts only when the call creates a profile. With an open profile it is
    // ignored, with a locked one the call is refused.
    Answer configure(Json config, std::string password = "neues-passwort") {
        return h_.call("ai_configure", Json{{"config", std::move(config)},
                                            {"masterPassword", std::move(password)}});
    }

    test::CommandHarness h_;
    std::shared_ptr<const app_store::UnlockedStore> held_;
};

// ---- ai_configure -----------------------------------------------------------------------------

TEST_F(AiCommandsTest, ConfigureCreatesTheProfileWhenThereIsNone) {
    // Leaves out the address, the protocol and the anonymous switch, which then take their
    // defaults. The key, in contrast, has to be present.
    Json minimal = {{"apiKey", "sk-1"}, {"model", "gpt-x"}, {"examples", Json::array()}};
    expect_null(configure(minimal, "lang-genug"));
    ASSERT_TRUE(fs::exists(h_.credentials()));
    // Unlocked with the given password, holding nothing but the settings with their defaults.
    ASSERT_TRUE(h_.held());
    EXPECT_EQ(h_.held()->password.view(), "lang-genug");
    auto saved = std::move(h_.read_profile("lang-genug")).value();
    ASSERT_TRUE(saved.ai);
    EXPECT_EQ(saved.ai->base_url, records::default_ai_base_url);
    EXPECT_EQ(saved.ai->protocol, records::Protocol::responses);
    EXPECT_FALSE(saved.ai->anonymous);
    EXPECT_TRUE(saved.accounts.empty());
    Answer status = h_.call("ai_status", "{}");
    ASSERT_EQ(status.kind, Answer::Kind::value);
    EXPECT_EQ(status.value["configured"], true);
    EXPECT_EQ(status.value["model"], "gpt-x");
    // A second call takes the open profile and ignores its own password.
    expect_null(configure(config_json(), "anderes-passwort"));
    EXPECT_EQ(h_.held()->password.view(), "lang-genug");
    // Reading with the first password proves that the second call did not encrypt the file with
    // its own.
    EXPECT_EQ(std::move(h_.read_profile("lang-genug")).value().ai->model, "modell");
}

TEST_F(AiCommandsTest, ConfigureChecksModelAndExamplesBeforeTheStore) {
    // Without an unlock each accepted configuration ends at the locked store, which makes visible
    // whether a check runs before or after it.
    ASSERT_TRUE(h_.write_profile({}).ok());  // a profile exists, but the store is locked
    const std::string unlock_first = "Bitte entsperre zuerst dein Postfach in den Einstellungen.";
    auto with = [](std::string key, Json value) {
        Json c = config_json();
        c[key] = std::move(value);
        return c;
    };
    // Sits on both limits at once: ten examples, the first with 15,000 bytes. An eleventh example,
    // or a single one of 15,001 bytes, is refused.
    Json ten = Json::array();
    for (int i = 0; i < 10; ++i) ten.push_back(std::string(i == 0 ? 15'000 : 1, 'e'));
    Json eleven = ten;
    eleven.push_back("elf");
    // The early model check looks for a blank name, and an ideographic space counts as blank. A
    // name of 201 letters gets past it and meets the locked store, so its length is not judged
    // this early.
    struct Case {
        Json config;
        std::string sentence;
    } cases[] = {
        {with("model", "   "), "Bitte gib ein Modell an."},
        {with("model", "\u3000"), "Bitte gib ein Modell an."},
        {with("examples", eleven), "Bitte höchstens 10 kurze Schreibbeispiele verwenden."},
        {with("examples", Json::array({std::string(15'001, 'e')})),
         "Bitte höchstens 10 kurze Schreibbeispiele verwenden."},
        // These pass the first checks and meet the locked store.
        {with("examples", ten), unlock_first},
        {with("model", std::string(201, 'm')), unlock_first},
        {config_json(), unlock_first},
    };
    for (const auto& c : cases) expect_rejected(configure(c.config), c.sentence);
    // Only the backup: the same.
    fs::rename(h_.credentials(), h_.backup());
    expect_rejected(configure(config_json()), unlock_first);
    // A backup alone counts as an existing profile. Creating a new one beside it with the given
    // password would leave the user with two profiles under different passwords.
    EXPECT_FALSE(fs::exists(h_.credentials()));
    EXPECT_FALSE(h_.held());
}

TEST_F(AiCommandsTest, ConfigureReadsItsRecordStrictly) {
    // The record may also come as an array with its fields in the order address, protocol,
    // anonymous, key, model, examples. The empty key is accepted here because anonymous is true.
    Json array_form =
        Json::array({"https://ki.beispiel.de/v1", "responses", true, "", "m", Json::array()});
    // Rows marked true fail while the arguments are read and so never reach the store; the others
    // are carried out and saved.
    struct Case {
        Json config;
        bool argument_error;
    } cases[] = {
        {[] {
             Json c = config_json();
             // Protocol names are matched with case, so the capital letter is enough to refuse it.
             c["protocol"] = "Responses";
             return c;
         }(),
         true},
        {[] {
             Json c = config_json();
             // Null is not the same as absent: without the member the default address would apply.
             c["baseUrl"] = nullptr;
             return c;
         }(),
         true},
        {[] {
             Json c = config_json();
             // A string is not converted to a switch.
             c["anonymous"] = "true";
             return c;
         }(),
         true},
        {[] {
             Json c = config_json();
             // The key may be blank but not missing; it has no default.
             c.erase("apiKey");
             return c;
         }(),
         true},
        {Json::array({"https://ki.beispiel.de/v1", "responses", true, "", "m"}), true},
        {"text", true},
        {[] {
             Json c = config_json();
             // Unknown members are ignored here, whereas the address book refuses a contact that
             // has one.
             c["unbekannt"] = 1;
             return c;
         }(),
         false},
        {array_form, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.dump());
        // The rows share one harness. The first accepted one creates the profile with this
        // password, and the one after it changes the open profile.
        Answer a = configure(c.config, "lang-genug");
        EXPECT_EQ(a.kind, c.argument_error ? Answer::Kind::argument_error : Answer::Kind::value)
            << a.text;
    }
    ASSERT_TRUE(h_.held());
    EXPECT_TRUE(h_.held()->data.ai->anonymous);  // the array form came last
}

TEST_F(AiCommandsTest, ConfigureOnAnOpenProfile) {
    records::Data d;
    d.ai = stored_settings();
    d.managed_ai_examples = {"bleibt"};
    unlocked(d);
    // An empty or wrong password is ignored; a blank key keeps the stored key of the same server.
    Json c = config_json();
    c["apiKey"] = "   ";
    // The same server in another spelling: the capitals in the host, the standard https port and
    // the final slash are dropped before comparing and saving. Without that the blank key would be
    // taken for a change of server and refused.
    c["baseUrl"] = "https://KI.beispiel.de:443/v1/";
    expect_null(configure(c, ""));
    auto saved = file();
    EXPECT_EQ(saved.ai->api_key.view(), "sk-alt");
    EXPECT_EQ(saved.ai->base_url, "https://ki.beispiel.de/v1");
    EXPECT_EQ(saved.ai->model, "modell");
    // These examples belong to the managed assistant, and configuring one's own server must leave
    // them alone.
    EXPECT_EQ(saved.managed_ai_examples, std::vector<std::string>{"bleibt"});
    EXPECT_EQ(data().ai->api_key.view(), "sk-alt");

    // Another server without a key: refused, nothing saved.
    c["baseUrl"] = "https://anderer.beispiel.de/v1";
    expect_rejected(configure(c),
                    "Beim Wechsel des KI-Servers bitte dessen API-Schlüssel neu eingeben oder "
                    "„Ohne API-Schlüssel“ auswählen. Der bisherige Schlüssel wird nicht an einen "
                    "anderen Server übertragen.");
    // The file and the held profile are both checked, so a refused change can hide in neither.
    EXPECT_EQ(file().ai->base_url, "https://ki.beispiel.de/v1");
    EXPECT_EQ(data().ai->base_url, "https://ki.beispiel.de/v1");
    // The address has to stop before the endpoint; one that already ends in it is refused rather
    // than shortened.
    c["baseUrl"] = "https://ki.beispiel.de/v1/responses";
    expect_rejected(configure(c),
                    "Bitte die API-Basisadresse angeben, zum Beispiel https://ki.example.com/v1, "
                    "ohne /responses oder /chat/completions.");
}

TEST_F(AiCommandsTest, ConfigureWithAShortPasswordWritesNothing) {
    // Seven characters, one below the minimum. Nothing may be created, or a profile would exist
    // under a password that was refused.
    expect_rejected(configure(config_json(), "sieben7"),
                    "Das App-Passwort braucht mindestens 8 Zeichen.");
    EXPECT_FALSE(fs::exists(h_.credentials()));
    EXPECT_FALSE(h_.held());
    h_.poison_store();
    expect_rejected(configure(config_json()), "App-Speicher ist gesperrt.");
}

TEST_F(AiCommandsTest, TheRoutersConfigureNeedsAnOpenProfile) {
    // Unlike the command, the router's operation does not create a profile when there is none.
    expect_rejected(h_.app("ai_configure", {{"config", config_json()}}), locked_store);
    unlocked();
    // The router reports a wrong or missing field as a rejection that names it; the command
    // reports bad arguments as an argument error.
    expect_rejected(h_.app("ai_configure", {{"config", "kaputt"}}), "Ungültiges Feld: config");
    expect_rejected(h_.app("ai_configure", Json::object()), "Ungültiges Feld: config");
    // No early model check here: the settings' own sentence.
    Json blank_model = config_json();
    blank_model["model"] = " ";
    expect_rejected(h_.app("ai_configure", {{"config", blank_model}}),
                    "Bitte ein Modell und höchstens 10 kurze Schreibbeispiele verwenden.");
    expect_null(h_.app("ai_configure", {{"config", config_json()}}));
    EXPECT_EQ(file().ai->api_key.view(), "sk-geheim");
}

// ---- Switches, preferences and status ---------------------------------------------------------

TEST_F(AiCommandsTest, TheSwitchIsSavedAndRead) {
    Answer prefs = h_.call("ai_preferences", "{}");
    ASSERT_EQ(prefs.kind, Answer::Kind::value);
    // Without an open profile there are three members, all false. The managed switch and its
    // examples appear only once a profile is open.
    EXPECT_EQ(prefs.value.dump(), R"({"enabled":false,"openai":false,"ridgeNote":false})");
    // Even switching off needs an open profile, and the refusal must not leave a file behind.
    expect_rejected(h_.call("ai_set_enabled", R"({"enabled":false})"), locked_store);
    EXPECT_FALSE(fs::exists(h_.credentials()));
    EXPECT_EQ(h_.call("ai_set_enabled", R"({"enabled":"true"})").kind,
              Answer::Kind::argument_error);

    records::Data d;
    d.ai = stored_settings();
    unlocked(d);
    // The first write makes no backup, so one that appears later proves a second save.
    ASSERT_FALSE(fs::exists(h_.backup()));
    // Saved also when nothing changes: the previous file becomes the backup.
    expect_null(h_.call("ai_set_enabled", R"({"enabled":true})"));
    EXPECT_TRUE(fs::exists(h_.backup()));
    expect_null(h_.call("ai_set_enabled", R"({"enabled":false})"));
    // The profile stores the opposite of the argument: enabled false becomes ai_disabled true. The
    // "openai" member below stays true, as the settings are still there.
    EXPECT_TRUE(file().ai_disabled);
    prefs = h_.call("ai_preferences", "{}");
    EXPECT_EQ(prefs.value.dump(),
              R"({"enabled":false,"managed":false,"managedExamples":[],"openai":true,)"
              R"("ridgeNote":false})");
    // The router's rows do the same.
    expect_null(h_.app("ai_set_enabled", {{"enabled", true}}));
    EXPECT_FALSE(data().ai_disabled);
    expect_rejected(h_.app("ai_set_enabled", {{"enabled", 1}}), "Ungültiges Feld: enabled");
    EXPECT_EQ(h_.app("ai_preferences", nullptr).value["enabled"], true);
}

TEST_F(AiCommandsTest, StatusWithoutAndWithSettings) {
    // Expected both from a locked store and from an open one without settings, so a caller cannot
    // tell these two apart by this answer. The key is not among the members.
    const Json defaults = {{"anonymous", false},    {"baseUrl", records::default_ai_base_url},
                           {"configured", false},   {"examples", Json::array()},
                           {"model", "gpt-5-mini"}, {"protocol", "responses"}};
    EXPECT_EQ(h_.call("ai_status", "{}").value, defaults);  // locked
    records::Data d;
    d.managed_ai = true;
    unlocked(d);
    EXPECT_EQ(h_.call("ai_status", R"({"egal":1})").value, defaults);
    EXPECT_EQ(h_.call("ai_preferences", "{}").value["managed"], true);
    d.ai = stored_settings();
    d.ai->protocol = records::Protocol::chat_completions;
    d.ai->anonymous = true;
    // Deliberately not in alphabetical order, so that sorting the examples would be noticed.
    d.ai->examples = {"b", "a"};
    unlocked(d);
    // The command and the router's operation have to give the same text. The members come out in
    // alphabetical order, and the protocol is written with a hyphen.
    for (const Answer& a : {h_.call("ai_status", "{}"), h_.app("ai_status", Json::object())}) {
        ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
        EXPECT_EQ(a.value.dump(),
                  R"({"anonymous":true,"baseUrl":"https://ki.beispiel.de/v1","configured":true,)"
                  R"("examples":["b","a"],"model":"m","protocol":"chat-completions"})");
    }
}

TEST_F(AiCommandsTest, AnUnusableStoreLock) {
    h_.poison_store();
    // The arguments are valid for each command, so the refusal can come only from the lock. Status
    // and preferences answer with defaults while the store is locked, but not when it is unusable.
    for (auto [name, args] : {std::pair{"ai_status", "{}"}, std::pair{"ai_preferences", "{}"},
                              std::pair{"ai_set_enabled", R"({"enabled":true})"},
                              std::pair{"ai_managed_set", R"({"enabled":true})"},
                              std::pair{"ai_add_example", R"({"text":"Hallo"})"}})
        expect_rejected(h_.call(name, args), "App-Speicher ist gesperrt.");
}

TEST_F(AiCommandsTest, ManagedSwitchAndItsExamples) {
    records::Data d;
    d.managed_ai_examples = {"alt"};
    unlocked(d);
    // Leaving the examples out and sending null both keep the stored list; an array replaces it as
    // a whole.
    expect_null(h_.call("ai_managed_set", R"({"enabled":true})"));
    EXPECT_TRUE(data().managed_ai);
    expect_null(h_.call("ai_managed_set", R"({"enabled":false,"examples":null})"));
    EXPECT_FALSE(data().managed_ai);
    EXPECT_EQ(file().managed_ai_examples, std::vector<std::string>{"alt"});
    expect_null(h_.call("ai_managed_set", R"({"enabled":true,"examples":["x","y"]})"));
    EXPECT_EQ(file().managed_ai_examples, (std::vector<std::string>{"x", "y"}));
    // Asks for two changes at once, of which one is refused. The switch must then keep its value,
    // so the check has to come before either is applied.
    Json eleven = {{"enabled", false}, {"examples", Json(std::vector<std::string>(11, "e"))}};
    expect_rejected(h_.call("ai_managed_set", eleven),
                    "Höchstens 10 kurze Schreibbeispiele verwenden.");
    EXPECT_TRUE(file().managed_ai);  // the switch did not change either
    EXPECT_EQ(h_.call("ai_managed_set", R"({"enabled":true,"examples":["a",2]})").kind,
              Answer::Kind::argument_error);
    expect_rejected(h_.app("ai_managed_set", {{"enabled", true}, {"examples", 3}}),
                    "Ungültiges Feld: examples");
}

// ---- The request's message ----------------------------------------------------------------------

TEST_F(AiCommandsTest, ADeeplyNestedMessageIsRefusedWithoutBeingCopied) {
    records::Data d;
    d.ai = stored_settings();
    unlocked(d);
    // Deeper than the argument reader takes: refused before the command runs.
    const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
    // Both ways in are tried, since the router has the message one level further down, inside its
    // payload.
    for (const char* name : {"ai_request", "app_request"}) {
        Answer a = std::string(name) == "ai_request"
                       ? h_.call(name, R"({"mode":"summary","draft":"","instruction":"",)"
                                       R"("message":)" +
                                           deep + "}")
                       : h_.call(name, R"({"operation":"ai_request","payload":{"mode":"summary",)"
                                       R"("message":)" +
                                           deep + "}}");
        EXPECT_EQ(a.kind, Answer::Kind::argument_error) << name;
        EXPECT_EQ(a.text, "invalid arguments of command `" + std::string(name) +
                              "`: nested deeper than 128 arrays and objects");
    }
    // As deep as the reader takes, and too long: measured, never copied.
    const std::string nested =
        std::string(127, '[') + '"' + std::string(100'001, 'x') + '"' + std::string(127, ']');
    // The 127 arrays and the object around them make 128 levels, just what the reader accepts. The
    // long string inside then fails the length check of the command itself.
    expect_rejected(h_.call("ai_request", R"({"mode":"summary","draft":"","instruction":"",)"
                                          R"("message":)" +
                                              nested + "}"),
                    "Der Text ist für eine einzelne Anfrage zu lang.");
}

// ---- Writing examples -------------------------------------------------------------------------

TEST(OwnReplyPart, StopsAtTheFirstQuoteMarker) {
    // A quote starts at a line beginning with "Von:", "Am " or "On ", or at a ">" that may have
    // white space before it. The first three need the exact spelling at the very start of the
    // line, so "Onkel", "von:" and an indented " Von:" stay. The line break before the quote goes
    // too, and CRLF becomes LF, while a lone CR is kept. A marker in the first line leaves an
    // empty text.
    struct Case {
        std::string text;
        std::string own;
    } cases[] = {
        {"Hallo Bert,\ngern.\nAm 3. Mai schrieb Anna:\n> Kommst du?", "Hallo Bert,\ngern."},
        {"Danke\r\nAnna\r\n\r\nVon: Bert\r\nBetreff: x", "Danke\nAnna\n"},
        {"> zitiert\nmeins", ""},
        {"  > eingerückt", ""},
        {"ok\n\t\u3000> breit eingerückt\nweg", "ok"},
        {"ok\nOn Mon, Bert wrote:\nweg", "ok"},
        {"Vonnöten\nAmsel\nOnkel\nvon: klein\n am Rand",
         "Vonnöten\nAmsel\nOnkel\nvon: klein\n am Rand"},
        {" Von: eingerückt\nbleibt", " Von: eingerückt\nbleibt"},
        {"Am\nAm\tx\nAm x", "Am\nAm\tx"},
        {"Zeile\r", "Zeile\r"},  // a CR at the very end is no line end
        {"a\rb\nc", "a\rb\nc"},
        {"Ende\n", "Ende\n"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(own_reply_part(c.text), c.own) << c.text;
}

TEST_F(AiCommandsTest, AddExampleKeepsTheOwnPartAndCountsTen) {
    records::Data d;
    d.ai = stored_settings();
    unlocked(d);
    expect_null(
        h_.call("ai_add_example",
                Json{{"text", "Hallo Bert,\r\nbis dann.\r\nAm 3. Mai schrieb Anna:\r\n> x"}}));
    // Stored without the quote and with plain line feeds, though the text came with CRLF.
    EXPECT_EQ(file().ai->examples, std::vector<std::string>{"Hallo Bert,\nbis dann."});
    // A quote alone, blanks alone and 15,001 bytes of own text share one sentence.
    expect_rejected(h_.call("ai_add_example", Json{{"text", "> nur zitiert"}}), own_reply);
    expect_rejected(h_.call("ai_add_example", Json{{"text", " \n "}}), own_reply);
    expect_rejected(h_.call("ai_add_example", Json{{"text", std::string(15'001, 'a')}}), own_reply);
    // 15,000 bytes of own text, then a quote that does not count.
    expect_null(
        h_.call("ai_add_example", Json{{"text", std::string(15'000, 'a') + "\n> " + "zitat"}}));
    expect_rejected(h_.app("ai_add_example", {{"text", 5}}), "Ungültiges Feld: text");
    // Two examples are stored by now, so the eight from i = 2 to 9 bring the list to exactly ten.
    for (int i = 2; i < 10; ++i)
        expect_null(h_.app("ai_add_example", {{"text", "Nr. " + std::to_string(i)}}));
    EXPECT_EQ(file().ai->examples.size(), 10u);
    expect_rejected(h_.call("ai_add_example", Json{{"text", "elf"}}),
                    "Bereits 10 Beispiele vorhanden.");
    // The refused eleventh must not push out an older example.
    EXPECT_EQ(file().ai->examples.size(), 10u);
    EXPECT_EQ(h_.call("ai_add_example", "{}").kind, Answer::Kind::argument_error);
}

TEST_F(AiCommandsTest, AddExampleGoesToTheManagedListWhileManagedIsOn) {
    // A profile without settings and with managed off has no list to add to, hence the refusal
    // that follows.
    unlocked();
    expect_rejected(h_.call("ai_add_example", Json{{"text", "Gruß"}}),
                    "Bitte den Schreibassistenten einrichten.");
    expect_null(h_.call("ai_managed_set", R"({"enabled":true})"));
    expect_null(h_.call("ai_add_example", Json{{"text", "Gruß"}}));
    EXPECT_EQ(file().managed_ai_examples, std::vector<std::string>{"Gruß"});
    // Adding to the managed list must not create settings for an own server as a side effect.
    EXPECT_FALSE(file().ai);
}

TEST_F(AiCommandsTest, AddExampleWhileLocked) {
    // No profile exists at all here, and the answer is the same as for a locked one.
    expect_rejected(h_.call("ai_add_example", Json{{"text", "Gruß"}}), locked_store);
    // The cut comes first: a text without an own part never reaches the store.
    expect_rejected(h_.call("ai_add_example", Json{{"text", ">x"}}), own_reply);
}

}  // namespace
}  // namespace quill::ai_commands
