// The login with its first profile exchange, the synchronisation and the write-back of a snapshot,
// against the fake account server, whose revision is the digest of what it stores and which
// refuses a stale expected revision. Each device is a data folder with its own harness.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cloud_commands.hpp"
#include "calendar/calendar_file.hpp"
#include "cloud/cloud_sync.hpp"
#include "cloud/profile.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "support/command_harness.hpp"
#include "support/fake_cloud.hpp"

namespace quill::cloud {
namespace {

using app::Answer;
using Reply = test::FakeCloud::Reply;
namespace fs = std::filesystem;

// The account that SetUp registers on each fresh fake server. The password has to reach 8
// characters, because a device without a profile takes it over as the password of its new app
// store.
const std::string email = "ina@example.test";
const std::string account_password = "konto-passwort";

// Tests also pass this to account_summary_json to build the "account" part of an expected login
// answer, so the display name must stay the same as the one with_mailboxes stores.
records::AccountConfig mailbox(const std::string& address, const std::string& name = "Anna") {
    records::AccountConfig a = test::plain_account(address);
    a.name = name;
    return a;
}

// An empty list gives a default Data. The check is an EXPECT, since a gtest ASSERT cannot be used
// in a function that returns a value.
records::Data with_mailboxes(std::initializer_list<std::string> addresses) {
    records::Data d;
    for (const auto& a : addresses) EXPECT_TRUE(mail::upsert_account(d, mailbox(a)).ok());
    return d;
}

// Produces the JSON form in which the fake server stores a profile: the typed snapshot is built
// first and then written by the codec. Tests that need content the codec would not write edit this
// JSON afterwards.
Json snapshot_json(const records::Data& d, Json calendar = Json::array()) {
    auto s = profile::profile_snapshot(d, std::move(calendar));
    EXPECT_TRUE(s.ok());
    return codec::write_value(*s);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string instead of an error.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Times and zone are fixed, so two events differ only in id and title. The tests tell the local
// calendar from the server's by the id of its first entry.
Json event(const std::string& id, const std::string& title) {
    return Json{{"id", id},
                {"title", title},
                {"start", "2026-03-02T09:00"},
                {"end", "2026-03-02T10:00"},
                {"timezone", "Europe/Berlin"}};
}

// One device as the tests see it: a command harness whose cloud commands talk to the given fake
// server. Several can share one fake, which is how the two-device test works. A Device that has
// not had with_profile called stands for a new installation without a profile on disk.
class Device {
  public:
    // The cloud commands are added to the default bodies before the harness takes the set, and
    // they get the fake's seams, so that a login or sync ends up at the fake server.
    explicit Device(const test::FakeCloud& fake) : fake_(fake) {
        app::CommandBodies bodies = app::default_command_bodies();
        cloud_commands::register_cloud_commands(bodies, fake.seams());
        h.use(std::move(bodies));
    }
    // Writes the profile file first and then unlocks it, since the unlock needs a file to open. A
    // failing ASSERT leaves only this function, not the calling test.
    void with_profile(const records::Data& d) {
        ASSERT_TRUE(h.write_profile(d).ok());
        ASSERT_TRUE(h.unlock().ok());
    }
    // Sends no "otp" member on purpose; the upload test checks that the request body reaching the
    // server carries it as an empty string all the same.
    Answer login(const std::string& password = account_password, bool create = false) {
        return h.call("cloud_login", Json{{"url", fake_.base_url()},
                                          {"email", email},
                                          {"password", password},
                                          {"register", create}});
    }
    // The direction is passed on unchecked, so that tests can send words the command must refuse,
    // such as "Auto" or an empty string.
    Answer sync(const std::string& direction = "auto") {
        return h.call("cloud_sync", Json{{"direction", direction}});
    }
    // Returns a copy, so a value taken before a sync does not follow later changes. The store must
    // be open: held() is null otherwise and would be dereferenced here.
    records::Data data() const { return h.held()->data; }
    // A failed load is recorded as a test failure and answered with a default Config, so the
    // caller goes on to its own comparisons without dereferencing an error.
    Config config() const {
        auto c = load_cloud_config(h.state());
        EXPECT_TRUE(c.ok()) << c.error();
        return c.ok() ? *c : Config{};
    }
    // Digest of what the device would upload at this moment, calendar included. It can be compared
    // directly with a server revision, because both sides compute the same digest for the same
    // content.
    std::string local_digest() const {
        auto s = profile::local_snapshot(h.state());
        EXPECT_TRUE(s.ok()) << s.error();
        return s.ok() ? profile::snapshot_digest(*s) : "";
    }
    // Edits the store behind the cloud code's back, as a user action between or during exchanges
    // would. The edit itself reports success unconditionally, so a failed result comes from
    // update_store.
    Result<void> change(const std::function<void(records::Data&)>& f) {
        return app_store::update_store(h.state(), [&](records::Data& d) -> Result<void> {
            f(d);
            return {};
        });
    }

    test::CommandHarness h;

  private:
    // Held by reference: the fake must outlive the device. In the tests the fixture owns the fake
    // and the Device is a local of the test body, so it is destroyed first.
    const test::FakeCloud& fake_;
};

// Compares the whole object, so members that are absent count too. {"changed": false, "uploaded":
// false} does not match an answer that also has "supplemented": false, and this is how the tests
// tell an idle sync from one that had work to do.
void expect_value(const Answer& a, const Json& value) {
    EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value, value);
}
// Rejections are compared by their full text, because that sentence is what tells one refusal from
// another. On a wrong kind the value is printed, since an answer of kind value carries its content
// there.
void expect_rejected(const Answer& a, std::string_view sentence) {
    EXPECT_EQ(a.kind, Answer::Kind::rejection) << a.value.dump();
    EXPECT_EQ(a.text, sentence);
}

// Gives each test its own fake server with one registered account. The helpers read the fake's
// request log and stored profile, so a test can check what really reached the server and not only
// what the command answered.
class CloudSync : public ::testing::Test {
  protected:
    // Also called by hand inside a loop test: it replaces fake_ with a new server, which drops the
    // stored profile, the request log and the handlers of the case before. A Device made for the
    // old server must be gone by then.
    void SetUp() override {
        auto started = test::FakeCloud::start({});
        ASSERT_TRUE(started.ok()) << started.error();
        fake_ = std::move(started).value();
        fake_->add_account(email, account_password);
    }
    // Keeps the order of arrival, so {"GET", "PUT"} proves that the profile was read before it was
    // written. The path has to match exactly.
    std::vector<std::string> methods_of(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : fake_->requests())
            if (r.path == path) out.push_back(r.method);
        return out;
    }
    // Counts from the start of the log or from the last clear_requests(). A test that logs in on
    // an empty server therefore starts with 1, from the upload of that login.
    std::size_t puts() const {
        std::size_t n = 0;
        // The comparison adds 1 for a PUT and 0 for another method.
        for (const auto& m : methods_of("/api/profile")) n += m == "PUT";
        return n;
    }
    std::string server_revision() const { return fake_->profile(email)["revision"]; }
    std::vector<std::string> server_accounts() const {
        std::vector<std::string> ids;
        // Kept in a local, because items() only refers to the object it walks; that object has to
        // live until the loop is done.
        const Json stored = fake_->profile(email);
        for (const auto& [id, a] : stored["snapshot"]["credentials"]["accounts"].items())
            ids.push_back(id);
        return ids;
    }

