/*
 * Checks how an invitation item, in the JSON shape the calendar reader delivers, becomes a
 * calendar event, and how the replaced instance of a series is found. time_of() and item() build a
 * valid invitation, a test alters one part of it, and apply_invitation() or
 * read_recurrence_instance() answers with a value or a German error text. Event times are expected
 * as local text to the minute in the event's own zone, so times from other zones must be converted
 * first. The last test feeds in malformed shapes, which must give an answer instead of an
 * exception.
 */
#include "invitations/invitation_event.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/sha256.hpp"

namespace {

using nlohmann::json;
using namespace quill::invitation_event;

// Value and zone are not matched against each other, so a test can pair a "Z" time with
// Europe/Berlin.
json time_of(const char* value, const char* zone = "Europe/Berlin", bool all_day = false) {
    return json{{"value", value}, {"timezone", zone}, {"allDay", all_day}};
}

// Without an end the JSON null stays in place and the event's end has to be derived. The five-hour
// duration differs from the derived hour, so reading it would show up in the result.
json item(json start, json end = nullptr) {
    return json{{"uid", "termin-1@example.test"},
                {"title", "Planung"},
                {"start", std::move(start)},
                {"end", std::move(end)},
                {"location", "Raum 4"},
                {"description", "Bitte vorbereiten."},
                {"sequence", 2},
                {"organizer", {{"address", "eva@example.test"}}},
                {"duration", "PT5H"}};
}

TEST(InvitationEvent, LocalTimeText) {
    // The result has at most 16 bytes, down to the minute. A bare date gets midnight added, and a
    // shorter text comes back unchanged. The "Z" is cut off with the seconds, so the zone has to
    // be taken from elsewhere.
    EXPECT_EQ(local_time_text("2024-05-01"), "2024-05-01T00:00");
    EXPECT_EQ(local_time_text("2024-05-01T10:00:00Z"), "2024-05-01T10:00");
    EXPECT_EQ(local_time_text("2024-05-01T10:00"), "2024-05-01T10:00");
    EXPECT_EQ(local_time_text("2024-05"), "2024-05");
    // A two-byte character across the cut is left out whole.
    EXPECT_EQ(local_time_text("2024-05-01T10:0\xC3\xA4"), "2024-05-01T10:0");
}

TEST(InvitationEvent, TheEventKeepsTheInvitationsTimesAndZone) {
    const json event = apply_invitation(item(time_of("2024-05-01T10:00:00"))).value();
    // The whole event is compared, including the fixed colour and the empty date lists.
    // "description" arrives as "notes", and the organizer is reduced to the address.
    EXPECT_EQ(event, (json{{"id", quill::platform::crypto::sha256_hex("termin-1@example.test")},
                           {"uid", "termin-1@example.test"},
                           {"title", "Planung"},
                           {"start", "2024-05-01T10:00"},
                           {"end", "2024-05-01T11:00"},  // an hour; "duration" is not read
                           {"timezone", "Europe/Berlin"},
                           {"allDay", false},
                           {"location", "Raum 4"},
                           {"notes", "Bitte vorbereiten."},
                           {"rrule", nullptr},
                           {"sequence", 2},
                           {"organizer", "eva@example.test"},
                           {"color", "blue"},
                           {"exdates", json::array()},
                           {"rdates", json::array()}}));

    const json all_day = apply_invitation(item(time_of("2024-05-01", "", true))).value();
    EXPECT_EQ(all_day["start"], "2024-05-01T00:00");
    // The end of an all-day event is exclusive: one day on 1 May ends at midnight on 2 May. The
    // empty zone becomes Europe/Berlin.
    EXPECT_EQ(all_day["end"], "2024-05-02T00:00");
    EXPECT_EQ(all_day["allDay"], true);
    EXPECT_EQ(all_day["timezone"], "Europe/Berlin");

    const json utc = apply_invitation(item(time_of("2024-05-01T10:00:00Z", "UTC"),
                                           time_of("2024-05-01T12:00:00Z")))
                         .value();
    EXPECT_EQ(utc["start"], "2024-05-01T10:00");
    // The end was given as 12:00Z beside the zone name Europe/Berlin. It stays 12:00 in the UTC
    // event, so that name does not shift it.
    EXPECT_EQ(utc["end"], "2024-05-01T12:00");
    EXPECT_EQ(utc["timezone"], "UTC");

    json bare = item(json{{"value", "2024-05-01T10:00:00"}});
    bare.erase("title");
    const json defaults = apply_invitation(bare).value();
    EXPECT_EQ(defaults["title"], "Termin");
    EXPECT_EQ(defaults["timezone"], "Europe/Berlin");
    EXPECT_EQ(defaults["allDay"], false);
    // Only a missing title is replaced by "Termin"; an empty one is kept as it is.
    bare["title"] = "";
    EXPECT_EQ(apply_invitation(bare).value()["title"], "");

    // The id depends on the UID alone.
    json other = item(time_of("2025-01-01T08:00:00"));
    other["title"] = "Anders";
    // Start and title differ here and the id does not, so a later message with the same UID leads
    // to the same id.
    EXPECT_EQ(apply_invitation(other).value()["id"], event["id"]);
}

TEST(InvitationEvent, Refusals) {
    // Both the start value and the UID are missing, so the error text shows which check comes
    // first.
    json no_start = item(json{{"timezone", "Europe/Berlin"}});
    no_start.erase("uid");  // the start is checked first
    EXPECT_EQ(apply_invitation(no_start).error(), "Die Einladung enthält keinen gültigen Beginn.");
    // An empty string, a number and null are refused alike, with the same text as a missing UID
    // would suggest to the user.
    for (const json& uid : {json(""), json(7), json()}) {
        json bad = item(time_of("2024-05-01T10:00:00"));
        bad["uid"] = uid;
        EXPECT_EQ(apply_invitation(bad).error(), "Die Einladung enthält keine Termin-ID.");
    }
    // The invitation reader has already read a Windows zone name as its IANA zone; what reaches
    // here under another name is no zone at all.
    EXPECT_EQ(
        apply_invitation(item(time_of("2024-05-01T10:00:00", "Customized Time Zone"))).error(),
        "Unbekannte Zeitzone. Bitte eine IANA-Zeitzone wie Europe/Berlin wählen.");
    EXPECT_EQ(apply_invitation(item(time_of("2024-05-01T10:00:00"), time_of("2024-05-01T09:00:00")))
                  .error(),
              "Ungültige Termindauer.");
    // Texts of other lengths give an answer, never an abort.
    EXPECT_FALSE(apply_invitation(item(time_of("2024-5-1"))).ok());
    // With no end given, the derived hour would lead to 00:30 in the year 10000, which no longer
    // fits a four-digit year.
    EXPECT_FALSE(apply_invitation(item(time_of("9999-12-31T23:30:00"))).ok());
}

TEST(InvitationEvent, ExceptionAndExtraDatesLandInTheEventsZone) {
    struct Case {
        json entries;
        json expected;
    };
    // An empty zone means the event's zone, and a bare date means midnight. In January Berlin is
    // one hour ahead of UTC, so 09:00Z becomes 10:00; 04:00 in New York is also 09:00Z and gives
    // the same. In the last case a numeric value and an entry that is no object are skipped
    // without refusing the invitation.
    const Case cases[] = {
        {json::array(
             {{{"value", "20240108T100000,20240115T100000"}, {"timezone", "Europe/Berlin"}}}),
         json::array({"2024-01-08T10:00", "2024-01-15T10:00"})},
        // The empty piece after a trailing comma and an unreadable piece are dropped.
        {json::array({{{"value", "20240108T100000,"}, {"timezone", ""}},
                      {{"value", "gestern"}, {"timezone", ""}}}),
         json::array({"2024-01-08T10:00"})},
        {json::array({{{"value", "20240108"}, {"timezone", ""}}}),
         json::array({"2024-01-08T00:00"})},
        // UTC and another zone are carried into Berlin's wall clock.
        {json::array({{{"value", "20240108T090000Z"}, {"timezone", ""}}}),
         json::array({"2024-01-08T10:00"})},
        {json::array({{{"value", "20240108T040000"}, {"timezone", "America/New_York"}}}),
         json::array({"2024-01-08T10:00"})},
        {json::array({{{"value", 5}, {"timezone", nullptr}}, "kein Objekt"}), json::array()},
    };
    for (const Case& c : cases) {
        json invitation = item(time_of("2024-01-01T10:00:00"));
        // The same entries go in as exceptions and as extra dates, because one set of rules has to
        // hold for both lists.
        invitation["recurrence"] = {
            {"rule", "FREQ=WEEKLY"}, {"excluded", c.entries}, {"dates", c.entries}};
        auto event = apply_invitation(invitation);
        ASSERT_TRUE(event.ok()) << c.entries.dump() << ": " << event.error();
        EXPECT_EQ(event.value()["exdates"], c.expected) << c.entries.dump();
        EXPECT_EQ(event.value()["rdates"], c.expected) << c.entries.dump();
        EXPECT_EQ(event.value()["rrule"], "FREQ=WEEKLY");
    }

    // A piece in a zone the table lacks is dropped; the rest of the invitation stays.
    json unknown = item(time_of("2024-01-01T10:00:00"));
    // Both timed pieces of the first entry are dropped. The bare date survives in the same unknown
    // zone as midnight on 29 January, as it has no time of day to convert.
    const json mixed = json::array(
        {{{"value", "20240108T100000,20240122T100000"}, {"timezone", "Customized Time Zone"}},
         {{"value", "20240115T100000"}, {"timezone", "Europe/Berlin"}},
         {{"value", "20240129"}, {"timezone", "Customized Time Zone"}}});
    unknown["recurrence"] = {{"rule", "FREQ=WEEKLY"}, {"excluded", mixed}, {"dates", mixed}};
    auto kept = apply_invitation(unknown);
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept.value()["exdates"], json::array({"2024-01-15T10:00", "2024-01-29T00:00"}));
    EXPECT_EQ(kept.value()["rdates"], json::array({"2024-01-15T10:00", "2024-01-29T00:00"}));

