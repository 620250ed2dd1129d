/*
 * Pins down how three lookups read loosely shaped JSON: a chosen calendar id, the next list
 * element with a given id, and an address in an attendee list. Members of the wrong type, missing
 * members and containers of the wrong kind count as no match, not as an error. Ids must be equal
 * to the byte, while addresses ignore the case of ASCII letters.
 */
#include "invitations/invitation_lookups.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace quill::invitation_lookups;

TEST(InvitationLookups, SelectedId) {
    const json targets = {{"calendars", json::array()}, {"selectedId", "local"}};
    EXPECT_EQ(get_selected_id("caldav-1", targets), "caldav-1");
    EXPECT_EQ(get_selected_id(std::nullopt, targets), "local");
    // An empty text is still text, so it comes back as a selection; the shapes below give nullopt
    // instead.
    EXPECT_EQ(get_selected_id(std::nullopt, json{{"selectedId", ""}}), "");
    for (const json& other : {json{{"selectedId", 7}}, json{{"selectedId", nullptr}},
                              json{{"SelectedId", "local"}}, json::array({"local"}), json()}) {
        EXPECT_EQ(get_selected_id(std::nullopt, other), std::nullopt) << other.dump();
    }
}

TEST(InvitationLookups, FindById) {
    const json calendars =
        json::array({"7", json{{"id", 7}}, json{{"name", "ohne"}}, json{{"id", nullptr}},
                     json{{"id", "7"}, {"name", "b"}}, json{{"id", "x"}}});
    ListCursor cursor{calendars};
    const json* found = find_by_id(cursor, "7");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->at("name"), "b");
    // The match sits at index 4, behind a bare "7" and an object whose id is the number 7, so the
    // cursor stops one past it.
    EXPECT_EQ(cursor.next, 5u);
    // the cursor goes on behind the element found
    EXPECT_EQ(find_by_id(cursor, "7"), nullptr);
    EXPECT_EQ(cursor.next, calendars.size());
    // The failed search before this one ran over "x" at index 5, so finding it would take a new
    // cursor.
    EXPECT_EQ(find_by_id(cursor, "x"), nullptr);

    const json named = json::array({json{{"id", "Local"}}, json{{"id", "local "}}});
    for (const char* id : {"local", "Local ", ""}) {
        ListCursor fresh{named};
        EXPECT_EQ(find_by_id(fresh, id), nullptr) << id;
    }
    const json object = {{"id", "local"}};
    ListCursor none{object};
    EXPECT_EQ(find_by_id(none, "local"), nullptr);
}

TEST(InvitationLookups, ContainsAddress) {
    const json attendees = json::array({json{{"address", 7}}, json{{"name", "x"}}, "max@example.de",
                                        json{{"address", "Max.Muster@Example.DE"}},
                                        json{{"address", "Änne@example.de"}}});
    EXPECT_TRUE(contains_address("max.muster@example.de", attendees));
    EXPECT_TRUE(contains_address("MAX.MUSTER@EXAMPLE.DE", attendees));
    // "Ä" matches here because its bytes are the same on both sides; the "änne" below fails
    // because non-ASCII letters are not folded.
    EXPECT_TRUE(contains_address("Änne@EXAMPLE.de", attendees));
    for (const char* other : {"max@example.de", "änne@example.de", " max.muster@example.de",
                              "mailto:max.muster@example.de", ""}) {
        EXPECT_FALSE(contains_address(other, attendees)) << other;
    }
    const json prefixed =
        json::array({json{{"address", " a@b.de"}}, json{{"address", "mailto:a@b.de"}}});
    EXPECT_FALSE(contains_address("a@b.de", prefixed));
    EXPECT_FALSE(contains_address("a@b.de", json::array()));
    EXPECT_FALSE(contains_address("a@b.de", json::array({"a@b.de"})));
}

}  // namespace
