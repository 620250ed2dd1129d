// The cloud account without a server: the base address check, the session cookie of a reply, the
// cut of the server's error text, the client settings, and the account settings as the profile
// holds them (cloud_status reads them on the main thread). The requests themselves are tested
// against the fake account server in tests/integration/cloud_test.cpp.
#include "cloud/cloud.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cloud_commands.hpp"
#include "profile/files.hpp"
#include "support/command_harness.hpp"

namespace quill::cloud {
namespace {

using app::Answer;

// The address check has two failure sentences. This one is expected for text that does not parse
// as a full address: no scheme, no host, or a blank inside the host. The other is expected for an
// address that parses but breaks the rules on scheme, user, path or query.
const std::string unparsable = "Bitte eine gültige Quillmarch-Serveradresse eingeben.";
const std::string refused =
    "Bitte die HTTPS-Basisadresse ohne Benutzername, Pfad oder Parameter verwenden. HTTP ist nur "
    "auf localhost zum Entwickeln erlaubt.";

TEST(CloudBaseUrl, NormalisesOrRefusesTheEnteredAddress) {
    struct Case {
        std::string entered;
        std::string expected;  // the base address, or the sentence
    };
    const std::vector<Case> cases = {
        {"HTTPS://Host:443/", "https://host"},
        {"https://konto.example", "https://konto.example"},
        {"  https://konto.example:8443  ", "https://konto.example:8443"},
        {"\u00a0https://konto.example/\u3000", "https://konto.example"},
        {"http://localhost:3180", "http://localhost:3180"},
        {"http://LOCALHOST:80/", "http://localhost"},
        {"http://127.0.0.1:3180/", "http://127.0.0.1:3180"},
        {"http://[::1]:3180", "http://[::1]:3180"},
        {"https://192.168.0.2", "https://192.168.0.2"},
        {"http://192.168.0.2", refused},
        {"http://10.0.0.5:3180", refused},
        {"http://127.0.0.2", refused},
        {"http://konto.example", refused},
        {"https://konto.example/api", refused},
        {"https://konto.example//", refused},
        {"https://ina@konto.example", refused},
        {"https://:geheim@konto.example", refused},
        {"https://konto.example?", refused},
        {"https://konto.example/?a=1", refused},
        {"https://konto.example#", refused},
        {"ftp://konto.example", refused},
        {"file:///etc/passwd", refused},
        {"mailto:ina@konto.example", refused},
        {"konto.example", unparsable},
        {"", unparsable},
        {"https://", unparsable},
        {"https://exa mple.com", unparsable},
    };
    for (const auto& c : cases) {
        auto result = validate_cloud_base_url(c.entered);
        // Both outcomes are compared as text, so a refusal where a base address was expected shows
        // the sentence in the failure message.
        EXPECT_EQ(result.ok() ? *result : result.error(), c.expected) << c.entered;
    }
}

TEST(CloudSessionCookie, OnlyTheFirstSetCookieOfTheSessionNameCounts) {
    // An empty `header` stands for a reply without the header, which differs from a header with an
    // empty value. An empty `cookie` means that nothing may be taken.
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> cookie;
    };
    // The value ends at the first ";" and is otherwise kept byte for byte, so the blank in "abc ;
    // Path=/" and the inner tab survive. The name must stand at the very start and match in case.
    // A DEL byte, a NUL byte or bytes beyond ASCII make the whole cookie unusable. The NUL row
    // passes the length 20 because a plain literal would end at the NUL and leave
    // "corvalis_session=a", which is acceptable.
    const std::vector<Case> cases = {
        {"corvalis_session=abc; Path=/; HttpOnly", "corvalis_session=abc"},
        {"corvalis_session=abc", "corvalis_session=abc"},
        {"corvalis_session=", "corvalis_session="},
        {"corvalis_session=abc ; Path=/", "corvalis_session=abc "},
        {"corvalis_session=a\tb;x", "corvalis_session=a\tb"},
        {"corvalis_session=a=b=c", "corvalis_session=a=b=c"},
        {"corvalis_sessio=abc", std::nullopt},
        {"Corvalis_session=abc", std::nullopt},
        {" corvalis_session=abc", std::nullopt},
        {"theme=dark; Path=/", std::nullopt},
        {"theme=dark; corvalis_session=abc", std::nullopt},
        {"corvalis_session=ab\x7f", std::nullopt},
        {"corvalis_session=s\xc3\xbc\xc3\x9f", std::nullopt},
        {std::string("corvalis_session=a\0b", 20), std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The function takes a pointer, with null for a missing header.
        auto taken = session_cookie(c.header ? &*c.header : nullptr);
        const std::string label = c.header ? *c.header : "(none)";
        // This must stop the test on a mismatch, since `*c.cookie` below may be read only when the
        // row holds a cookie.
        ASSERT_EQ(taken.has_value(), c.cookie.has_value()) << label;
        if (taken) {
            EXPECT_EQ(taken->view(), *c.cookie) << label;
        }
    }
}

TEST(CloudErrorText, IsCutByCharactersNotBytes) {
    std::string umlauts;
    for (int i = 0; i < 300; ++i) umlauts += "äb";  // 600 characters, 900 bytes
    // 500 characters are 250 pairs, or 750 bytes. A cut at 500 bytes would leave 166 pairs and one
    // "ä", just 333 characters.
    const std::string cut = cut_characters(umlauts, 500);
    std::string expected;
    for (int i = 0; i < 250; ++i) expected += "äb";
    EXPECT_EQ(cut, expected);
    EXPECT_EQ(cut_characters("kurz", 500), "kurz");
    // Each of these characters takes four bytes in UTF-8 and two units in UTF-16. Two must remain,
    // so the count goes by code point; counting UTF-16 units would leave one.
    EXPECT_EQ(cut_characters("😀😀😀", 2), "😀😀");
    EXPECT_EQ(cut_characters("", 500), "");
}

TEST(CloudClient, PlainHttpOnlyToTheLocalHostsAndTheFrameLimits) {
    // These are the same three hosts that the base address check accepts for http. The port and
    // the path play no part in the decision.
    for (const char* address : {"http://localhost:3180/api/team", "http://127.0.0.1/api/session",
                                "http://[::1]:8080/api/session"})
        EXPECT_TRUE(build_http_client(address).allow_http) << address;
    // The https address gets no permission for plain http although its host is local, and text
    // that is no address falls back to the strict setting.
    for (const char* address : {"http://192.168.0.2/api/team", "http://konto.example/api/team",
                                "https://localhost/api/team", "kaputt"})
        EXPECT_FALSE(build_http_client(address).allow_http) << address;
    // The 40 seconds apply to the wait for the head and to each read separately. With no total
    // limit, a long transfer may go on as long as data keeps coming. The size cap is 32,000,000
    // bytes, a decimal figure below 32 MiB. The body is wanted for every status because an error
    // reply carries its text there.
    const auto options = build_http_client("https://konto.example/api/session");
    EXPECT_EQ(options.head_timeout, std::chrono::milliseconds(40'000));
    EXPECT_EQ(options.per_read_timeout, std::chrono::milliseconds(40'000));
    EXPECT_FALSE(options.total_timeout);
    EXPECT_EQ(options.max_body_bytes, 32'000'000u);
    EXPECT_EQ(options.body_for, platform::net::BodyFor::every_status);
}

// ---- The settings in the profile ----------------------------------------------------------------

Json stored_config() {
    // A complete record that the tests copy and then damage in one place. One base is null and the
    // other a minimal snapshot, so both forms of a base go through the codec.
    return Json{{"baseUrl", "https://konto.example"},
                {"cookie", "corvalis_session=geheim-4711"},
                {"email", "ina@example.test"},
                {"remoteRevision", "r-7"},
                {"localRevision", std::string(64, 'a')},
                {"localBase", nullptr},
                {"remoteBase",
                 {{"version", 1}, {"credentials", Json::object()}, {"calendar", Json::array()}}}};
}

// Runs the real cloud commands in a command harness. Each test gets its own fixture object and so
// begins with a locked store. `profile_with` brings a record into the open store, and `status`
// asks for it through the command, as a caller of the app would.
class CloudSettingsTest : public ::testing::Test {
  protected:
    CloudSettingsTest() : h_(bodies()) {}
    // Static because the constructor calls it before `h_` exists; the last test also uses it to
    // set up a second harness.
    static app::CommandBodies bodies() {
        app::CommandBodies b;
        cloud_commands::register_cloud_commands(b);
        return b;
    }
    // An empty optional leaves the member unset, while `Json(nullptr)` sets it to null; the table
    // of unreadable records tests both. The write comes before the unlock, since the status shows
    // a stored record once the store has been unlocked. The asserts here leave just this helper,
    // not the test that calls it.
    void profile_with(std::optional<Json> cloud) {
        records::Data d;
        d.cloud = std::move(cloud);
        ASSERT_TRUE(h_.write_profile(d).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }
    Json status() {
        Answer a = h_.call("cloud_status", "{}");
        EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
        return a.value;
    }
    test::CommandHarness h_;
};

// Compared as a whole object, so a leftover address or e-mail in the disconnected answer fails the
// test too.
const Json not_connected = {{"connected", false}, {"defaultBaseUrl", default_base_url}};

TEST_F(CloudSettingsTest, StatusShowsTheStoredAccountOnlyWhileTheStoreIsOpen) {
    // Written without `profile_with`, because the test has to look at the state between writing
    // and unlocking.
    records::Data d;
    d.cloud = stored_config();
    ASSERT_TRUE(h_.write_profile(d).ok());
    EXPECT_EQ(status(), not_connected);  // locked, although a record is stored
    ASSERT_TRUE(h_.unlock().ok());
    // Neither the cookie, nor the revisions, nor the bases.
    EXPECT_EQ(status(), (Json{{"baseUrl", "https://konto.example"},
                              {"connected", true},
                              {"defaultBaseUrl", default_base_url},
                              {"email", "ina@example.test"}}));
    // Searches the whole serialised answer, so the cookie would be found under any key.
    EXPECT_EQ(status().dump().find("geheim"), std::string::npos);
    // The record is still stored at this point, but a poisoned store must answer like a locked
    // one.
    h_.poison_store();
    EXPECT_EQ(status(), not_connected);
}

TEST_F(CloudSettingsTest, ARecordThatDoesNotReadCountsAsNotConnected) {
    struct Case {
        std::string label;
        std::optional<Json> cloud;
        bool connected;
    };
    Json without_local_revision = stored_config();
    without_local_revision.erase("localRevision");
    // Missing bases are accepted just like null ones, whereas a missing `localRevision` makes the
    // record unreadable.
    Json without_bases = stored_config();
    without_bases.erase("localBase");
    without_bases.erase("remoteBase");
    Json extra_key = stored_config();
    extra_key["spaeter"] = 1;
    Json numeric_email = stored_config();
    numeric_email["email"] = 7;
    // The snapshot has a version but neither credentials nor calendar. One bad base spoils the
    // whole record; it is not dropped on its own.
    Json bad_base = stored_config();
    bad_base["localBase"] = Json{{"version", 1}};
    const std::vector<Case> cases = {
        {"complete", stored_config(), true},
        {"no bases", without_bases, true},
        {"unknown key", extra_key, true},
        {"no member", std::nullopt, false},
        {"null", Json(nullptr), false},
        {"an array", Json::array({"https://konto.example"}), false},
        {"no localRevision", without_local_revision, false},
        {"numeric email", numeric_email, false},
        {"a base that is no snapshot", bad_base, false},
    };
    for (const auto& c : cases) {
        // The same harness is reused, so each round replaces the stored record and unlocks again.
        profile_with(c.cloud);
        EXPECT_EQ(status()["connected"], c.connected) << c.label;
        // The command and the loader must agree on each row, because both decide whether the
        // account counts as connected. An unreadable record gives the ordinary "not signed in"
        // error, not a decoding error.
        auto loaded = load_cloud_config(h_.state());
        EXPECT_EQ(loaded.ok(), c.connected) << c.label;
        if (!loaded.ok()) {
            EXPECT_EQ(loaded.error(), not_signed_in) << c.label;
        }
    }
}

TEST_F(CloudSettingsTest, SavedSettingsReadBackAndStayEncryptedOnDisk) {
    profile_with(std::nullopt);
    Config config = std::move(codec::read_value<Config>(stored_config())).value();
    // Makes sure that the round trip below covers an empty base as well as a filled one.
    ASSERT_FALSE(config.local_base);
    ASSERT_TRUE(config.remote_base);
    ASSERT_TRUE(save_cloud_config(h_.state(), config).ok());
    auto loaded = load_cloud_config(h_.state());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, config);
    // Reads the profile back from disk, which shows that saving reached the file and did not just
    // change the state in memory.
    auto on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    ASSERT_TRUE(on_disk->cloud);
    EXPECT_EQ((*on_disk->cloud)["cookie"], "corvalis_session=geheim-4711");
    EXPECT_EQ((*on_disk->cloud)["localBase"], nullptr);
    // The file itself is the encrypted envelope: the cookie is not in it as text.
    auto raw = files::read_file_or_backup(h_.credentials());
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(raw->find("geheim-4711"), std::string::npos);

    // A locked store takes no settings.
    test::CommandHarness locked(bodies());
    // This is the configuration that was accepted above, so the refusal can come only from the
    // lock.
    auto refused_save = save_cloud_config(locked.state(), config);
    ASSERT_FALSE(refused_save.ok());
    EXPECT_EQ(refused_save.error(), "Bitte anmelden oder den App-Speicher entsperren.");
}

}  // namespace
}  // namespace quill::cloud