    std::unique_ptr<test::FakeCloud> fake_;
};

// Follows the iteration order of the accounts container. Expected lists name id_a before id_b and
// depend on that order.
std::vector<std::string> ids_of(const records::Data& d) {
    std::vector<std::string> ids;
    for (const auto& [id, a] : d.accounts) ids.push_back(id);
    return ids;
}

// The id is derived from the address, so the same mailbox added on two devices gets the same id,
// and a merge sees one entry instead of two.
const std::string id_a = app_store::account_id_for_email("a@beispiel.de");
const std::string id_b = app_store::account_id_for_email("b@beispiel.de");

// ---- Login ------------------------------------------------------------------------------------

TEST_F(CloudSync, TheFakesEmptyProfileIsEmptyAndItsRevisionIsTheClientsDigest) {
    // The fake computes a revision from raw JSON, the client a digest from the typed snapshot.
    // Later tests use the two interchangeably, so their agreement is checked here first, once for
    // an empty profile and once for one with content.
    const Json empty = test::FakeCloud::empty_profile();
    auto read = codec::read_value<Snapshot>(empty);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(profile_is_empty(*read));
    EXPECT_EQ(test::FakeCloud::revision_of(empty), profile::snapshot_digest(*read));
    // A profile with content, non-ASCII text and a control character included.
    records::Data d = with_mailboxes({"a@beispiel.de"});
    // Characters that a JSON writer may escape in different ways. Both sides have to write them
    // alike before digesting, or equal profiles would get unequal revisions.
    d.ui_preferences["signatur"] = "Grüße\n\x01";
    auto full = profile::profile_snapshot(d, Json::array({event("e1", "Übergabe")}));
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(profile_is_empty(*full));
    EXPECT_EQ(test::FakeCloud::revision_of(codec::write_value(*full)),
              profile::snapshot_digest(*full));
}

TEST_F(CloudSync, EmptinessCountsMissingListsAsContent) {
    // Each case edits the credentials of an otherwise empty profile. All the edited forms must
    // still be readable; only the verdict on emptiness differs.
    const Json base = test::FakeCloud::empty_profile();
    struct Case {
        std::string label;
        std::function<void(Json&)> edit;
        bool empty;
    };
    // The line between empty and not is narrow: a null "ai", a false flag and a ui_preferences of
    // the wrong type still count as empty, whereas a missing list, an empty ridge_note object or
    // credentials that are an array count as content.
    const std::vector<Case> cases = {
        {"as it is", [](Json&) {}, true},
        {"managed_ai false, ai null", [](Json& c) { c["managed_ai"] = false, c["ai"] = nullptr; },
         true},
        {"ui_preferences not an object", [](Json& c) { c["ui_preferences"] = 3; }, true},
        {"ai_disabled true", [](Json& c) { c["ai_disabled"] = true; }, false},
        {"accounts missing", [](Json& c) { c.erase("accounts"); }, false},
        {"address_book missing", [](Json& c) { c.erase("address_book"); }, false},
        {"auto_summary_suppressed missing", [](Json& c) { c.erase("auto_summary_suppressed"); },
         false},
        {"an exclusion", [](Json& c) { c["knowledge_exclusions"] = {"x"}; }, false},
        {"a preference",
         [](Json& c) {
             c["ui_preferences"] = {{"theme", "dunkel"}};
         },
         false},
        {"ridge_note set", [](Json& c) { c["ridge_note"] = Json::object(); }, false},
        {"credentials not an object", [](Json& c) { c = Json::array(); }, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that edits do not add up.
        Json s = base;
        c.edit(s["credentials"]);
        auto read = codec::read_value<Snapshot>(s);
        ASSERT_TRUE(read.ok()) << c.label;
        EXPECT_EQ(profile_is_empty(*read), c.empty) << c.label;
    }
    // The calendar lies beside the credentials, out of reach of the edits above, so it gets its
    // own check: one event alone makes a profile non-empty.
    Json with_event = base;
    with_event["calendar"] = Json::array({event("e1", "Termin")});
    EXPECT_FALSE(profile_is_empty(codec::read_value<Snapshot>(with_event).value()));
}

TEST_F(CloudSync, LoginOnAnEmptyServerUploadsTheDeviceAndLeavesItAsItWas) {
    Device device(*fake_);
    records::Data d = with_mailboxes({"a@beispiel.de"});
    device.with_profile(d);
    ASSERT_TRUE(
        calendar_file::save_calendar(device.h.state(), Json::array({event("e1", "A")})).ok());
    // Taken after the calendar was saved, so that it covers mailbox and event. This one value is
    // then expected in five places: the server's revision, both recorded revisions and the digests
    // of both recorded bases.
    const std::string before = device.local_digest();

    Answer a = device.login();
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value["connected"], true);
    EXPECT_EQ(a.value["changed"], true);
    EXPECT_EQ(a.value["account"], mail::account_summary_json(mailbox("a@beispiel.de")));

    EXPECT_EQ(methods_of("/api/auth/login"), std::vector<std::string>{"POST"});
    // The profile is fetched first; because it turns out to be empty, exactly one upload follows
    // and nothing has to be merged into the device.
    EXPECT_EQ(methods_of("/api/profile"), (std::vector<std::string>{"GET", "PUT"}));
    const Json sent = Json::parse(fake_->requests()[0].body);
    EXPECT_EQ(sent, (Json{{"email", email},
                          {"password", account_password},
                          {"otp", ""},
                          {"device", "Desktop-App"}}));
    // The server holds exactly the device's profile; the device is unchanged but for the record.
    EXPECT_EQ(server_revision(), before);
    // The login has meanwhile stored its connection record in the same app store. An equal digest
    // shows that this record is not part of the snapshot; otherwise each login would look like a
    // local change to the next sync.
    EXPECT_EQ(device.local_digest(), before);
    const Config c = device.config();
    EXPECT_EQ(c.base_url, fake_->base_url());
    EXPECT_EQ(c.email, email);
    EXPECT_EQ(c.remote_revision, before);
    EXPECT_EQ(c.local_revision, before);
    // An ASSERT, since both bases are dereferenced in the next two checks.
    ASSERT_TRUE(c.local_base && c.remote_base);
    EXPECT_EQ(profile::snapshot_digest(*c.local_base), before);
    EXPECT_EQ(profile::snapshot_digest(*c.remote_base), before);
    EXPECT_TRUE(fake_->session_open(std::string(c.cookie.view())));
    // The record is on disk too.
    auto on_disk = device.h.read_profile();
    ASSERT_TRUE(on_disk.ok());
    EXPECT_TRUE(on_disk->cloud.has_value());
}

TEST_F(CloudSync, LoginOnAServerWithContentMergesUploadsAndApplies) {
    // Server and device start with nothing in common: mailbox b and an event there, mailbox a
    // here. The merged result differs from both sides, so the login has to upload it and also
    // apply it locally.
    fake_->set_profile(email, snapshot_json(with_mailboxes({"b@beispiel.de"}),
                                            Json::array({event("srv", "Vom Server")})));
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));

    Answer a = device.login();
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(puts(), 1u);
    EXPECT_EQ(ids_of(device.data()), (std::vector<std::string>{id_a, id_b}));
    EXPECT_EQ(server_accounts(), (std::vector<std::string>{id_a, id_b}));
    auto calendar = calendar_file::load_calendar(device.h.state());
    ASSERT_TRUE(calendar.ok());
    ASSERT_EQ(calendar->size(), 1u);
    EXPECT_EQ((*calendar)[0]["id"], "srv");
    const Config c = device.config();
    EXPECT_EQ(c.remote_revision, server_revision());
    EXPECT_EQ(c.local_revision, device.local_digest());
}

