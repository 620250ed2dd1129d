// The merge of two profiles: JSON equality, keyed lists and the decision for one entry, the legacy
// account, the three-way and connections merge and the joins without bases.
#include "cloud/cloud_merge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud/profile.hpp"
#include "profile/account_id.hpp"

namespace quill::cloud_merge {
namespace {

// The sentences are compared word for word with error(), so a new wording in the merge has to be
// repeated here. merge_entry and merge_keyed_list answer this one bare; merge_profile puts the
// name of the list and ": " in front, as in "Adressbuch: " followed by this text.
constexpr const char* kConflict =
    "Derselbe Eintrag wurde gleichzeitig geändert. Die bestehenden Daten bleiben erhalten.";
// Answered for members that merge_profile takes as one value, such as "ai" or
// "managed_ai_examples". No label goes in front of it, unlike the conflicts inside lists.
constexpr const char* kSettingConflict =
    "Eine Profileinstellung wurde gleichzeitig geändert. Wähle im Quillmarch-Konto die "
    "gewünschte Konfliktauflösung.";
// Covers each way an entry can fail to give a key: no member of that name, an empty string, a
// value that is no string, or an entry that is no object.
constexpr const char* kNoKey = "Ein Profil-Eintrag hat keine eindeutige Kennung.";
// Expected from supplement_profile when accounts, contacts or events share a key but differ. It
// takes the place of kConflict there because that join has no base that could tell which side was
// edited.
constexpr const char* kSupplementConflict =
    "Ein vorhandener Postfach-, Kontakt- oder Kalendereintrag unterscheidet sich zwischen Gerät "
    "und Server. Ohne früheren Vergleichsstand ist eine automatische Konfliktauflösung nicht "
    "möglich. Bitte im Quillmarch-Konto den gewünschten Stand wählen; beide Fassungen bleiben "
    "erhalten.";

// Parsing keeps the kind of a number: "1" becomes an integer and "1.0" a float. Many cases below
// rest on that difference. Malformed text throws, so a typo in a case fails its test instead of
// passing as some other value.
Json J(const char* text) {
    return Json::parse(text);
}

// Expected ids come from the same function the accounts are keyed with, so the tests stay valid if
// the form of an id changes.
std::string id_for(const std::string& email) {
    return app_store::account_id_for_email(email);
}

// Both sides of a case get the same version and an empty event list unless stated otherwise. That
// matters because same_profile_value also compares the version, so a stray difference there would
// hide what a case is about.
Snapshot snap(const char* credentials, const char* calendar = "[]", std::uint8_t version = 1) {
    return Snapshot{version, J(credentials), J(calendar)};
}

// ---------------------------------------------------------------------------------------------
// Equality

TEST(JsonEqual, KindsValuesAndOrder) {
    struct Case {
        Json a, b;
        bool equal;
    };
    Json deep_a = Json::array(), deep_b = Json::array();
    // Equality here goes by kind as well as value: 1 and 1.0 differ even deep inside a value,
    // while the signed and unsigned forms of 1 are the same integer. The order of object members
    // is ignored, the order of array items counts, and a member that is null is not the same as no
    // member.
    const std::vector<Case> cases = {
        {J("1"), J("1.0"), false},
        {J("1.0"), J("1.0"), true},
        {J("1"), Json(std::int64_t{1}), true},  // parsed unsigned, built signed: both non-negative
        {J("-1"), J("-1"), true},
        {J("-1"), J("-1.0"), false},
        {J("0"), J("false"), false},
        {J("null"), J("false"), false},
        {J("null"), J("null"), true},
        {J("\"a\""), J("\"a\""), true},
        {J("\"a\""), J("\"A\""), false},
        {J("[1,2]"), J("[2,1]"), false},
        {J("[1,2]"), J("[1,2,3]"), false},
        {J(R"({"a":1,"b":[1.0]})"), J(R"({"b":[1.0],"a":1})"), true},
        {J(R"({"a":1,"b":[1.0]})"), J(R"({"b":[1],"a":1})"), false},
        {J(R"({"a":1})"), J(R"({"a":1,"b":null})"), false},
        {J(R"({"a":1})"), J(R"({"b":1})"), false},
        {J("{}"), J("[]"), false},
        // nlohmann's own == takes these for equal.
        {J(R"({"x":[1,{"y":2}]})"), J(R"({"x":[1.0,{"y":2}]})"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.dump() + " / " + c.b.dump());
        EXPECT_EQ(json_equal(c.a, c.b), c.equal);
        // Asked in both directions because a walk over the members of one side alone would miss
        // extras on the other: from {"a":1} every member is found in {"a":1,"b":null}, from the
        // other side "b" is not.
        EXPECT_EQ(json_equal(c.b, c.a), c.equal);
    }
}

TEST(JsonEqual, DeeplyNestedValuesDoNotExhaustTheStack) {
    Json a = Json::array(), b = Json::array();
    Json* x = &a;
    Json* y = &b;
    for (int i = 0; i < 200000; ++i) {
        // emplace_back returns a reference to the new child, and the pointer moves down to it.
        // Each array gets exactly one child, so no array grows a second time and the pointers stay
        // valid.
        x = &x->emplace_back(Json::array());
        y = &y->emplace_back(Json::array());
    }
    // At 200000 levels a comparison that calls itself once per level would run out of stack, so
    // json_equal has to keep its pending pairs elsewhere.
    EXPECT_TRUE(json_equal(a, b));
    *y = 1;
    // The values now differ at the innermost level alone, 1 against an empty array. The comparison
    // must really get to the bottom; giving up at some depth and answering "equal" would pass the
    // check above but fail this one.
    EXPECT_FALSE(json_equal(a, b));
}

// ---------------------------------------------------------------------------------------------
// index_by_id

TEST(IndexById, FormsAndFailures) {
    struct Case {
        const char* list;
        // Chooses the form of the list. Without a key the list must be an object whose member
        // names are the keys; with one it must be an array whose entries each carry that member.
        // The two forms refuse a wrong container with different sentences.
        std::optional<std::string_view> key;
        std::string expected;  // the keys joined by "," or the sentence
    };
    // Keys are taken as they stand, without trimming or folding case, so " a", "A", "a" and "b"
    // are four entries and come out in byte order: space, upper case, lower case. An empty
    // container is a valid empty index, null is not.
    const std::vector<Case> cases = {
        {R"({"b":1,"a":{"x":2}})", std::nullopt, "a,b"},
        {R"({})", std::nullopt, ""},
        {R"([{"id":"b"},{"id":"a"},{"id":"A"},{"id":" a"}])", "id", " a,A,a,b"},
        {R"([{"idempotencyKey":"k","id":"x"}])", "idempotencyKey", "k"},
        {R"([])", "id", ""},
        {R"([])", std::nullopt, "Ungültige Postfachliste."},
        {R"(null)", std::nullopt, "Ungültige Postfachliste."},
        {R"({})", "id", "Ungültige Profilliste."},
        {R"(null)", "id", "Ungültige Profilliste."},
        {R"([{"id":"a"},"b"])", "id", kNoKey},
        {R"([{"id":""}])", "id", kNoKey},
        {R"([{"name":"x"}])", "id", kNoKey},
        {R"([{"id":7}])", "id", kNoKey},
        {R"([{"id":null}])", "id", kNoKey},
        {R"([{"id":"a"},{"id":"a","x":1}])", "id", "Doppelte Profilkennung."},
        // The first failure in list order is the one answered.
        {R"([{"id":"a"},{"id":"a"},{"id":""}])", "id", "Doppelte Profilkennung."},
        {R"([{"id":""},{"id":"a"},{"id":"a"}])", "id", kNoKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        auto index = index_by_id(J(c.list), c.key);
        std::string got;
        if (!index) {
            got = index.error();
        } else {
            // Joins the keys in the index's own order, which makes that order part of the
            // expectation. An empty index leaves the text empty, the same as the expected "" of
            // the empty lists.
            for (const auto& [key, entry] : *index) got += (got.empty() ? "" : ",") + key;
        }
        EXPECT_EQ(got, c.expected);
    }
    auto index = index_by_id(J(R"([{"id":"a","v":1.0}])"), "id");
    ASSERT_TRUE(index.ok());
    // Compared as text so that the 1.0 must still be a float; an entry rebuilt with 1 would print
    // differently.
    EXPECT_EQ(codec::dump(index->at("a")), R"({"id":"a","v":1.0})");  // the whole entry
}

// ---------------------------------------------------------------------------------------------
// merge_entry

TEST(MergeEntry, TheElevenRowsInOrder) {
    const Json a = J(R"({"v":"a"})"), b = J(R"({"v":"b"})"), c = J(R"({"v":"c"})"),
               d = J(R"({"v":"d"})");
    // Same number, different kinds. With an int base and a float on the device, the entry counts
    // as edited, so a differing server entry ends in a conflict and not in row 3.
    const Json a_float = J(R"({"v":1.0})"), a_int = J(R"({"v":1})");
    struct Case {
        const char* row;
        // A null pointer means the entry does not exist on that side or in that base. It is not
        // the same as an entry whose value is JSON null.
        const Json *local_base, *remote_base, *local, *remote;
        std::string expected;  // "local", "remote", "absent" or the sentence
    };
    // Each side is measured against its own base alone. With bases a/a and sides b/c both have
    // changed, a conflict; with bases b/a and sides a/b each matches just the other's base, also a
    // conflict. For a one-sided entry the base of the empty side separates "added" from "deleted":
    // without a remote base the local entry is new (row 6), with one it was deleted there, which
    // is accepted if the local entry is unchanged (row 7) and refused otherwise (row 8).
    const std::vector<Case> cases = {
        {"1 both absent", &a, &b, nullptr, nullptr, "absent"},
        {"2 both the same", &c, &d, &a, &a, "local"},
        {"2 equal also without bases", nullptr, nullptr, &a, &a, "local"},
        {"3 unchanged here: the server's edit", &a, nullptr, &a, &b, "remote"},
        {"3 before 4: each equal to its own differing base", &a, &b, &a, &b, "remote"},
        {"4 unchanged there: this device's edit", nullptr, &b, &a, &b, "local"},
        {"5 both edited", &a, &a, &b, &c, kConflict},
        {"5 unchanged only against the other base", &b, &a, &a, &b, kConflict},
        {"5 no bases, both differ", nullptr, nullptr, &a, &b, kConflict},
        {"5 1 against 1.0 is a change", &a_int, &a_int, &a_float, &b, kConflict},
        {"6 added here", nullptr, nullptr, &a, nullptr, "local"},
        {"6 added here, also with a local base", &b, nullptr, &a, nullptr, "local"},
        {"7 deleted there, untouched here", &a, &a, &a, nullptr, "absent"},
        {"7 local base equal, remote base other", &a, &b, &a, nullptr, "absent"},
        {"8 deleted there, edited here", &a, &a, &b, nullptr, kConflict},
        {"8 no local base", nullptr, &a, &a, nullptr, kConflict},
        {"9 added there", nullptr, nullptr, nullptr, &a, "remote"},
        {"9 added there, also with a remote base", nullptr, &b, nullptr, &a, "remote"},
        {"10 deleted here, untouched there", &a, &a, nullptr, &a, "absent"},
        {"11 deleted here, edited there", &a, &a, nullptr, &b, kConflict},
        {"11 no remote base", &a, nullptr, nullptr, &a, kConflict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        auto r = merge_entry(c.local_base, c.remote_base, c.local, c.remote);
        // The result points at one of the inputs, so addresses are compared, not contents. The
        // null check has to come first: in row 7 the remote pointer is null too, and an absent
        // result would otherwise read as "remote". When both sides are the same object, as in row
        // 2, the answer reads "local".
        std::string got = !r               ? r.error()
                          : !*r            ? "absent"
                          : *r == c.local  ? "local"
                          : *r == c.remote ? "remote"
                                           : "another value";
        EXPECT_EQ(got, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// merge_keyed_list

TEST(MergeKeyedList, ThreeWayAndUnion) {
    struct Case {
        const char* name;
        const char *local_base, *remote_base, *local, *remote;
        std::optional<std::string_view> key;
        // When set, no entry is judged against the bases. An entry on one side is added to the
        // other, and a shared key keeps each side's own value, so the two results may differ.
        bool union_mode;
        // Holds the expected device list as compact text, or the expected sentence if the merge is
        // refused. In the second case the server column is empty and not read.
        const char* device;  // or the sentence
        const char* server;
    };
    // In the long three-way case both bases hold e, h and d at v 1. The server sets e to 3, the
    // device sets h to 2, the server drops the untouched d, and l and r are new on one side each.
    // The result is e 3, h 2, l, r on both sides, sorted by key whatever the input order. The last
    // three cases have more than one possible failure or a wrong container and pin that the local
    // base is checked first, then the remote base, then the lists themselves.
    const std::vector<Case> cases = {
        {"array lists come out sorted by key", "[]", "[]", R"([{"id":"b"},{"id":"a"}])",
         R"([{"id":"b"},{"id":"a"}])", "id", false, R"([{"id":"a"},{"id":"b"}])",
         R"([{"id":"a"},{"id":"b"}])"},
        {"edited there, edited here, deleted there, added both ways",
         R"([{"id":"e","v":1},{"id":"h","v":1},{"id":"d","v":1}])",
         R"([{"id":"e","v":1},{"id":"h","v":1},{"id":"d","v":1}])",
         R"([{"id":"h","v":2},{"id":"e","v":1},{"id":"d","v":1},{"id":"l"}])",
         R"([{"id":"e","v":3},{"id":"h","v":1},{"id":"r"}])", "id", false,
         R"([{"id":"e","v":3},{"id":"h","v":2},{"id":"l"},{"id":"r"}])",
         R"([{"id":"e","v":3},{"id":"h","v":2},{"id":"l"},{"id":"r"}])"},
        {"a key only in the bases is dropped", R"({"x":1})", R"({"x":1})", "{}", "{}", std::nullopt,
         false, "{}", "{}"},
        {"map form, the same edit on both sides", R"({"a":1})", R"({"a":1})", R"({"a":2})",
         R"({"a":2})", std::nullopt, false, R"({"a":2})", R"({"a":2})"},
        {"a conflict ends the list", R"([{"id":"a","v":1}])", R"([{"id":"a","v":1}])",
         R"([{"id":"a","v":2}])", R"([{"id":"a","v":3}])", "id", false, kConflict, ""},
        {"deleted there, edited here", R"({"a":1})", R"({"a":1})", R"({"a":2})", "{}", std::nullopt,
         false, kConflict, ""},
        {"union: each side keeps its own version of a shared key", R"({"a":0})", "{}",
         R"({"a":1,"l":1})", R"({"a":2,"r":2})", std::nullopt, true, R"({"a":1,"l":1,"r":2})",
         R"({"a":2,"l":1,"r":2})"},
        {"union: the bases do not delete", R"([{"id":"x"}])", R"([{"id":"x"}])", "[]",
         R"([{"id":"x"}])", "id", true, R"([{"id":"x"}])", R"([{"id":"x"}])"},
        {"union: still sorted", "[]", "[]", R"([{"id":"b"}])", R"([{"id":"c"},{"id":"a"}])", "id",
         true, R"([{"id":"a"},{"id":"b"},{"id":"c"}])", R"([{"id":"a"},{"id":"b"},{"id":"c"}])"},
        {"a base is checked first, also in union mode", R"([{"id":"a"},{"id":"a"}])", "[]", "[]",
         R"([{"x":1}])", "id", true, "Doppelte Profilkennung.", ""},
        {"then the remote base before the local list", "[]", "null", "[1]", "[]", "id", false,
         "Ungültige Profilliste.", ""},
        {"the map form's own sentence", "{}", "{}", "[]", "{}", std::nullopt, false,
         "Ungültige Postfachliste.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = merge_keyed_list(J(c.local_base), J(c.remote_base), J(c.local), J(c.remote), c.key,
                                  c.union_mode);
        // A refused merge has no partial result: one conflicting entry ends the whole list, so
        // there is nothing more to compare for this case.
        if (!r) {
            EXPECT_EQ(r.error(), c.device);
            continue;
        }
        // Text comparison pins the order of an array list, which a comparison by key would leave
        // open, and also the kind of each number.
        EXPECT_EQ(codec::dump(r->local), c.device);
        EXPECT_EQ(codec::dump(r->remote), c.server);
    }
}

// ---------------------------------------------------------------------------------------------
// update_legacy_account

TEST(UpdateLegacyAccount, MatchingIdThenSmallestIdThenNull) {
    // The account under low is the expected fallback, so its id has to sort before the other two.
    // The entry under high is there so that picking the last id instead of the smallest would
    // show.
    const std::string mine = id_for("max@example.org"), low = "mailbox-0", high = "mailbox-f";
    Json accounts = {{mine, {{"email", "max@example.org"}}},
                     {low, {{"email", "low@example.org"}}},
                     {high, {{"email", "high@example.org"}}}};
    struct Case {
        const char* name;
        // Json null stands for "do not set the member" in this column and the next, so a case
        // cannot express a member that is present and null.
        Json merged_accounts;  // null: no member
        Json input_account;    // null: no member
        Json expected;
    };
    const std::vector<Case> cases = {
        {"spaces and upper case give the same id",
         accounts,
         {{"email", "  Max@EXAMPLE.org "}},
         accounts[mine]},
        {"no entry with that id: the smallest id",
         accounts,
         {{"email", "fremd@example.org"}},
         accounts[low]},
        {"no legacy account on the input side", accounts, nullptr, accounts[low]},
        {"a legacy account without address", accounts, {{"name", "x"}}, accounts[low]},
        {"an address that is no string", accounts, {{"email", 5}}, accounts[low]},
        {"empty accounts", Json::object(), {{"email", "max@example.org"}}, nullptr},
        {"no accounts member", nullptr, {{"email", "max@example.org"}}, nullptr},
        {"accounts of the wrong form", Json::array({1}), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old value "alt" is expected in none of the cases, so a legacy account left untouched
        // fails the check, also where the answer is null.
        Snapshot merged{1, Json{{"account", "alt"}}, Json::array()};
        if (!c.merged_accounts.is_null()) merged.credentials["accounts"] = c.merged_accounts;
        // The input side supplies just the address to look for. The account that gets written is
        // the entry from the merged accounts, so edits made by the merge show up in the legacy
        // member too.
        Snapshot input{1, Json::object(), Json::array()};
        if (!c.input_account.is_null()) input.credentials["account"] = c.input_account;
        update_legacy_account(merged, input);
        EXPECT_TRUE(json_equal(merged.credentials["account"], c.expected))
            << merged.credentials["account"].dump();
    }
    // The member is inserted when missing.
    Snapshot merged{1, Json::object(), Json::array()};
    update_legacy_account(merged, Snapshot{1, Json::object(), Json::array()});
    // contains is asked because the value alone would not tell: with no accounts the member is
    // written as null, and reading a missing member through operator[] would create that same
    // null.
    EXPECT_TRUE(merged.credentials.contains("account"));
}

// ---------------------------------------------------------------------------------------------
// merge_profile

Snapshot with(Snapshot s, const char* member, Json value) {
    // The snapshot arrives by value, so the caller's profile stays as it was and calls can be
    // nested. The member is inserted or replaced; removing one needs a separate copy and erase, as
    // several cases below do.
    s.credentials[member] = std::move(value);
    return s;
}

// A device profile and its base as a later exchange finds them.
Snapshot base_profile() {
    Json credentials = {
        {"accounts",
         {{id_for("a@example.org"), {{"email", "a@example.org"}, {"name", "A"}}},
          {id_for("b@example.org"), {{"email", "b@example.org"}, {"name", "B"}}}}},
        {"account", {{"email", "b@example.org"}, {"name", "B"}}},
        {"address_book", J(R"([{"id":"c1","phone":"1"},{"id":"c2","phone":"2"}])")},
        {"calendars", J(R"([{"id":"s1","name":"Arbeit"}])")},
        {"ridge_note_jobs", J(R"([{"idempotencyKey":"k1","title":"t"}])")},
        {"ui_preferences", {{"compact", true}}},
        {"ai", {{"model", "m1"}}},
        {"ai_disabled", false},
        {"managed_ai", false},
        {"managed_ai_examples", J(R"(["x"])")},
        {"ridge_note", nullptr},
        {"knowledge_exclusions", J(R"(["k1","k2"])")},
        {"auto_summary_suppressed", Json::array()},
    };
    return Snapshot{1, credentials, J(R"([{"id":"e1","title":"Termin"}])")};
}

TEST(MergeProfile, ServerChangesReachTheDeviceWithItsOwnVersionAndAccount) {
    // The device equals its base except for the version, so each difference on the server counts
    // as the server's edit and must arrive without a conflict.
    const Snapshot base = base_profile();
    Snapshot local = base;
    local.version = 7;  // kept for the device's result
    Snapshot remote = base;
    remote.credentials["ai"] = {{"model", "m2"}};
    // The server's list is out of order on purpose: c3 is new, c1 went from phone 1 to 9, c2 is
    // unchanged. The merged list is expected as c1, c2, c3, so the server's order is not carried
    // over.
    remote.credentials["address_book"] =
        J(R"([{"id":"c3"},{"id":"c1","phone":"9"},{"id":"c2","phone":"2"}])");
    remote.credentials["accounts"].erase(id_for("b@example.org"));
    // The set members do not follow the three-way rule: the union of both sides is taken, so an
    // item missing on one side alone is not treated as deleted.
    remote.credentials["knowledge_exclusions"] = J(R"(["k2"])");
    remote.credentials["managed_ai"] = true;
    remote.calendar = J(R"([{"id":"e2"},{"id":"e1","title":"Neu"}])");

    auto r = merge_profile(base, base, local, remote, false);
    ASSERT_TRUE(r.ok()) << r.error();
    const Json& dev = r->local.credentials;
    EXPECT_EQ(r->local.version, 7);
    // The server's result keeps the server's version, just as the device keeps its 7.
    EXPECT_EQ(r->remote.version, 1);
    EXPECT_EQ(dev["ai"], remote.credentials["ai"]);
    EXPECT_EQ(dev["managed_ai"], true);
    EXPECT_EQ(codec::dump(dev["address_book"]),
              R"([{"id":"c1","phone":"9"},{"id":"c2","phone":"2"},{"id":"c3"}])");
    EXPECT_EQ(dev["accounts"].size(), 1u);
    // The device's legacy account named the deleted account: the first remaining one.
    EXPECT_EQ(dev["account"], dev["accounts"][id_for("a@example.org")]);
    // An exclusion removed on the server only comes back from the device.
    EXPECT_EQ(dev["knowledge_exclusions"], J(R"(["k1","k2"])"));
    EXPECT_EQ(codec::dump(r->local.calendar), R"([{"id":"e1","title":"Neu"},{"id":"e2"}])");
    // Three-way: the two results differ only in version and account.
    Snapshot a = r->local, b = r->remote;
    // same_profile_value compares versions but skips the legacy account. With the versions
    // aligned, what remains to be equal is the rest of the credentials and the events.
    a.version = b.version;
    EXPECT_TRUE(same_profile_value(a, b));
}

TEST(MergeProfile, FailuresWithTheirLabels) {
    const Snapshot base = base_profile();
    struct Case {
        const char* name;
        Snapshot local, remote;
        std::string expected;
    };
    // Conflicts in keyed lists carry the label of their list, and the preferences share the label
    // "KI-Analysen" with the jobs. Setting a preference to null is an edit, not a deletion, so
    // false against null under one name is a conflict. For single values the whole value is the
    // unit: adding "l" here and "r" there to the same example list is not joined.
    const std::vector<Case> cases = {
        {"the same contact edited differently",
         with(base, "address_book", J(R"([{"id":"c1","phone":"L"},{"id":"c2","phone":"2"}])")),
         with(base, "address_book", J(R"([{"id":"c1","phone":"R"},{"id":"c2","phone":"2"}])")),
         std::string("Adressbuch: ") + kConflict},
        {"one shared preference set differently on both sides",
         with(base, "ui_preferences", {{"compact", false}}),
         with(base, "ui_preferences", {{"compact", nullptr}}),
         std::string("KI-Analysen: ") + kConflict},
        {"an analysis job edited on both sides",
         with(base, "ridge_note_jobs", J(R"([{"idempotencyKey":"k1","title":"L"}])")),
         with(base, "ridge_note_jobs", J(R"([{"idempotencyKey":"k1","title":"R"}])")),
         std::string("KI-Analysen: ") + kConflict},
        {"a calendar source edited on both sides",
         with(base, "calendars", J(R"([{"id":"s1","name":"L"}])")),
         with(base, "calendars", J(R"([{"id":"s1","name":"R"}])")),
         std::string("Kalenderverbindungen: ") + kConflict},
        {"the AI settings changed on both sides", with(base, "ai", {{"model", "L"}}),
         with(base, "ai", {{"model", "R"}}), kSettingConflict},
        {"one managed example added on each side is one conflicting value",
         with(base, "managed_ai_examples", J(R"(["x","l"])")),
         with(base, "managed_ai_examples", J(R"(["x","r"])")), kSettingConflict},
        {"AI settings deleted on the server, changed here", with(base, "ai", {{"model", "L"}}),
         [&] {
             Snapshot s = base;
             s.credentials.erase("ai");
             return s;
         }(),
         kSettingConflict},
        {"the server lacks the address book", base,
         [&] {
             // A list that is missing altogether is refused, not read as empty. If it were read as
             // empty, each unchanged entry on the device would count as deleted on the server and
             // be dropped.
             Snapshot s = base;
             s.credentials.erase("address_book");
             return s;
         }(),
         "Adressbuch: Ungültige Profilliste."},
        {"the server lacks its accounts", base,
         [&] {
             // Missing accounts answer with "Ungültige Profilliste.", while accounts of the wrong
             // container in the next case answer with "Ungültige Postfachliste.".
             Snapshot s = base;
             s.credentials.erase("accounts");
             return s;
         }(),
         "Postfächer: Ungültige Profilliste."},
        {"accounts of the wrong form", base, with(base, "accounts", Json::array()),
         "Postfächer: Ungültige Postfachliste."},
        {"two events with one id", base,
         [&] {
             Snapshot s = base;
             s.calendar = J(R"([{"id":"e1"},{"id":"e1"}])");
             return s;
         }(),
         "Termine: Doppelte Profilkennung."},
        {"an event without id",
         [&] {
             Snapshot s = base;
             s.calendar = J(R"([{"title":"x"}])");
             return s;
         }(),
         base, std::string("Termine: ") + kNoKey},
        {"members in name order: accounts before the AI settings before the events",
         with(with(base, "ai", {{"model", "L"}}), "accounts", "kaputt"),
         [&] {
             // Three things are broken at once: the accounts, the AI settings and the events. The
             // sentence that comes back shows which part is visited first. The next case leaves
             // the accounts intact, so the AI settings come up before the events.
             Snapshot s = with(base, "ai", {{"model", "R"}});
             s.calendar = "kaputt";
             return s;
         }(),
         "Postfächer: Ungültige Postfachliste."},
        {"the AI settings before the events", with(base, "ai", {{"model", "L"}}),
         [&] {
             Snapshot s = with(base, "ai", {{"model", "R"}});
             s.calendar = "kaputt";
             return s;
         }(),
         kSettingConflict},
        {"local credentials no object", Snapshot{1, Json::array(), Json::array()}, base,
         "Ungültiges Profil."},
        {"remote credentials null", base, Snapshot{1, nullptr, Json::array()},
         "Ungültiges Profil."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both bases are the intact base_profile, so each refusal stems from the device or the
        // server side of the case.
        auto r = merge_profile(base, base, c.local, c.remote, false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.expected);
    }
}

TEST(MergeProfile, MembersOutsideTheBasesAndMissingOnOneSide) {
    // A base without object credentials is a base without members.
    const Snapshot no_base{1, nullptr, Json::array()};
    Snapshot local = snap(R"({"accounts":{},"ai":{"model":"l"},"extra":1})");
    Snapshot remote = snap(R"({"accounts":{},"ridge_note":{"apiKey":"r"},"from_server":null})");
    // The member "gone" is in this base and on neither side; the result must not bring it back,
    // not even as null.
    Snapshot base = snap(R"({"accounts":{},"gone":1})");
    // Here "accounts" alone is on both sides. "ai" and "extra" come from the device, "ridge_note"
    // and the null "from_server" from the server, and none of them has a base, so they count as
    // added. "account" is in no input; it is written as null because the accounts are empty.
    auto r = merge_profile(base, no_base, local, remote, false);
    ASSERT_TRUE(r.ok()) << r.error();
    // Added on one side: taken; a member only a base has is not visited.
    EXPECT_EQ(codec::dump(r->local.credentials),
              R"({"account":null,"accounts":{},"ai":{"model":"l"},"extra":1,)"
              R"("from_server":null,"ridge_note":{"apiKey":"r"}})");
    EXPECT_EQ(r->remote.credentials, r->local.credentials);

    // A member deleted on one side and unchanged on the other becomes null, not absent.
    Snapshot had = snap(R"({"accounts":{},"ai":{"model":"m"}})");
    // The device dropped "ai" while the server still has the value of its base, so the deletion
    // wins without a conflict.
    auto deleted = merge_profile(had, had, snap(R"({"accounts":{}})"), had, false);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(deleted->local.credentials.contains("ai"));
    EXPECT_TRUE(deleted->local.credentials["ai"].is_null());

    // A present, empty account list on the server still deletes the unchanged accounts.
    Snapshot with_account = base_profile();
    // An empty object is a statement that there are no accounts, unlike a missing member, which
    // the three-way merge refuses. Both device accounts equal their base and therefore go, and no
    // entry is left for the legacy account.
    auto emptied = merge_profile(with_account, with_account, with_account,
                                 with(with_account, "accounts", Json::object()), false);
    ASSERT_TRUE(emptied.ok()) << emptied.error();
    EXPECT_EQ(emptied->local.credentials["accounts"], Json::object());
    EXPECT_TRUE(emptied->local.credentials["account"].is_null());
}

TEST(MergeProfile, ConnectionsModeAddsMissingEntriesAndKeepsTheRestPerSide) {
    const Snapshot base = base_profile();
    Snapshot local = base, remote = base;
    // c2 is in the base but on neither side, and c1 differs. The three-way merge would refuse c1;
    // in this mode each side keeps its own c1, and c2 does not come back from the base.
    local.credentials["address_book"] = J(R"([{"id":"c1","phone":"L"}])");
    remote.credentials["address_book"] = J(R"([{"id":"c1","phone":"R"}])");
    local.credentials["calendars"] = J(R"([{"id":"s1","name":"L"},{"id":"sl"}])");
    remote.credentials["calendars"] = J(R"([{"id":"sr"},{"id":"s1","name":"R"}])");
    local.credentials["ai"] = {{"model", "L"}};
    remote.credentials["ai"] = {{"model", "R"}};
    // A single value missing on one side is not filled in from the other in this mode: the device
    // keeps its false and the server's result holds null.
    remote.credentials.erase("managed_ai");
    local.credentials["knowledge_exclusions"] = J(R"(["b","a"])");
    // "a" is on both sides and must appear once. The 7 is no string and tests what becomes of such
    // items in the union.
    remote.credentials["knowledge_exclusions"] = J(R"(["c",7,"a"])");
    remote.credentials["accounts"] = Json::object();  // adds nothing, deletes nothing
    local.calendar = J(R"([{"id":"el"}])");
    remote.calendar = J(R"([{"id":"er"}])");

    auto r = merge_profile(base, base, local, remote, true);
    ASSERT_TRUE(r.ok()) << r.error();
    const Json& dev = r->local.credentials;
    const Json& srv = r->remote.credentials;
    EXPECT_EQ(dev["address_book"], local.credentials["address_book"]);
    EXPECT_EQ(srv["address_book"], remote.credentials["address_book"]);
    EXPECT_EQ(codec::dump(dev["calendars"]), R"([{"id":"s1","name":"L"},{"id":"sl"},{"id":"sr"}])");
    EXPECT_EQ(codec::dump(srv["calendars"]), R"([{"id":"s1","name":"R"},{"id":"sl"},{"id":"sr"}])");
    EXPECT_EQ(dev["ai"], local.credentials["ai"]);
    EXPECT_EQ(srv["ai"], remote.credentials["ai"]);
    EXPECT_EQ(dev["managed_ai"], false);
    EXPECT_TRUE(srv["managed_ai"].is_null());
    // The set union keeps other items too, sorted by their compact text: the quoted strings
    // before the 7.
    EXPECT_EQ(codec::dump(dev["knowledge_exclusions"]), R"(["a","b","c",7])");
    EXPECT_EQ(srv["knowledge_exclusions"], dev["knowledge_exclusions"]);
    EXPECT_EQ(dev["accounts"], base.credentials["accounts"]);
    EXPECT_EQ(srv["accounts"], base.credentials["accounts"]);
    // Neither side has e1 any more, and the base does not restore it. Each side gains the other's
    // event, so both lists hold el and er.
    EXPECT_EQ(codec::dump(r->local.calendar), R"([{"id":"el"},{"id":"er"}])");
    EXPECT_EQ(r->remote.calendar, r->local.calendar);

    // A server copy without accounts is no refusal in this mode: the union adds and removes
    // nothing.
    Snapshot bare = base;
    bare.credentials.erase("accounts");
    // In the three-way mode the same server copy would be refused with "Postfächer: Ungültige
    // Profilliste.". Here nothing is deleted because of an absence, so a missing list can do no
    // damage.
    auto joined = merge_profile(base, base, base, bare, true);
    ASSERT_TRUE(joined.ok()) << joined.error();
    EXPECT_EQ(joined->remote.credentials["accounts"], base.credentials["accounts"]);
}

TEST(MergeProfile, InputsStayAsTheyWere) {
    const Snapshot base = base_profile();
    Snapshot local = with(base, "ai", {{"model", "neu"}});
    Snapshot remote = with(base, "address_book", J(R"([{"id":"c9"}])"));
    // The written text of both profiles is taken before the merge, so any change to a member, an
    // order or a number kind in the inputs would show afterwards.
    const std::string before = codec::write_json(local) + codec::write_json(remote);
    // Both modes run on the same inputs, since each takes its own way through the lists and either
    // could write into what it was given.
    for (bool connections : {false, true}) {
        auto r = merge_profile(base, base, local, remote, connections);
        ASSERT_TRUE(r.ok()) << r.error();
    }
    EXPECT_EQ(codec::write_json(local) + codec::write_json(remote), before);
}

TEST(SameProfileValue, IgnoresOnlyTheLegacyAccount) {
    const Snapshot a = base_profile();
    // The legacy account is left out of the comparison, so a null in its place is no difference.
    // Nor is a missing member, which is asked from both sides below.
    EXPECT_TRUE(same_profile_value(a, with(a, "account", nullptr)));
    Snapshot no_account = a;
    no_account.credentials.erase("account");
    EXPECT_TRUE(same_profile_value(a, no_account));
    EXPECT_TRUE(same_profile_value(no_account, a));

    Snapshot event = a;
    event.calendar[0]["title"] = "Anders";
    EXPECT_FALSE(same_profile_value(a, event));
    Snapshot version = a;
    version.version = 2;
    EXPECT_FALSE(same_profile_value(a, version));
    // 0 against false: the comparison follows json_equal and does not convert between kinds.
    EXPECT_FALSE(same_profile_value(a, with(a, "ai_disabled", 0)));
    // An unknown member counts even when its value is null, so of the credentials nothing but
    // "account" is exempt.
    EXPECT_FALSE(same_profile_value(a, with(a, "zzz", nullptr)));
    EXPECT_FALSE(same_profile_value(a, Snapshot{1, nullptr, a.calendar}));
    // Credentials that are null on both sides are equal; null against an object, one check
    // earlier, is not.
    EXPECT_TRUE(
        same_profile_value(Snapshot{1, nullptr, a.calendar}, Snapshot{1, nullptr, a.calendar}));
}

// ---------------------------------------------------------------------------------------------
// merge_profile_lists and supplement_profile

TEST(MergeProfileLists, UnionOfListsAndSetsOtherwiseTheServers) {
    // The versions differ, 3 here and 1 on the server, so that it shows which one the join takes.
    // Neither side has "calendars" or a legacy account.
    Snapshot local =
        snap(R"({"accounts":{"mailbox-l":{"email":"l@x"}},"address_book":[{"id":"c","phone":"L"}],)"
             R"("ridge_note_jobs":[{"idempotencyKey":"k","v":"L"}],"ai":{"model":"L"},)"
             R"("knowledge_exclusions":["b","a"],"ui_preferences":{"compact":true}})",
             R"([{"id":"e1"}])", 3);
    // "ui_preferences" is missing here and "auto_summary_suppressed" holds a string where a list
    // belongs; both are picked up by the checks below.
    Snapshot remote =
        snap(R"({"accounts":{"mailbox-r":{"email":"r@x"}},"address_book":[{"id":"c","phone":"R"}],)"
             R"("ridge_note_jobs":[{"idempotencyKey":"k","v":"R"}],"ai":{"model":"R"},)"
             R"("knowledge_exclusions":["c",7],"auto_summary_suppressed":"kein Feld"})",
             R"([{"id":"e0"}])", 1);
    auto r = merge_profile_lists(local, remote);
    ASSERT_TRUE(r.ok()) << r.error();
    const Json& dev = r->local.credentials;
    const Json& srv = r->remote.credentials;
    EXPECT_EQ(r->local.version, 1);  // the server's version in both
    EXPECT_EQ(dev["accounts"].size(), 2u);
    EXPECT_EQ(srv["accounts"], dev["accounts"]);
    // There is no base to decide by, so a contact with the same id is no conflict: each result
    // keeps its own side's version, as the connections mode does.
    EXPECT_EQ(codec::dump(dev["address_book"]), R"([{"id":"c","phone":"L"}])");
    EXPECT_EQ(codec::dump(srv["address_book"]), R"([{"id":"c","phone":"R"}])");
    EXPECT_EQ(dev["ridge_note_jobs"][0]["v"], "L");
    EXPECT_EQ(srv["ridge_note_jobs"][0]["v"], "R");
    // A single value that both sides have is taken from the server, also for the device. This
    // differs from the connections mode, where each side keeps its own.
    EXPECT_EQ(dev["ai"], remote.credentials["ai"]);
    // The 7 is dropped here because this join keeps strings only, while the connections mode keeps
    // other items as well. The device's "b","a" and the server's "c" come out sorted.
    EXPECT_EQ(codec::dump(dev["knowledge_exclusions"]), R"(["a","b","c"])");
    EXPECT_EQ(codec::dump(srv["knowledge_exclusions"]), R"(["a","b","c"])");
    // The string in place of a list counts as an empty set and is replaced by one; it is not a
    // refusal.
    EXPECT_EQ(dev["auto_summary_suppressed"], Json::array());
    // The device's preferences reach the server's result because the server has none of its own.
    EXPECT_EQ(srv["ui_preferences"], local.credentials["ui_preferences"]);
    EXPECT_EQ(dev["calendars"], Json::array());  // written even though neither side had it
    // Without a legacy address on either side the smallest id decides, and "mailbox-l" sorts
    // before "mailbox-r".
    EXPECT_EQ(codec::dump(dev["account"]), R"({"email":"l@x"})");
    EXPECT_EQ(codec::dump(r->local.calendar), R"([{"id":"e0"},{"id":"e1"}])");
}

TEST(MergeProfileLists, MissingMembersAndUnusableCredentials) {
    Snapshot local = snap(R"({"ridge_note_jobs":[{"idempotencyKey":"k"}],)"
                          R"("address_book":[{"id":"c1"}]})");
    auto r = merge_profile_lists(local, snap("{}"));
    ASSERT_TRUE(r.ok()) << r.error();
    // With an empty server object the device's lists must arrive in both results, so each one is
    // checked.
    for (const Snapshot* s : {&r->local, &r->remote}) {
        EXPECT_EQ(s->credentials["ridge_note_jobs"], local.credentials["ridge_note_jobs"]);
        EXPECT_EQ(s->credentials["address_book"], local.credentials["address_book"]);
    }
    // Null credentials on the server get a new object; other values cannot take members.
    auto from_null = merge_profile_lists(local, Snapshot{1, nullptr, Json::array()});
    ASSERT_TRUE(from_null.ok()) << from_null.error();
    EXPECT_EQ(from_null->remote.credentials["address_book"], local.credentials["address_book"]);
    EXPECT_EQ(merge_profile_lists(local, Snapshot{1, "x", Json::array()}).error(),
              "Ungültiges Profil.");
    // A device whose credentials is no object contributes empty lists.
    auto from_device_null = merge_profile_lists(Snapshot{1, 5, Json::array()}, local);
    ASSERT_TRUE(from_device_null.ok()) << from_device_null.error();
    EXPECT_EQ(from_device_null->local.credentials["address_book"],
              local.credentials["address_book"]);

    struct Case {
        const char* name;
        Snapshot local;
        const char* expected;
    };
    // The sentences come without the label that merge_profile adds. A list that is null is refused
    // although a missing one counts as empty: the default applies to absence, not to a wrong
    // value.
    const std::vector<Case> failures = {
        {"an event without id", snap("{}", R"([{"title":"x"}])"), kNoKey},
        {"a contact without id", snap(R"({"address_book":[{"name":"x"}]})"), kNoKey},
        {"accounts of the wrong form", snap(R"({"accounts":[]})"), "Ungültige Postfachliste."},
        {"jobs twice under one key",
         snap(R"({"ridge_note_jobs":[{"idempotencyKey":"k"},{"idempotencyKey":"k"}]})"),
         "Doppelte Profilkennung."},
        {"a null list", snap(R"({"calendars":null})"), "Ungültige Profilliste."},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.name);
        auto f = merge_profile_lists(c.local, snap("{}"));
        ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error(), c.expected);
    }
}

// A check in front of merge_profile_lists: accounts, contacts and events that share a key must be
// equal, otherwise the join is refused. Entries on one side alone pass. It is also stricter about
// absence, since accounts, calendar sources and the address book must be present on the server.
TEST(SupplementProfile, RefusesADifferingEntryUnderOneKeyAndOtherwiseJoins) {
    // Both sides start from this same text, so a case differs from the device just where it says
    // so, and a refusal can be traced to that one member.
    const char* lists =
        R"({"accounts":{"mailbox-1":{"name":"A"}},"calendars":[],"address_book":[{"id":"c1","phone":"1"}],)"
        R"("ridge_note_jobs":[{"idempotencyKey":"k","v":1}]})";
    Snapshot local = snap(lists, R"([{"id":"e1"}])");
    struct Case {
        const char* name;
        Snapshot remote;
        const char* expected;  // "ok" or the sentence
    };
    auto remote_with = [&](const char* member, Json value) {
        Snapshot s = snap(lists, R"([{"id":"e1"}])");
        // A discarded value means "erase the member". Null could not serve as this mark, because a
        // member that is null is a different input from a member that is missing.
        if (value.is_discarded())
            s.credentials.erase(member);
        else
            s.credentials[member] = std::move(value);
        return s;
    };
    const Json missing(Json::value_t::discarded);
    const std::vector<Case> cases = {
        {"the same contact with the same content",
         remote_with("address_book", local.credentials["address_book"]), "ok"},
        {"the same contact with another phone",
         remote_with("address_book", J(R"([{"id":"c1","phone":"2"}])")), kSupplementConflict},
        {"a contact only on the server", remote_with("address_book", J(R"([{"id":"c2"}])")), "ok"},
        {"an account with one id that differs",
         remote_with("accounts", {{"mailbox-1", {{"name", "R"}}}}), kSupplementConflict},
        {"an account only on the server",
         remote_with("accounts", {{"mailbox-1", {{"name", "A"}}}, {"mailbox-2", {{"name", "B"}}}}),
         "ok"},
        {"jobs with one key and different content are not looked at",
         remote_with("ridge_note_jobs", J(R"([{"idempotencyKey":"k","v":2}])")), "ok"},
        {"jobs missing on the server are not looked at", remote_with("ridge_note_jobs", missing),
         "ok"},
        {"a calendar source that differs",
         remote_with("calendars", J(R"([{"id":"s","name":"R"}])")), "ok"},
        {"an event with one id that differs",
         [&] {
             // One extra member is enough: {"id":"e1"} and {"id":"e1","title":"R"} are different
             // contents under one key.
             Snapshot s = snap(lists, R"([{"id":"e1","title":"R"}])");
             return s;
         }(),
         kSupplementConflict},
        {"the server lacks its accounts", remote_with("accounts", missing),
         "Ungültige Postfachliste."},
        {"the server lacks its calendar sources", remote_with("calendars", missing),
         "Ungültige Profilliste."},
        {"the server lacks its address book", remote_with("address_book", missing),
         "Ungültige Profilliste."},
        {"an event without id on the server", [&] { return snap(lists, R"([{"title":"x"}])"); }(),
         kNoKey},
        {"the server's credentials is null", Snapshot{1, nullptr, Json::array()},
         "Ungültige Postfachliste."},
        // The lists go in order: accounts, calendar sources, address book, events.
        {"a contact conflict before a broken event list",
         [&] {
             // The differing contact and the unusable event list would each be refused with their
             // own sentence, so the answer shows that the address book was judged before the
             // events were looked at.
             Snapshot s = remote_with("address_book", J(R"([{"id":"c1","phone":"2"}])"));
             s.calendar = "kaputt";
             return s;
         }(),
         kSupplementConflict},
        {"a broken source list before a contact conflict",
         [&] {
             // The same contact conflict, now with a source whose id is empty. The sentence about
             // the key must win, as the calendar sources come before the address book.
             Snapshot s = remote_with("address_book", J(R"([{"id":"c1","phone":"2"}])"));
             s.credentials["calendars"] = J(R"([{"id":""}])");
             return s;
         }(),
         kNoKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = supplement_profile(local, c.remote);
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
    }

    // A pass is the join without bases.
    Snapshot remote = remote_with("address_book", J(R"([{"id":"c1","phone":"1"},{"id":"c0"}])"));
    auto joined = supplement_profile(local, remote);
    auto lists_only = merge_profile_lists(local, remote);
    ASSERT_TRUE(joined.ok() && lists_only.ok());
    // Written text is compared so that order, number kinds and version must match too.
    // supplement_profile may refuse more than merge_profile_lists, but it must not change the
    // result.
    EXPECT_EQ(codec::write_json(joined->local), codec::write_json(lists_only->local));
    EXPECT_EQ(codec::write_json(joined->remote), codec::write_json(lists_only->remote));
    EXPECT_EQ(codec::dump(joined->local.credentials["address_book"]),
              R"([{"id":"c0"},{"id":"c1","phone":"1"}])");
}

// ---------------------------------------------------------------------------------------------
// Number kinds through read, merge and digest

TEST(NumberKinds, AFloatStaysAFloatThroughReadMergeAndDigest) {
    // Starts from text and not from a built value, since the reader is one of the places where 1.0
    // could turn into 1. One float sits in the credentials and one in the events.
    auto read = codec::read_json<Snapshot>(
        R"({"version":1,"credentials":{"accounts":{},"ui_preferences":{"z":1.0}},)"
        R"("calendar":[{"id":"e","n":1.0}]})");
    ASSERT_TRUE(read.ok()) << read.error();
    Snapshot base = *read;
    Snapshot remote = with(base, "ai", {{"model", "neu"}});
    // The server's change to "ai" gives the merge something to do, while the members with the
    // floats are the same on both sides and have to pass through untouched.
    auto r = merge_profile(base, base, base, remote, false);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string text = codec::write_json(r->local);
    EXPECT_NE(text.find(R"("ui_preferences":{"z":1.0})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("calendar":[{"id":"e","n":1.0}])"), std::string::npos) << text;

    // The same profile with 1 in place of 1.0 is another profile.
    Snapshot integer = r->local;
    integer.calendar[0]["n"] = 1;
    // The digest has to tell the two apart as same_profile_value does; otherwise a profile could
    // count as unchanged by one measure and changed by the other.
    EXPECT_NE(profile::snapshot_digest(integer), profile::snapshot_digest(r->local));
    EXPECT_FALSE(same_profile_value(integer, r->local));
    // And against a base with 1.0, a side that now says 1 has changed.
    Snapshot changed_here = integer;
    // The base says 1.0, the device 1 and the server 2.0, so both sides have changed and the event
    // is a conflict. If 1 passed for 1.0, the device would look untouched and the server's 2.0
    // would be taken without a word.
    auto conflict = merge_profile(
        base, base, changed_here,
        [&] {
            Snapshot s = base;
            s.calendar[0]["n"] = 2.0;
            return s;
        }(),
        false);
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error(), std::string("Termine: ") + kConflict);
}

}  // namespace
}  // namespace quill::cloud_merge
