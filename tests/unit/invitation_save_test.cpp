/*
 * Checks how an invitation enters the calendar, first as a merge in memory and then through the
 * file. The merge tests hand a JSON list to merge_invitation_event, whose flag says whether the
 * record is a cancellation, and look at the changed list or at the error text. An event is matched
 * by UID within the chosen calendar and guarded by its sequence number. The later tests run
 * check_invitation_event and save_invitation_event on a temporary profile, where a refusal must
 * leave the stored calendar as it was.
 */
#include "invitations/invitation_save.hpp"

#include <gtest/gtest.h>

#include "calendar/calendar_file.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using namespace quill;
using namespace quill::invitation_save;

// Shares the UID "u-1" with stored() but differs in id, title and times, so a merged event shows
// which side each member came from. The sequence is JSON so that a case can also pass null or a
// floating-point number.
json incoming(json sequence = 1) {
    return json{{"id", "neu"},
                {"uid", "u-1"},
                {"title", "Neu"},
                {"start", "2024-05-01T10:00"},
                {"end", "2024-05-01T11:00"},
                {"timezone", "Europe/Berlin"},
                {"sequence", sequence},
                {"location", "Raum 2"},
                {"response", "ACCEPTED"}};
}

// A null sequence or source leaves the member out altogether instead of storing null. Without
// "sourceId" the event belongs to the local calendar.
json stored(json sequence = 1, json source = nullptr) {
    json e{{"id", "alt"},
           {"uid", "u-1"},
           {"title", "Alt"},
           {"start", "2024-05-01T09:00"},
           {"end", "2024-05-01T10:00"},
           {"timezone", "Europe/Berlin"},
           {"reminderMinutes", 15},
           {"color", "green"},
           {"overrides", {{"2024-05-08T10:00", nullptr}}},
           {"notesLocal", "nur hier"}};
    if (!sequence.is_null()) e["sequence"] = sequence;
    if (!source.is_null()) e["sourceId"] = source;
    return e;
}

TEST(InvitationMerge, AReplacementKeepsTheCalendarsOwnMembers) {
    json events = json::array({stored()});
    ASSERT_TRUE(merge_invitation_event(events, incoming(), false, "local").ok());
    ASSERT_EQ(events.size(), 1u);
    json expected = incoming();
    // The result is the incoming event with four members carried over from the stored one: id,
    // reminder, colour and overrides. Keeping the id means that the replaced event can still be
    // found under it.
    expected["id"] = "alt";
    expected["reminderMinutes"] = 15;
    expected["color"] = "green";
    expected["overrides"] = {{"2024-05-08T10:00", nullptr}};
    EXPECT_EQ(events[0], expected);  // "notesLocal" is not kept

    // Saving the same invitation again leaves one event as it was.
    ASSERT_TRUE(merge_invitation_event(events, incoming(), false, "local").ok());
    EXPECT_EQ(events, json::array({expected}));
}

// A merge is refused when the incoming sequence is lower than the stored one; an equal one passes.
// A missing or textual sequence counts as 0, so "7" does not block 0. The floating-point 2.0 is
// not read as 2 and loses against 1.
TEST(InvitationMerge, Sequences) {
    struct Case {
        json stored_sequence;
        json incoming_sequence;
        bool accepted;
    };
    const Case cases[] = {
        {3, 2, false},
        {3, 3, true},
        {3, 4, true},
        {nullptr, 0, true},
        {nullptr, nullptr, true},
        {1, nullptr, false},
        {1, -5, false},
        {-2, 0, true},
        {"7", 0, true},
        {1, 2.0, false},
    };
    for (const Case& c : cases) {
        json events = json::array({stored(c.stored_sequence)});
        const json before = events;
        json in = incoming(c.incoming_sequence);
        // incoming(null) writes a null member, so it is erased to test an event that has none;
        // stored() leaves it out by itself.
        if (c.incoming_sequence.is_null()) in.erase("sequence");
        auto merged = merge_invitation_event(events, in, false, "local");
        EXPECT_EQ(merged.ok(), c.accepted) << c.stored_sequence << " <- " << c.incoming_sequence;
        if (!c.accepted) {
            EXPECT_EQ(merged.error(), "Ein neuerer Terminstand ist bereits gespeichert.");
            // The refusal has to come before the first change to the list, so the copy taken
            // beforehand must still be equal.
            EXPECT_EQ(events, before);
        }
    }
}