TEST_F(CloudSync, ANewDeviceTakesTheServersProfileWithoutAnUploadAndTheAccountPassword) {
    fake_->set_profile(email, snapshot_json(with_mailboxes({"b@beispiel.de"})));
    // Read before the login, so that the later comparison also shows that the server's revision
    // was not moved by it.
    const std::string revision = server_revision();
    Device device(*fake_);
    // with_profile is left out on purpose. The device has no profile file, so the login itself has
    // to create the app store, from the server's profile and with the account password.
    ASSERT_FALSE(app_store::profile_on_disk(device.h.state()));

    Answer a = device.login();
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    // The merged server result is what the server holds already: no PUT.
    EXPECT_EQ(methods_of("/api/profile"), std::vector<std::string>{"GET"});
    EXPECT_EQ(device.config().remote_revision, revision);
    EXPECT_EQ(ids_of(device.data()), std::vector<std::string>{id_b});
    EXPECT_EQ(a.value["account"], mail::account_summary_json(mailbox("b@beispiel.de")));
    // The new app store opens with the account password.
    auto on_disk = device.h.read_profile(account_password);
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_EQ(ids_of(*on_disk), std::vector<std::string>{id_b});
}

TEST_F(CloudSync, ARegistrationOnANewDeviceUploadsItsEmptyProfile) {
    const std::string other = "neu@example.test";
    Device device(*fake_);
    // The address carries blanks on both ends and a trailing slash, and "otp" is null. The checks
    // below expect the recorded address to equal the plain base_url() and the "otp" sent to be an
    // empty string.
    Answer a = device.h.call("cloud_login", Json{{"url", " " + fake_->base_url() + "/ "},
                                                 {"email", other},
                                                 {"password", account_password},
                                                 {"register", true},
                                                 {"otp", nullptr}});
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value, (Json{{"connected", true}, {"changed", true}, {"account", nullptr}}));
    EXPECT_EQ(methods_of("/api/auth/register"), std::vector<std::string>{"POST"});
    EXPECT_EQ(Json::parse(fake_->requests()[0].body)["otp"], "");
    EXPECT_EQ(device.config().base_url, fake_->base_url());
    // The new account holds the device's empty profile after the upload, while the account from
    // SetUp, looked at next, is untouched.
    EXPECT_EQ(fake_->profile(other)["revision"], device.local_digest());
    EXPECT_TRUE(fake_->profile(email)["snapshot"] == test::FakeCloud::empty_profile());
}

TEST_F(CloudSync, ANewDeviceRefusesAShortAccountPasswordAfterTheServerAccepted) {
    // Seven characters, one fewer than an app store accepts. The server takes the password, so the
    // refusal comes from the device, after the login request but before a profile file or an open
    // store exists.
    fake_->add_account(email, "kurz123");
    Device device(*fake_);
    expect_rejected(device.login("kurz123"), "Das App-Passwort braucht mindestens 8 Zeichen.");
    EXPECT_EQ(methods_of("/api/auth/login"), std::vector<std::string>{"POST"});
    EXPECT_FALSE(app_store::profile_on_disk(device.h.state()));
    EXPECT_EQ(device.h.held(), nullptr);
}