    // The replaced instance in such a zone still refuses: without it the change would land on
    // the whole series.
    json instance = item(time_of("2024-01-01T10:00:00"));
    instance["recurrence"] = {{"instance", time_of("2024-01-08T10:00:00", "Customized Time Zone")}};
    // Both functions have to report the same text, whichever of them the caller uses.
    EXPECT_EQ(read_recurrence_instance(instance).error(), "Unbekannte Ausnahmezeitzone.");
    EXPECT_EQ(apply_invitation(instance).error(), "Unbekannte Ausnahmezeitzone.");
}

TEST(InvitationEvent, TheReplacedInstance) {
    struct Case {
        json instance;
        std::optional<std::string> expected;
    };
    // std::nullopt stands for an invitation that replaces no single instance; this is a success
    // without a value, not an error. In May Berlin is two hours ahead of UTC, so 08:00Z becomes
    // 10:00.
    const Case cases[] = {
        {time_of("2024-05-01", "", true), "2024-05-01T00:00"},
        {time_of("2024-05-08T10:00:00", "Europe/Berlin"), "2024-05-08T10:00"},
        {time_of("2024-05-08T08:00:00Z", "UTC"), "2024-05-08T10:00"},
        {time_of("2024-05-08T10:00:00", ""), "2024-05-08T10:00"},
        {json{{"value", nullptr}}, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        json invitation = item(time_of("2024-05-01T10:00:00"));
        invitation["recurrence"] = {{"instance", c.instance}};
        EXPECT_EQ(read_recurrence_instance(invitation).value(), c.expected) << c.instance.dump();
        const json event = apply_invitation(invitation).value();
        // Without an instance the key has to be absent, not null.
        if (c.expected)
            EXPECT_EQ(event["recurrenceId"], *c.expected);
        else
            EXPECT_FALSE(event.contains("recurrenceId"));
    }
    // An event in UTC keeps a UTC instance as it is.
    json utc = item(time_of("2024-05-01T10:00:00Z", "UTC"));
    utc["recurrence"] = {{"instance", time_of("2024-05-08T10:00:00Z", "UTC")}};
    EXPECT_EQ(read_recurrence_instance(utc).value(), "2024-05-08T10:00");
}

}  // namespace

