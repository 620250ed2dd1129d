/*
 * Checks which calendars are offered for an invitation and which one is chosen in advance.
 * mailbox_match compares a calendar's user name with the mail account, collect_calendar_targets
 * turns probe results into entries, and preselect picks an id from them or null. The last group
 * runs list_invitation_targets, which joins these steps with the profile, the calendar file and
 * the stored default. Its tests need an unlocked profile, which the fixture's profile() sets up.
 */
#include "invitations/invitation_targets.hpp"

#include <gtest/gtest.h>

#include "calendar/calendar_file.hpp"
#include "profile/files.hpp"
#include "support/caldav_seams.hpp"
#include "support/command_harness.hpp"

namespace {

using nlohmann::json;
using namespace quill;
using namespace quill::invitation_targets;

// Address and user name differ, so a match by one cannot hide a failing match by the other; the
// capitals in the address test that case is ignored on the account's side too.
records::AccountConfig account() {
    records::AccountConfig a = test::plain_account("Anna@Beispiel.de");
    a.username = "anna";
    return a;
}

TEST(InvitationTargets, MailboxMatch) {
    const records::AccountConfig a = account();
    // White space around the name is removed before comparing, including the no-break space U+00A0
    // and the ideographic space U+3000, and the rest may equal either the address or the user
    // name.
    for (const char* name :
         {"anna@beispiel.de", "  ANNA@BEISPIEL.DE\t", "Anna", "\u00a0anna\u3000"})
        EXPECT_TRUE(mailbox_match(json(name), a)) << name;
    for (const json& name :
         {json(""), json(" \n "), json("anna@beispiel.de."), json("änna"), json(7), json()})
        EXPECT_FALSE(mailbox_match(name, a)) << name.dump();
    // Only ASCII letters ignore their case.
    records::AccountConfig umlaut = a;
    umlaut.username = "jörg";
    // J, R and G are folded while "ö" has the same bytes on both sides. "Ö" in the next line has
    // other bytes and is not folded.
    EXPECT_TRUE(mailbox_match(json("JöRG"), umlaut));
    EXPECT_FALSE(mailbox_match(json("JÖRG"), umlaut));
}

// "writable" is JSON because a probe has three answers: true, false, and null for unknown rights.
json probe(const char* id, const char* username, json writable, json primary = false,
           const char* kind = "caldav") {
    return json{{"id", id},
                {"name", std::string("Profil ") + id},
                {"kind", kind},
                {"username", username},
                {"writable", writable},
                {"primary", primary}};
}

TEST(InvitationTargets, CollectKeepsWritableAndUnknownCalDavCalendars) {
    const json events = json::array({{{"uid", "u-1"}, {"sourceId", "b"}},
                                     {{"uid", "u-1"}, {"sourceId", ""}},
                                     {{"uid", "andere"}, {"sourceId", "a"}}});
    // "c" is dropped for a plain false, "d" for its kind, and the empty object for having no kind
    // at all. "b" with null and "e" with a text stay, since just a definite false rules a CalDAV
    // calendar out. The order of the probes is kept.
    const std::vector<json> probes = {probe("a", "anna", true, true),
                                      probe("b", "fremd", nullptr),
                                      probe("c", "anna", false),
                                      probe("d", "anna", true, false, "ical"),
                                      json::object(),
                                      probe("e", "anna", "ja")};
    const std::vector<json> targets = collect_calendar_targets(probes, account(), events, "u-1");
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0], (json{{"id", "a"},
                                {"name", "Profil a"},
                                {"mailboxMatch", true},
                                {"writable", true},
                                {"primary", true},
                                {"existing", false}}));
    EXPECT_EQ(targets[1]["id"], "b");
    EXPECT_EQ(targets[1]["writable"], nullptr);
    // An event with UID "u-1" names "b" as its source. "a" stays unmarked because its event has
    // another UID, and the event with an empty source marks none of these.
    EXPECT_EQ(targets[1]["existing"], true);
    EXPECT_EQ(targets[1]["mailboxMatch"], false);
    EXPECT_EQ(targets[2]["id"], "e");

    // Events that are no list mark nothing.
    EXPECT_EQ(collect_calendar_targets(probes, account(), json::object(), "u-1")[1]["existing"],
              false);
}