TEST_F(CloudSync, ALockedStoreWithOnlyTheBackupIsRefusedBeforeAnyRequest) {
    Device device(*fake_);
    ASSERT_TRUE(device.h.write_profile(records::Data{}).ok());
    // Leaves only the backup file behind, with the store still locked. Such a device must not be
    // treated as a new one, for which a login would create a fresh app store; hence the refusal
    // before the server is contacted.
    fs::rename(device.h.credentials(), device.h.backup());
    expect_rejected(device.login(),
                    "Bitte zuerst den lokalen App-Speicher entsperren, bevor ein "
                    "Quillmarch-Konto verbunden wird.");
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(CloudSync, LoginFailuresKeepTheEarlierConnection) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    ASSERT_EQ(device.login().kind, Answer::Kind::value);
    // The whole record is compared after each failure, session cookie, revisions and bases
    // included, so a login that stored even part of its result would show up.
    const Config earlier = device.config();

    struct Case {
        std::string label;
        Reply reply;  // the answer to GET /api/profile
        std::string sentence;
    };
    // Confirms the login but sets no session cookie, so the client has nothing to identify itself
    // with in the profile request.
    Reply no_cookie = Reply::json(Json{{"authenticated", true}});
    const std::vector<Case> cases = {
        {"numeric revision",
         Reply::json(Json{{"revision", 5}, {"snapshot", test::FakeCloud::empty_profile()}}),
         "Profilversion fehlt."},
        {"no snapshot", Reply::json(Json{{"revision", "r"}}), "Ungültiges Serverprofil."},
        {"refused", Reply::json(Json{{"error", "Kein Profil."}}, 403), "Kein Profil."},
    };
    for (const auto& c : cases) {
        // Replaces the handler of the previous case. The login request still goes to the fake's
        // normal handling and succeeds, so each refusal here comes from the profile exchange that
        // follows it.
        fake_->on("/api/profile", [&](const test::RecordedRequest&) { return c.reply; });
        expect_rejected(device.login(), c.sentence);
        EXPECT_EQ(device.config(), earlier) << c.label;
    }
    // An empty handler gives the path back to the fake's own handling.
    fake_->on("/api/profile", {});
    fake_->on("/api/auth/login", [&](const test::RecordedRequest&) { return no_cookie; });
    expect_rejected(device.login(), "Der Server hat keine Sitzung erstellt.");
    // The text "true" is not the boolean true and does not count as a confirmation. This reply
    // sets no cookie either, so the sentence also shows that the confirmation is checked before
    // the cookie.
    fake_->reply("/api/auth/login", Reply::json(Json{{"authenticated", "true"}}));
    expect_rejected(device.login(), "Die Anmeldung wurde nicht bestätigt.");
    EXPECT_EQ(device.config(), earlier);
}

// A mailbox added on the device while the upload is at the server.
TEST_F(CloudSync, ALocalChangeDuringTheLoginStoresNoRecord) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    // The GET is answered from the fake's stored profile. The PUT first adds mailbox b on the
    // device and then reports success, so the change falls exactly between the upload and the
    // moment the login would store its record.
    fake_->on("/api/profile", [&](const test::RecordedRequest& r) {
        if (r.method == "PUT") {
            EXPECT_TRUE(device
                            .change([](records::Data& d) {
                                EXPECT_TRUE(mail::upsert_account(d, mailbox("b@beispiel.de")).ok());
                            })
                            .ok());
            return Reply::json(Json{{"revision", "neu"}});
        }
        return Reply::json(fake_->profile(email));
    });
    expect_rejected(device.login(), changed_during_login);
    // No connection record may be stored, because its bases would describe a state without mailbox
    // b. The mailbox itself stays, since the login must not write over the newer data.
    EXPECT_FALSE(device.data().cloud.has_value());
    EXPECT_EQ(ids_of(device.data()), (std::vector<std::string>{id_a, id_b}));
}

// ---- Synchronisation --------------------------------------------------------------------------

TEST_F(CloudSync, TwoAutosInARowTheSecondNeitherUploadsNorSaves) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    ASSERT_EQ(device.login().kind, Answer::Kind::value);
    expect_value(device.sync(), Json{{"changed", false}, {"uploaded", false}});
    // Read after the first sync, so only the second one is held to leaving the file alone.
    const std::string saved = file_bytes(device.h.credentials());
    fake_->clear_requests();
    expect_value(device.sync(), Json{{"changed", false}, {"uploaded", false}});
    EXPECT_EQ(methods_of("/api/profile"), std::vector<std::string>{"GET"});
    // Every save encrypts with a fresh salt: equal bytes mean no save.
    EXPECT_EQ(file_bytes(device.h.credentials()), saved);
}

TEST_F(CloudSync, ALocalChangeOnlyIsUploadedAndNotApplied) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    ASSERT_EQ(device.login().kind, Answer::Kind::value);
    ASSERT_TRUE(
        device
            .change([](records::Data& d) { d.knowledge_exclusions.insert("absender@beispiel.de"); })
            .ok());
    // Drops the requests of the login, whose own upload would otherwise make the count below 2.
    fake_->clear_requests();
    // "changed" speaks of the device and "uploaded" of the server. The device already had the new
    // exclusion, so only the server's side moved.
    expect_value(device.sync(),
                 Json{{"changed", false}, {"uploaded", true}, {"supplemented", false}});
    EXPECT_EQ(puts(), 1u);
    const std::string digest = device.local_digest();
    EXPECT_EQ(server_revision(), digest);
    const Config c = device.config();
    EXPECT_EQ(c.remote_revision, digest);
    EXPECT_EQ(c.local_revision, digest);
}