namespace {

TEST(InvitationEvent, OddShapesGiveAnAnswer) {
    const json odd[] = {
        json(),
        json::array({1, 2}),
        json{{"start", "2024-05-01"}},
        json{{"uid", "u"}, {"start", {{"value", 20240501}}}},
        json{{"uid", "u"}, {"start", time_of("2024-05-01T10:00:00")}, {"recurrence", "FREQ=DAILY"}},
        json{{"uid", "u"},
             {"start", time_of("2024-05-01T10:00:00")},
             {"recurrence", {{"excluded", {{"value", ","}}}, {"dates", "20240502"}}}},
        json{{"uid", "u"},
             {"start", time_of("2024-05-01T10:00:00")},
             {"recurrence", {{"instance", "2024-05-08"}, {"rule", 7}}}},
        json{{"uid", "u"}, {"start", time_of("2024-05-01T10:00:00", "")}, {"organizer", "eva"}},
        json{{"uid", "u"}, {"start", time_of("\xFF\xFE-05-01T10:00:00")}},
    };
    for (const json& item : odd) {
        // The replace handler is needed for the item with the bytes FF FE: dump() throws on
        // invalid UTF-8 by default, which would end the test before the call under test.
        const std::string shown = item.dump(-1, ' ', false, json::error_handler_t::replace);
        // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its
        // own. The starting error is overwritten by the assignment.
        quill::Result<json> event = quill::fail("nicht gelaufen");
        ASSERT_NO_THROW(event = apply_invitation(item)) << shown;
        if (event.ok()) {
            // Either outcome is accepted, but a success must be an object and an error must be a
            // sentence ending in a full stop.
            EXPECT_TRUE(event.value().is_object()) << shown;
        } else {
            EXPECT_TRUE(event.error().ends_with(".")) << shown << ": " << event.error();
        }
        // Called on its own as well, since apply_invitation() may refuse an item before it gets to
        // the instance. Only the absence of an exception counts here.
        EXPECT_NO_THROW(read_recurrence_instance(item)) << shown;
    }
}

}  // namespace