TEST(InvitationMerge, OccurrencesAndCancellations) {
    // One changed occurrence: an override of exactly six members, the series unchanged.
    json events = json::array({stored(2)});
    json occurrence = incoming(2);
    // A "recurrenceId" that is not null turns the event into a single occurrence, and its text
    // becomes the key in "overrides".
    occurrence["recurrenceId"] = "2024-05-15T10:00";
    // With "response" gone and "notes" never set, both must appear in the override as null rather
    // than be left out.
    occurrence.erase("response");
    ASSERT_TRUE(merge_invitation_event(events, occurrence, false, "local").ok());
    EXPECT_EQ(events[0]["overrides"]["2024-05-15T10:00"], (json{{"start", "2024-05-01T10:00"},
                                                                {"end", "2024-05-01T11:00"},
                                                                {"title", "Neu"},
                                                                {"location", "Raum 2"},
                                                                {"notes", nullptr},
                                                                {"response", nullptr}}));
    EXPECT_EQ(events[0]["title"], "Alt");
    EXPECT_EQ(events[0]["sequence"], 2);

    // A cancelled occurrence, by record or by an incoming event marked cancelled, is null.
    occurrence["cancelled"] = true;
    // The cancellation argument stays false here: the event's own "cancelled" member is enough,
    // and the null replaces the override written above under the same key.
    ASSERT_TRUE(merge_invitation_event(events, occurrence, false, "local").ok());
    EXPECT_EQ(events[0]["overrides"]["2024-05-15T10:00"], nullptr);
    json record{{"uid", "u-1"}, {"sequence", 3}, {"recurrenceId", "2024-05-22T10:00"}};
    ASSERT_TRUE(merge_invitation_event(events, record, true, "local").ok());
    EXPECT_EQ(events[0]["overrides"]["2024-05-22T10:00"], nullptr);
    EXPECT_FALSE(events[0].contains("cancelled"));
    // The record carries sequence 3, yet the series stays at 2, because a change to one occurrence
    // does not raise the sequence of the whole event.
    EXPECT_EQ(events[0]["sequence"], 2);

    // An override member that is no object is replaced by one.
    json odd = json::array({stored(2)});
    odd[0]["overrides"] = "kaputt";
    ASSERT_TRUE(merge_invitation_event(odd, record, true, "local").ok());
    EXPECT_EQ(odd[0]["overrides"], (json{{"2024-05-22T10:00", nullptr}}));

    // The whole event: cancelled, with the record's sequence (null without one).
    json whole{{"uid", "u-1"}, {"sequence", 4}, {"recurrenceId", nullptr}};
    // A null "recurrenceId" addresses the series itself. Its sequence 4 is compared with the 2
    // still stored, so it is accepted and taken over.
    ASSERT_TRUE(merge_invitation_event(events, whole, true, "local").ok());
    EXPECT_EQ(events[0]["cancelled"], true);
    EXPECT_EQ(events[0]["sequence"], 4);
    EXPECT_EQ(events[0]["title"], "Alt");
    json without{{"uid", "u-1"}, {"recurrenceId", nullptr}};
    json fresh = json::array({stored(nullptr)});
    ASSERT_TRUE(merge_invitation_event(fresh, without, true, "local").ok());
    EXPECT_EQ(fresh[0]["sequence"], nullptr);
}

TEST(InvitationMerge, TheCalendarOfAStoredEvent) {
    const std::string missing =
        "Der zugehörige Termin fehlt in diesem Kalender. Bitte zuerst die ursprüngliche Einladung "
        "übernehmen.";
    // An empty "sourceId" is the local calendar.
    json events = json::array({stored(1, "")});
    ASSERT_TRUE(merge_invitation_event(events, incoming(), false, "local").ok());
    EXPECT_EQ(events.size(), 1u);
    // The incoming event has no "sourceId"; the stored empty one survives the replacement.
    EXPECT_EQ(events[0]["sourceId"], "");

    // The same UID only in a CalDAV calendar: "local" appends a copy without "sourceId".
    json remote = json::array({stored(1, "cal-1")});
    ASSERT_TRUE(merge_invitation_event(remote, incoming(), false, "local").ok());
    // The CalDAV event stays at index 0 and the local copy is appended behind it, so one UID may
    // stand once per calendar.
    ASSERT_EQ(remote.size(), 2u);
    EXPECT_FALSE(remote[1].contains("sourceId"));
    // A new event for a CalDAV calendar gets its id.
    json empty = json::array();
    ASSERT_TRUE(merge_invitation_event(empty, incoming(), false, "cal-2").ok());
    EXPECT_EQ(empty[0]["sourceId"], "cal-2");

    // A cancellation or an occurrence needs its event in the chosen calendar itself.
    json only_remote = json::array({stored(1, "cal-1")});
    json record{{"uid", "u-1"}, {"sequence", 2}, {"recurrenceId", nullptr}};
    EXPECT_EQ(merge_invitation_event(only_remote, record, true, "local").error(), missing);
    json occurrence = incoming();
    occurrence["recurrenceId"] = "2024-05-15T10:00";
    // The UID exists in "cal-1" but the target is "cal-2". A whole event would be appended there,
    // whereas an occurrence has no series to attach to.
    EXPECT_EQ(merge_invitation_event(only_remote, occurrence, false, "cal-2").error(), missing);
    EXPECT_EQ(only_remote, json::array({stored(1, "cal-1")}));
}