TEST_F(CloudSync, DirectionAndServerReplyFailuresStoreNothing) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    // The device is not connected yet, but the answer is about the direction: the word is checked
    // before the connection. The next line, with a valid direction, gets the sentence about the
    // missing login.
    expect_rejected(device.sync("Auto"), "Ungültige Synchronisierung.");
    expect_rejected(device.sync(), "Bitte zuerst am Quillmarch-Konto anmelden.");
    ASSERT_EQ(device.login().kind, Answer::Kind::value);
    const Config earlier = device.config();
    fake_->clear_requests();
    // An empty direction is refused and not read as "auto". The empty request log shows that this
    // is decided without asking the server.
    expect_rejected(device.sync(""), "Ungültige Synchronisierung.");
    EXPECT_TRUE(fake_->requests().empty());

    // Both members are wrong here, and the sentence names the revision, so that is checked first.
    // The next reply has a valid revision, which lets the check of the snapshot come into play.
    fake_->reply("/api/profile", Reply::json(Json{{"revision", 7}, {"snapshot", nullptr}}));
    expect_rejected(device.sync(), "Profilversion fehlt.");
    fake_->reply("/api/profile", Reply::json(Json{{"revision", "r"}, {"snapshot", {{"v", 1}}}}));
    expect_rejected(device.sync(), "Ungültiges Serverprofil.");
    EXPECT_EQ(device.config(), earlier);
}

TEST_F(CloudSync, UploadAndDownloadReplaceOneSideAndRecordTheBases) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    ASSERT_EQ(device.login().kind, Answer::Kind::value);
    // The server already holds the device's profile.
    expect_value(device.sync("upload"), Json{{"changed", false}, {"uploaded", false}});
    expect_value(device.sync("download"), Json{{"changed", false}, {"uploaded", false}});
    EXPECT_EQ(puts(), 1u);  // the login's

    // Stands for another device that replaced the server's profile. The download then takes the
    // place of the local one: mailbox a is gone afterwards, where a merge of unrelated profiles,
    // as at a first login, would have kept both.
    fake_->set_profile(email, snapshot_json(with_mailboxes({"b@beispiel.de"})));
    expect_value(device.sync("download"), Json{{"changed", true}, {"uploaded", false}});
    EXPECT_EQ(ids_of(device.data()), std::vector<std::string>{id_b});
    Config c = device.config();
    EXPECT_EQ(c.remote_revision, server_revision());
    EXPECT_EQ(c.local_revision, device.local_digest());

    // After the download the device has b only; adding a gives {a, b}. The upload sends that as it
    // is, so the server ends up with both, and both recorded bases are the same snapshot again.
    ASSERT_TRUE(device
                    .change([](records::Data& d) {
                        EXPECT_TRUE(mail::upsert_account(d, mailbox("a@beispiel.de")).ok());
                    })
                    .ok());
    expect_value(device.sync("upload"), Json{{"changed", false}, {"uploaded", true}});
    EXPECT_EQ(server_accounts(), (std::vector<std::string>{id_a, id_b}));
    c = device.config();
    EXPECT_EQ(c.remote_revision, server_revision());
    EXPECT_EQ(c.remote_base, c.local_base);
}

// Another device stores its profile between this device's GET and PUT.
TEST_F(CloudSync, AStaleExpectedRevisionIsRefusedWithTheServersText) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    ASSERT_EQ(device.login().kind, Answer::Kind::value);
    // Gives the upload something to send. An upload of the profile the server already holds makes
    // no PUT, and the stale revision would never be noticed.
    ASSERT_TRUE(device.change([](records::Data& d) { d.managed_ai = true; }).ok());
    const Config earlier = device.config();
    // Order matters: the old profile is read, then the stored one is replaced, then the handler
    // takes itself off, and the old profile is returned. The device goes on with a revision that
    // is out of date, and its PUT meets the fake's real revision check.
    fake_->on("/api/profile", [&](const test::RecordedRequest&) {
        Json current = fake_->profile(email);
        fake_->set_profile(email, snapshot_json(with_mailboxes({"b@beispiel.de"})));
        fake_->on("/api/profile", {});
        return Reply::json(current);
    });
    expect_rejected(device.sync("upload"), "Das Profil wurde inzwischen geändert.");
    EXPECT_EQ(device.config(), earlier);
    // The other device's profile is still in place: the refused upload did not overwrite it.
    EXPECT_EQ(server_accounts(), std::vector<std::string>{id_b});
}

TEST_F(CloudSync, AutoWithoutBasesSupplementsAndConnectionsSaysSo) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    ASSERT_EQ(device.login().kind, Answer::Kind::value);
    Config c = device.config();
    // Only the local base is dropped and the remote one stays. One missing base is enough to rule
    // out a three-way merge, which needs to know what both sides looked like last time.
    c.local_base.reset();
    ASSERT_TRUE(save_cloud_config(device.h.state(), c).ok());
    fake_->set_profile(email, snapshot_json(with_mailboxes({"b@beispiel.de"})));
    // The supplementing join keeps both sides' mailboxes, where a three-way merge from the old
    // bases would take the server's removal of a@.
    expect_value(device.sync(),
                 Json{{"changed", true}, {"uploaded", true}, {"supplemented", false}});
    EXPECT_EQ(ids_of(device.data()), (std::vector<std::string>{id_a, id_b}));
    EXPECT_EQ(server_accounts(), (std::vector<std::string>{id_a, id_b}));
    // Nothing is left to change or upload, yet "supplemented" is true: it reports that the
    // supplementing join was asked for by name. The automatic join above reports false.
    expect_value(device.sync("connections"),
                 Json{{"changed", false}, {"uploaded", false}, {"supplemented", true}});
}

TEST_F(CloudSync, ALocalChangeWhileTheServerIsAskedIsNeverOverwritten) {
    Device device(*fake_);
    device.with_profile(with_mailboxes({"a@beispiel.de"}));
    ASSERT_EQ(device.login().kind, Answer::Kind::value);
    // Mailbox b gives the sync something to apply on the device. Without it the sync could finish
    // without writing locally, and the clash with the new event would not be tested.
    fake_->set_profile(email, snapshot_json(with_mailboxes({"a@beispiel.de", "b@beispiel.de"})));
    const Config earlier = device.config();
    // Saves an event on the device while its GET is being answered, after the sync was started.
    // The sync must notice that the calendar is no longer the one it began with and give up before
    // it writes or uploads.
    fake_->on("/api/profile", [&](const test::RecordedRequest&) {
        EXPECT_TRUE(
            calendar_file::save_calendar(device.h.state(), Json::array({event("neu", "Lokal")}))
                .ok());
        fake_->on("/api/profile", {});
        return Reply::json(fake_->profile(email));
    });
    expect_rejected(device.sync(), changed_during_sync);
    EXPECT_EQ(device.config(), earlier);
    // Mailbox b from the server was not applied, not even in part.
    EXPECT_EQ(ids_of(device.data()), std::vector<std::string>{id_a});
    EXPECT_EQ(puts(), 1u);  // the login's
}