json entry(const char* id, bool match, json writable = true, bool primary = false,
           bool existing = false) {
    return json{{"id", id},
                {"mailboxMatch", match},
                {"writable", writable},
                {"primary", primary},
                {"existing", existing}};
}

// Leaves out "writable" and "primary", as the real list does for the local calendar.
json local(bool existing = false) {
    return json{{"id", "local"}, {"mailboxMatch", false}, {"existing", existing}};
}

// Calendars that already hold the event decide first: a single one wins, several leave it to the
// one that is the mailbox's, and otherwise nothing is chosen. Failing that, the stored default
// counts if it is the mailbox's, then its single primary, then its single writable calendar. In
// the second case "a" and "b" both hold the event, but "a" alone matches the mailbox, so it beats
// the default "b".
TEST(InvitationTargets, Preselection) {
    struct Case {
        const char* what;
        json calendars;
        std::optional<std::string> stored_default;
        // JSON rather than text, because null stands for leaving the choice to the user.
        json selected;
    };
    const Case cases[] = {
        {"the local calendar alone", json::array({local()}), std::nullopt, "local"},
        {"stored in the mailbox's calendar of two",
         json::array(
             {entry("a", true, true, false, true), entry("b", false, true, false, true), local()}),
         "b", "a"},
        {"stored in two, neither the mailbox's, a default notwithstanding",
         json::array(
             {entry("a", false, true, false, true), entry("b", false, true, false, true), local()}),
         "a", nullptr},
        {"stored in two of the mailbox's",
         json::array(
             {entry("a", true, true, false, true), entry("b", true, true, false, true), local()}),
         std::nullopt, nullptr},
        {"stored locally only", json::array({entry("a", true, true, true), local(true)}),
         std::nullopt, "local"},
        {"the stored default among the mailbox's",
         json::array({entry("a", true, true, true), entry("b", true), local()}), "b", "b"},
        {"a default that is not the mailbox's",
         json::array({entry("a", false), entry("b", true), entry("c", true), local()}), "a",
         nullptr},
        {"the default local never counts",
         json::array({entry("a", true), entry("b", true), local()}), "local", nullptr},
        {"the one primary", json::array({entry("a", true), entry("b", true, true, true), local()}),
         std::nullopt, "b"},
        {"two primaries",
         json::array({entry("a", true, true, true), entry("b", true, true, true), local()}),
         std::nullopt, nullptr},
        {"unknown rights are never chosen by rules 4 and 5",
         json::array({entry("a", true, nullptr, true), local()}), std::nullopt, nullptr},
        {"the one writable of the mailbox",
         json::array({entry("a", true), entry("b", false), local()}), std::nullopt, "a"},
        {"an entry whose id is no text",
         json::array({json{{"id", 5}, {"existing", true}}, local()}), std::nullopt, nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preselect(c.calendars, c.stored_default), c.selected) << c.what;
}

class InvitationTargetList : public ::testing::Test {
  protected:
    // Needed at the start of each test that wants an unlocked profile. A failed ASSERT in here
    // merely returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test as well.
    void profile(std::vector<records::Source> sources) {
        records::Data data;
        data.accounts["a"] = account();
        data.calendars = std::move(sources);
        ASSERT_TRUE(h_.write_profile(data).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }
    test::CommandHarness h_;
};

TEST_F(InvitationTargetList, WithoutSourcesTheLocalCalendarIsChosen) {
    ASSERT_NO_FATAL_FAILURE(profile({}));
    EXPECT_EQ(list_invitation_targets(h_.state(), account(), "").value(),
              (json{{"calendars", json::array({{{"id", "local"},
                                                {"name", "Quillmarch-Kalender (ohne CalDAV)"},
                                                {"mailboxMatch", false},
                                                {"existing", false}}})},
                    {"selectedId", "local"},
                    {"accountEmail", "Anna@Beispiel.de"}}));
    // An empty UID finds only an event with an empty UID.
    ASSERT_TRUE(
        calendar_file::save_calendar(h_.state(), json::array({{{"id", "x"},
                                                               {"uid", ""},
                                                               {"title", "Leer"},
                                                               {"start", "2024-01-01T10:00"},
                                                               {"end", "2024-01-01T11:00"}}}))
            .ok());
    EXPECT_EQ(
        list_invitation_targets(h_.state(), account(), "").value()["calendars"][0]["existing"],
        true);
    // "x" is the id of the stored event, not its UID, so it must not mark the calendar.
    EXPECT_EQ(
        list_invitation_targets(h_.state(), account(), "x").value()["calendars"][0]["existing"],
        false);
}

TEST_F(InvitationTargetList, SubscriptionsAndUnreachableServers) {
    // Neither needs a server: a subscription is never probed, an unknown name never resolves.
    caldav::Source file = test::calendar_source("/abo.ics", "ical", "anna");
    // The user name "anna" equals the account's, which gives the mailbox match expected below even
    // though the server cannot be asked.
    caldav::Source away = test::calendar_source("/anna/", "caldav", "anna");
    away.url = "https://nirgends.test/anna/";
    ASSERT_NO_FATAL_FAILURE(profile({file, away}));
    auto ca = test::TestCa::shared();
    ASSERT_TRUE(ca.ok()) << ca.error();
    test::CalendarSeams world = test::calendar_seams(**ca, 1);
    // The seams keep just a pointer, so the cache has to outlive the call below.
    caldav::ProbeCache cache;
    world.seams.probe_cache = &cache;
    const json targets = list_invitation_targets(h_.state(), account(), "u", world.seams).value();
    // The two entries are the unreachable calendar and the local one; the subscription is left
    // out.
    ASSERT_EQ(targets["calendars"].size(), 2u) << targets.dump();
    EXPECT_EQ(targets["calendars"][0]["id"], away.id);
    EXPECT_EQ(targets["calendars"][0]["writable"], nullptr);
    EXPECT_EQ(targets["calendars"][0]["mailboxMatch"], true);
    // The unreachable calendar has unknown rights and is not chosen by itself, and the local one
    // is chosen without an event or a default only when it stands alone.
    EXPECT_EQ(targets["selectedId"], nullptr);
    // No request may have gone out for either source.
    EXPECT_TRUE(world.sent->empty());
}

TEST_F(InvitationTargetList, Failures) {
    // Nothing has been unlocked yet, so the missing profile is what gets reported.
    EXPECT_EQ(list_invitation_targets(h_.state(), account(), "").error(),
              "Bitte zuerst anmelden oder entsperren.");
    ASSERT_NO_FATAL_FAILURE(profile({}));
    // An unparsable calendar file is an error; treating it as empty would hide that the event may
    // already be stored.
    ASSERT_TRUE(
        files::write_file_atomic(calendar_file::calendar_path(h_.state()), "kein json").ok());
    EXPECT_EQ(list_invitation_targets(h_.state(), account(), "").error(),
              "Kalender konnte nicht gelesen werden.");
    // The calendar is made readable again so that the broken preferences are the next thing to
    // fail.
    ASSERT_TRUE(files::write_file_atomic(calendar_file::calendar_path(h_.state()), "[]").ok());
    ASSERT_TRUE(
        files::write_file_atomic(calendar_file::calendar_preferences_path(h_.state()), "{").ok());
    EXPECT_EQ(list_invitation_targets(h_.state(), account(), "").error(),
              "Standardkalender konnte nicht geladen werden.");
    // The preferences are still broken at this point, so the expected text also shows that the
    // lock is checked before they are read.
    h_.poison_store();
    EXPECT_EQ(list_invitation_targets(h_.state(), account(), "").error(),
              "Kalender ist beschäftigt.");
}

}  // namespace