TEST(InvitationMerge, ValuesThatAreNoEvents) {
    // A stored entry that is no object is never the stored version, whatever the incoming UID.
    json events = json::array({7, nullptr});
    // The record has no UID and neither do the entries 7 and null; two missing UIDs must not be
    // taken for a match.
    json record{{"recurrenceId", nullptr}};
    EXPECT_FALSE(merge_invitation_event(events, record, true, "local").ok());
    json no_uid = incoming();
    no_uid.erase("uid");
    // Without a UID nothing can be replaced, so the event is appended and the two odd entries stay
    // in the list.
    ASSERT_TRUE(merge_invitation_event(events, no_uid, false, "local").ok());
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(merge_invitation_event(events, json(5), false, "local").error(),
              "Ungültiger Termin.");
    json not_a_list = json::object();
    EXPECT_EQ(merge_invitation_event(not_a_list, incoming(), false, "local").error(),
              "Ungültiger Kalender.");
}

// state_ is declared after dir_ and so is destroyed before it, which keeps the directory object
// alive for as long as the state uses its path.
class InvitationSaveLocal : public ::testing::Test {
  protected:
    void SetUp() override { state_ = app::create_app_state(dir_.path()); }
    test::TempDir dir_ = test::TempDir::create("quill-invitation-save").value();
    app::AppState state_;
};

TEST_F(InvitationSaveLocal, CreatesTheFileAndRefusesWithoutWriting) {
    ASSERT_TRUE(save_invitation_event(state_, incoming(3), false, "local").ok());
    const json first = calendar_file::load_calendar(state_).value();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["sequence"], 3);

    const auto before = calendar_file::load_calendar(state_).value();
    // The check reports the same refusal as the save, so a caller can ask beforehand without
    // touching the file.
    EXPECT_EQ(check_invitation_event(state_, incoming(2), false, "local").error(),
              "Ein neuerer Terminstand ist bereits gespeichert.");
    EXPECT_EQ(save_invitation_event(state_, incoming(2), false, "local").error(),
              "Ein neuerer Terminstand ist bereits gespeichert.");
    EXPECT_EQ(calendar_file::load_calendar(state_).value(), before);

    // An invalid older event anywhere blocks the save and its check.
    json broken = before;
    // The broken event has a blank title and no UID, so it has nothing to do with the invitation;
    // the whole list is validated, not just the merged event. It is written straight to the file,
    // and load_calendar still returns it unchanged.
    broken.push_back(json{
        {"id", "x"}, {"title", " "}, {"start", "2024-01-01T10:00"}, {"end", "2024-01-01T11:00"}});
    ASSERT_TRUE(files::write_file_atomic(calendar_file::calendar_path(state_), broken.dump()).ok());
    EXPECT_EQ(check_invitation_event(state_, incoming(3), false, "local").error(),
              "Ungültiger Termintitel.");
    EXPECT_EQ(save_invitation_event(state_, incoming(3), false, "local").error(),
              "Ungültiger Termintitel.");
    EXPECT_EQ(calendar_file::load_calendar(state_).value(), broken);

    // A file that is no array.
    ASSERT_TRUE(files::write_file_atomic(calendar_file::calendar_path(state_), "{}").ok());
    EXPECT_EQ(save_invitation_event(state_, incoming(), false, "local").error(),
              "Kalender konnte nicht gelesen werden.");
    EXPECT_EQ(check_invitation_event(state_, incoming(), false, "local").error(),
              "Kalender konnte nicht gelesen werden.");
}

TEST_F(InvitationSaveLocal, AnUnusableLockIsBusy) {
    {
        // The inner block matters: the guard has to be released before the save takes the same
        // lock. Marked as failed, the lock must lead to an error and not to a write.
        auto guard = state_.profile_files_lock->lock();
        ASSERT_TRUE(guard);
        guard->fail();
    }
    EXPECT_EQ(save_invitation_event(state_, incoming(), false, "local").error(),
              "Kalender ist beschäftigt.");
}

TEST_F(InvitationSaveLocal, ACalDavSaveNeedsAnUnlockedProfile) {
    // The merge runs against the file, then the remote save refuses without a profile.
    const auto saved = save_invitation_event(state_, incoming(), false, "cal-1");
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Bitte zuerst anmelden oder entsperren.");
    ASSERT_TRUE(files::write_file_atomic(calendar_file::calendar_path(state_), "{}").ok());
    // For a CalDAV target an unreadable file is reported before the missing profile, and in other
    // words than for the local calendar.
    EXPECT_EQ(save_invitation_event(state_, incoming(), false, "cal-1").error(),
              "Kalender nicht lesbar.");
    EXPECT_EQ(check_invitation_event(state_, incoming(), false, "cal-1").error(),
              "Kalender nicht lesbar.");
}

}  // namespace