// A server copy with content that this device cannot hold as it is: after the exchange that takes
// it over, the automatic sync is idle, and the server keeps what the device cannot hold.
TEST_F(CloudSync, ServerContentTheDeviceCannotHoldExactlyIsTakenOnceAndThenLeftIdle) {
    const Json short_contact = {{"id", "6a3f0c3e-1d2b-4c5a-9e8f-0123456789ab"},
                                {"name", "Erika"},
                                {"email", "erika@beispiel.de"}};
    struct Case {
        std::string first;   // "login", "auto" or "download"
        std::string member;  // the server's credentials member
        Json value;
    };
    // Three kinds of content: a search key, which the device does not take over because it keeps
    // its own; a member the device does not know; and a contact without fields the device's own
    // form has. In each, the local snapshot cannot equal the server's copy, so a plain comparison
    // of the two would find a difference at each sync.
    const std::vector<Case> cases = {
        {"auto", "search_key", "fremder-schluessel"},
        {"login", "search_key", "fremder-schluessel"},
        {"auto", "spaeteres_feld", Json{{"stufe", 2}}},
        {"download", "spaeteres_feld", Json{{"stufe", 2}}},
        {"auto", "address_book", Json::array({short_contact})},  // without "phone" and "notes"
        {"download", "address_book", Json::array({short_contact})},
        {"login", "address_book", Json::array({short_contact})},
    };
    // One case per call, so that a failed assertion ends only its own case.
    auto run = [&](const Case& c) {
        // A fresh server for each case; the Device is created after it, because it keeps a
        // reference to the fake.
        SetUp();
        Device device(*fake_);
        records::Data own = with_mailboxes({"a@beispiel.de"});
        // Differs from the key in the server's copy, so the later check can tell a kept key from
        // one taken over.
        own.search_key = SecretString("eigener-schluessel");
        device.with_profile(own);
        Json server = snapshot_json(with_mailboxes({"a@beispiel.de", "b@beispiel.de"}));
        // Written into the JSON directly, past the typed records, so that the server holds exactly
        // this form.
        server["credentials"][c.member] = c.value;

        // For "auto" and "download" the device first connects to the empty server and records its
        // bases; the content arrives afterwards, as from another device. For "login" the first
        // exchange is the login itself, with no earlier bases.
        if (c.first != "login") {
            ASSERT_EQ(device.login().kind, Answer::Kind::value);
        }
        fake_->set_profile(email, server);
        const Answer first = c.first == "login" ? device.login() : device.sync(c.first);
        ASSERT_EQ(first.kind, Answer::Kind::value) << first.text;
        EXPECT_EQ(first.value["changed"], true);
        // The server's copy holds a and b, so a merge and a plain download both end with these
        // two, and one expectation fits all the cases.
        EXPECT_EQ(ids_of(device.data()), (std::vector<std::string>{id_a, id_b}));
        EXPECT_EQ(device.data().search_key, own.search_key);
        if (c.member == "address_book") {
            ASSERT_EQ(device.data().address_book.size(), 1u);
            EXPECT_EQ(device.data().address_book[0].name, "Erika");
        }

        // Nothing left to do: no PUT and no save.
        const std::string saved = file_bytes(device.h.credentials());
        fake_->clear_requests();
        // Two rounds, since a first sync might still settle something that only a second one shows
        // to be stable.
        for (int i = 0; i < 2; ++i)
            expect_value(device.sync(), Json{{"changed", false}, {"uploaded", false}});
        EXPECT_EQ(methods_of("/api/profile"), (std::vector<std::string>{"GET", "GET"}));
        EXPECT_EQ(file_bytes(device.h.credentials()), saved);

        // A later change here is uploaded without touching what only the server holds.
        ASSERT_TRUE(
            device.change([](records::Data& d) { d.knowledge_exclusions.insert("x@beispiel.de"); })
                .ok());
        expect_value(device.sync(),
                     Json{{"changed", false}, {"uploaded", true}, {"supplemented", false}});
        // The stored value must be the very one put there. The contact, for example, still has no
        // "phone" or "notes" after the device uploaded its own change, although the device now
        // holds that contact too.
        EXPECT_EQ(fake_->profile(email)["snapshot"]["credentials"][c.member], c.value);
        expect_value(device.sync(), Json{{"changed", false}, {"uploaded", false}});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + " with " + c.member);
        run(c);
    }
}

// ---- Two devices ------------------------------------------------------------------------------

TEST_F(CloudSync, TwoDevicesShareAMailboxAndConflictingEditsAreRefused) {
    Device one(*fake_);
    Device two(*fake_);
    one.with_profile(with_mailboxes({"a@beispiel.de"}));
    // An opened but empty store, unlike a new device without a file. The login of the second
    // device takes mailbox a from the server.
    two.with_profile(records::Data{});
    ASSERT_EQ(one.login().kind, Answer::Kind::value);
    ASSERT_EQ(two.login().kind, Answer::Kind::value);
    EXPECT_EQ(ids_of(two.data()), std::vector<std::string>{id_a});

    ASSERT_TRUE(one.change([](records::Data& d) {
                       EXPECT_TRUE(mail::upsert_account(d, mailbox("b@beispiel.de")).ok());
                   })
                    .ok());
    // One adds b and uploads; two only takes it over, with no upload of its own; one then has
    // nothing to do. So a change goes round once and does not come back as a new one.
    expect_value(one.sync(), Json{{"changed", false}, {"uploaded", true}, {"supplemented", false}});
    expect_value(two.sync(), Json{{"changed", true}, {"uploaded", false}, {"supplemented", false}});
    EXPECT_EQ(ids_of(two.data()), (std::vector<std::string>{id_a, id_b}));
    expect_value(one.sync(), Json{{"changed", false}, {"uploaded", false}});

    auto rename = [](const std::string& name) {
        // Captures the name by value, because the returned function is used after the parameter of
        // the outer lambda has gone.
        return [name](records::Data& d) { d.accounts[id_b].name = name; };
    };
    // Both devices start from the name "Anna". One makes it "Büro" and uploads, two makes it
    // "Zuhause". For the second sync base, server and device all differ in the same entry, so it
    // is refused and neither side is changed.
    ASSERT_TRUE(one.change(rename("Büro")).ok());
    ASSERT_TRUE(two.change(rename("Zuhause")).ok());
    ASSERT_EQ(one.sync().kind, Answer::Kind::value);
    const std::string revision = server_revision();
    expect_rejected(two.sync(),
                    "Postfächer: Derselbe Eintrag wurde gleichzeitig geändert. Die "
                    "bestehenden Daten bleiben erhalten.");
    EXPECT_EQ(two.data().accounts[id_b].name, "Zuhause");
    EXPECT_EQ(server_revision(), revision);
}

// ---- Applying a snapshot ----------------------------------------------------------------------

const std::string key_one = "rn_mail_" + std::string(64, 'a');
const std::string key_two = "rn_mail_" + std::string(64, 'b');

// Fails the writes of calendar.json; `before` runs first (to break the restore as well).
class CalendarWriteFails : public files::FileSystem {
  public:
    // Left empty, the calendar write just fails and the restore of the profile can go through.
    std::function<void()> before;
    files::FileSystem& real = files::system_files();
    bool create_directories(const fs::path& d) override { return real.create_directories(d); }
    int open_for_writing(const fs::path& f) override {
        // Matched by the start of the file name, so a name with something appended to
        // calendar.json is refused as well. Files with other names, the profile among them, are
        // written for real.
        if (f.filename().string().starts_with("calendar")) {
            if (before) before();
            return -1;
        }
        return real.open_for_writing(f);
    }
    long write(int fd, const char* d, std::size_t n) override { return real.write(fd, d, n); }
    bool flush(int fd) override { return real.flush(fd); }
    void close(int fd) override { real.close(fd); }
    bool exists(const fs::path& f) override { return real.exists(f); }
    bool remove(const fs::path& f) override { return real.remove(f); }
    bool rename(const fs::path& a, const fs::path& b) override { return real.rename(a, b); }
    void flush_directory(const fs::path& d) override { real.flush_directory(d); }
    files::FileRead read(const fs::path& f) override { return real.read(f); }
};

// Tests the write-back on its own, without a server: a local profile and calendar on disk, an
// incoming snapshot, and the digest of the local state that the caller believes to be current.
class Apply : public ::testing::Test {
  protected:
    // Fills each field that a snapshot must not simply replace, so that a loss shows up as a
    // difference. One test calls this once per case to put the same harness back to the starting
    // state.
    void SetUp() override {
        local_ = with_mailboxes({"a@beispiel.de"});
        local_.ui_preferences["theme"] = "dunkel";
        local_.knowledge_exclusions = {"nur-lokal"};
        local_.search_key = SecretString("such-schluessel");
        local_.cloud = Json{{"baseUrl", "https://konto.example"}};
        local_.incoming_cursors["a"] = records::Cursor{};
        local_.customer_mail_cursors["a"] = records::Cursor{};
        local_.ridge_note = ridgenote::Config{};
        local_.ridge_note->api_key = SecretString(key_one);
        local_.ridge_note->reply_style = "neutral";
        local_.ridge_note->categories = {{"k1", "Anfragen", ""}};
        ASSERT_TRUE(h_.write_profile(local_).ok());
        ASSERT_TRUE(h_.unlock().ok());
        ASSERT_TRUE(
            calendar_file::save_calendar(h_.state(), Json::array({event("alt", "Alt")})).ok());
        // Read back from the open store, so later comparisons are made against what the store
        // really holds and not against the values put together above.
        local_ = h_.held()->data;
    }
    // The expected digest as a caller would get it right before applying. Tests of outdated data
    // take it earlier and keep it.
    std::string digest() {
        auto s = profile::local_snapshot(h_.state());
        EXPECT_TRUE(s.ok());
        return profile::snapshot_digest(*s);
    }
    // The server's profile: mailbox b, one event, and the given edits of its credentials.
    Snapshot incoming(const std::function<void(Json&)>& edit = {}) {
        records::Data d = with_mailboxes({"b@beispiel.de"});
        d.knowledge_exclusions = {"vom-server"};
        // The same configuration and key as on the device, so by default the export cursors stay
        // valid. The cases that expect them to be dropped change exactly this part.
        d.ridge_note = local_.ridge_note;
        Json s = snapshot_json(d, Json::array({event("neu", "Neu")}));
        // Edits the JSON and not the records, because only there can a member be missing
        // altogether.
        if (edit) edit(s["credentials"]);
        return codec::read_value<Snapshot>(s).value();
    }
    // An unreadable calendar gives null, which then fails the comparison with the expected id.
    Json calendar() { return calendar_file::load_calendar(h_.state()).value_or(Json()); }

    test::CommandHarness h_;
    records::Data local_;
};

TEST_F(Apply, KeepsWhatBelongsToTheDevice) {
    auto applied = apply_profile_snapshot(h_.state(), incoming(), digest());
    ASSERT_TRUE(applied.ok()) << applied.error();
    const records::Data now = h_.held()->data;
    // Mailboxes are replaced, so a is gone. The exclusions checked below are joined instead, and
    // the connection record, search key and cursors stay those of the device.
    EXPECT_EQ(ids_of(now), std::vector<std::string>{id_b});
    EXPECT_EQ(now.cloud, local_.cloud);
    EXPECT_EQ(now.search_key, local_.search_key);
    EXPECT_EQ(now.incoming_cursors, local_.incoming_cursors);
    EXPECT_EQ(now.customer_mail_cursors, local_.customer_mail_cursors);
    EXPECT_EQ(now.knowledge_exclusions, (std::set<std::string>{"nur-lokal", "vom-server"}));
    EXPECT_EQ(calendar()[0]["id"], "neu");
    auto on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok());
    // Memory and disk must agree after a successful apply, or the next start would show another
    // state.
    EXPECT_EQ(*on_disk, now);
}

TEST_F(Apply, InterfacePreferencesAndExportCursorsFollowTheirRules) {
    struct Case {
        std::string label;
        std::function<void(Json&)> edit;
        std::map<std::string, Json> preferences;
        bool cursors_kept;
    };
    const std::map<std::string, Json> local_prefs = {{"theme", "dunkel"}};
    // A missing preferences member leaves the local ones alone, while an empty object clears them.
    // The cursors survive only with an unchanged configuration: another key, export switched on
    // under the same key, or no configuration at all drops them.
    const std::vector<Case> cases = {
        {"no preferences member", [](Json& c) { c.erase("ui_preferences"); }, local_prefs, true},
        {"empty preferences", [](Json& c) { c["ui_preferences"] = Json::object(); }, {}, true},
        {"other key", [](Json& c) { c["ridge_note"]["apiKey"] = key_two; }, {}, false},
        {"export switched on",
         [](Json& c) {
             c["ridge_note"]["knowledgeStorage"] = true;
             c["ridge_note"]["customerMailSync"] = true;
         },
         {},
         false},
        {"no ridgenote", [](Json& c) { c.erase("ridge_note"); }, {}, false},
    };
    for (const auto& c : cases) {
        // Each apply rewrites the store, so the starting state is restored before the next case.
        SetUp();
        auto applied = apply_profile_snapshot(h_.state(), incoming(c.edit), digest());
        ASSERT_TRUE(applied.ok()) << c.label << ": " << applied.error();
        EXPECT_EQ(h_.held()->data.ui_preferences, c.preferences) << c.label;
        // SetUp stores one cursor, so an empty container means it was dropped.
        EXPECT_EQ(h_.held()->data.customer_mail_cursors.empty(), !c.cursors_kept) << c.label;
    }
}

TEST_F(Apply, ACalendarChangedSinceTheSnapshotWritesNothing) {
    // Taken before the calendar is saved again. The digest covers the calendar too, so this value
    // is out of date when the snapshot is applied, although the profile itself has not changed.
    const std::string expected = digest();
    ASSERT_TRUE(
        calendar_file::save_calendar(h_.state(), Json::array({event("zwischen", "Z")})).ok());
    const std::string saved = file_bytes(h_.credentials());
    auto applied = apply_profile_snapshot(h_.state(), incoming(), expected);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), changed_during_apply);
    // The profile file is compared by its bytes, so that a write of the same content would also be
    // noticed.
    EXPECT_EQ(file_bytes(h_.credentials()), saved);
    EXPECT_EQ(calendar()[0]["id"], "zwischen");
    EXPECT_EQ(h_.held()->data, local_);
}

TEST_F(Apply, AnUnwritableCalendarPutsTheOldProfileBack) {
    CalendarWriteFails files;
    // The failing file system is handed to this one call only. The new profile gets written, the
    // calendar does not, and the old profile has to be written back, in memory and on disk.
    auto applied = apply_profile_snapshot(h_.state(), incoming(), digest(), files);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), "Die Datei konnte nicht geschrieben werden.");
    EXPECT_EQ(h_.held()->data, local_);
    auto on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(*on_disk, local_);
    EXPECT_EQ(calendar()[0]["id"], "alt");
}

TEST_F(Apply, ARestoreThatFailsTooSaysThatThePartIsSaved) {
    // While the calendar write fails, a plain file takes the data folder's place, so the restore
    // of the profile cannot be written either.
    const fs::path away = h_.dir().string() + ".weg";
    CalendarWriteFails files;
    files.before = [&] {
        fs::rename(h_.dir(), away);
        std::ofstream(h_.dir()) << "kein Ordner";
    };
    auto applied = apply_profile_snapshot(h_.state(), incoming(), digest(), files);
    // Checked before the clean-up: if the folder had never been moved, the remove below would be
    // aimed at the real data folder. The folder is put back before the remaining checks, because
    // they read from it.
    ASSERT_TRUE(fs::exists(away));
    fs::remove(h_.dir());
    fs::rename(away, h_.dir());
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), partly_saved);
    // The state the sentence stands for: the open store has the old data again, while the file on
    // disk already holds mailbox b beside the old calendar.
    EXPECT_EQ(h_.held()->data, local_);
    auto on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(ids_of(*on_disk), std::vector<std::string>{id_b});
    EXPECT_EQ(calendar()[0]["id"], "alt");
}

TEST_F(Apply, RefusesABadSnapshotAndALockedStore) {
    const std::string saved = file_bytes(h_.credentials());
    Snapshot bad = incoming();
    // The snapshot is sound apart from its version, so the refusal can only come from that.
    bad.version = 2;
    auto refused = apply_profile_snapshot(h_.state(), bad, digest());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Unbekannte Profilversion.");

    // Taken while the calendar can still be read; once the file is broken, building the local
    // snapshot is expected to fail.
    const std::string expected = digest();
    std::ofstream(calendar_file::calendar_path(h_.state())) << "{kaputt";
    auto broken = apply_profile_snapshot(h_.state(), incoming(), expected);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), "Ungültiger lokaler Kalender.");

    // Empties the held store, which is how a locked one looks. The guard lives only inside this
    // if, so the lock is released before the next apply asks for it.
    if (auto g = h_.state().store->lock()) **g = nullptr;
    auto locked = apply_profile_snapshot(h_.state(), incoming(), std::string(64, '0'));
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "Bitte den App-Speicher entsperren.");
    // One check for all three refusals: none of them wrote the profile file.
    EXPECT_EQ(file_bytes(h_.credentials()), saved);
}

}  // namespace
}  // namespace quill::cloud
