// The cached queries: kinds, pages with their bounds, limits, filters and totals, messages and
// attachments, and the preview look-up.
#include <gtest/gtest.h>

#include "mail_store_fixture.hpp"
#include "store/mail_store.hpp"

namespace quill::mail_store::test {
namespace {

// Checks what the store answers from its own rows after server results were put into it. A test
// writes with put_ok and then reads through page, query or query_ok, or hands a connection to
// lookup_previews. Many tests share the 250 messages of fill, where the UIDs divisible by three
// are unread, so expected flags and counts follow from the UID. A null answer means that the store
// has nothing to answer with, while a malformed question gives an error sentence.
class StoreQuery : public StoreTest {
  protected:
    // 250 messages, UIDs 1..250 of validity 5; the server reported `total`.
    void fill(std::uint64_t total = 250) {
        Json result = listing(5, 1, 250);
        // A total above 250 plays a server that holds more messages than the store does.
        result["total"] = total;
        for (auto& m : result["messages"]) {
            // The optional is read unchecked because message() builds well-formed ids such as
            // "5:250".
            auto uid = split_message_id(m["id"].get<std::string>())->uid;
            m["read"] = uid % 3 != 0;  // every third is unread
        }
        put_ok("list", inbox, result);
    }
    Json page(Json extra = Json::object()) {
        Json payload = {{"kind", "list"}, {"folder", "INBOX"}};
        // Keys in extra are added, or replace the two set above.
        payload.update(extra);
        return query_ok(payload);
    }
    // Keeps the order of the answer, so comparing the result also checks the sorting. The answer
    // must be a page, not null.
    static std::vector<std::uint32_t> uids(const Json& answer) {
        std::vector<std::uint32_t> out;
        for (const auto& m : answer["value"]["messages"])
            out.push_back(split_message_id(m["id"].get<std::string>())->uid);
        return out;
    }
    const Json inbox = {{"folder", "INBOX"}};
};

TEST_F(StoreQuery, UnknownKindIsRefused) {
    // In turn: a name that put accepts but queries do not, a missing kind, a kind that is no text,
    // and two payloads that are no objects.
    for (Json payload : {Json{{"kind", "flags"}}, Json{{"folder", "INBOX"}}, Json{{"kind", 1}},
                         Json("list"), Json()}) {
        EXPECT_FALSE(is_query_kind(payload)) << payload;
        EXPECT_EQ(query(payload).error(), sentences::bad_access) << payload;
    }
    EXPECT_TRUE(is_query_kind({{"kind", "attachment"}}));
}

TEST_F(StoreQuery, NothingStoredAnswersNull) {
    EXPECT_EQ(query_ok({{"kind", "folders"}}), Json());
    EXPECT_EQ(page(), Json());
    // The same cursor on a folder with rows is an error, so the folder is looked up before the
    // cursor is parsed.
    EXPECT_EQ(page({{"cursor", "x"}}), Json()) << "a folder never listed, even with a bad cursor";
    EXPECT_EQ(query_ok({{"kind", "get"}, {"folder", "INBOX"}, {"id", "5:1"}}), Json());
    EXPECT_EQ(query_ok({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "5:1"}, {"index", 0}}),
              Json());
}

TEST_F(StoreQuery, PagesWalkDownTheUidsWithTheirCursor) {
    fill();
    Json first = page({{"limit", 100}});
    ASSERT_EQ(uids(first).size(), 100u);
    EXPECT_EQ(uids(first).front(), 250u);
    EXPECT_EQ(uids(first).back(), 151u);
    // The cursor names the last UID handed out, and the next page starts below it, at 150.
    EXPECT_EQ(first["value"]["next"], "5:151");
    EXPECT_EQ(first["value"]["total"], 250);
    EXPECT_EQ(first["value"]["validity"], 5);
    EXPECT_EQ(first["value"]["completeLoaded"], true);
    EXPECT_TRUE(first["savedAt"].is_number_integer());
    // The stored flags come from the columns.
    EXPECT_EQ(first["value"]["messages"][0]["read"], true);   // UID 250
    // 249 is 3 * 83, so fill made it unread.
    EXPECT_EQ(first["value"]["messages"][1]["read"], false);  // UID 249

    Json second = page({{"limit", 100}, {"cursor", first["value"]["next"]}});
    EXPECT_EQ(uids(second).front(), 150u);
    EXPECT_EQ(uids(second).back(), 51u);
    Json last = page({{"limit", 100}, {"cursor", second["value"]["next"]}});
    // Two pages took 250..151 and 150..51, which leaves 50..1. The reported total equals the
    // stored count, so nothing follows.
    EXPECT_EQ(uids(last).size(), 50u);
    EXPECT_EQ(last["value"]["next"], Json());

    // A page that ends exactly at the last stored row has no next either.
    EXPECT_EQ(page({{"limit", 50}, {"cursor", "5:51"}})["value"]["next"], Json());
    // No UID lies below 1; a listed folder then gives an empty page, not null.
    EXPECT_EQ(page({{"cursor", "5:1"}})["value"]["messages"], Json::array());
    EXPECT_EQ(page({{"cursor", "5:1"}})["value"]["next"], Json());
}

TEST_F(StoreQuery, LastPageGoesOnWhenTheServerHasMore) {
    // 300 reported against 250 stored rows.
    fill(300);
    Json last = page({{"limit", 100}, {"cursor", "5:101"}});
    EXPECT_EQ(uids(last).size(), 100u);
    // No stored row follows UID 1, yet the page still carries a cursor because the total exceeds
    // the stored count.
    EXPECT_EQ(last["value"]["next"], "5:1");
    EXPECT_EQ(last["value"]["total"], 300);
}

TEST_F(StoreQuery, CursorOfAnotherValidityOrMalformed) {
    fill();
    // The rows are of validity 5, so a well-formed cursor of validity 6 has no page to continue.
    EXPECT_EQ(page({{"cursor", "6:100"}}), Json());
    // Uses query, since page would record the expected error as a test failure.
    EXPECT_EQ(query({{"kind", "list"}, {"folder", "INBOX"}, {"cursor", "x"}}).error(),
              sentences::bad_message_id);
    EXPECT_EQ(uids(page({{"cursor", 7}})).size(), 100u) << "a cursor that is no text is ignored";
}

TEST_F(StoreQuery, LimitIsClampedOrDefaulted) {
    fill();
    struct Case {
        Json limit;
        std::size_t size;
    };
    // 0 is raised to 1, but a negative, fractional, textual or null limit falls back to 100. 50000
    // gives 250 because no more rows are stored.
    const Case cases[] = {{0, 1},      {1, 1},        {-5, 100},  {2.5, 100},
                          {"20", 100}, {Json(), 100}, {249, 249}, {50000, 250}};
    for (const auto& c : cases)
        EXPECT_EQ(uids(page({{"limit", c.limit}})).size(), c.size) << c.limit;
}

TEST_F(StoreQuery, LimitAbove10000GivesPagesOf10000) {
    // One row more than the largest page: the answer holds UIDs 10001..2, and UID 1 is left for
    // the next page.
    put_ok("list", inbox, listing(5, 1, 10'001));
    Json answer = page({{"limit", 50'000}});
    EXPECT_EQ(uids(answer).size(), 10'000u);
    EXPECT_EQ(answer["value"]["next"], "5:2");
}

TEST_F(StoreQuery, UnreadOnlyPageCountsTheUnread) {
    fill(400);
    Json answer = page({{"unreadOnly", true}, {"limit", 1000}});
    // 250 / 3 rounds down to 83, the UIDs 3, 6, ... 249.
    EXPECT_EQ(uids(answer).size(), 83u);
    for (auto uid : uids(answer)) EXPECT_EQ(uid % 3, 0u);
    EXPECT_EQ(answer["value"]["total"], 83) << "the stored unread count, not the folder total";
    // The folder total of 400 exceeds the stored rows, but it does not make an unread page go on.
    EXPECT_EQ(answer["value"]["next"], Json());
    // Text is not the boolean true, so the filter stays off and the folder total returns.
    EXPECT_EQ(page({{"unreadOnly", "yes"}})["value"]["total"], 400);
}

// The kept counts follow every change of the rows, and a store made before them counts its rows
// on the next open.
TEST_F(StoreQuery, KeptCountsFollowEveryChangeOfTheRows) {
    // Reads one kept count past the store. A missing row reads as 0.
    auto kept = [&](const char* column) {
        auto rows = sql(std::string("SELECT ") + column + " FROM folder_counts WHERE folder='" +
                        folder_key("INBOX") + "' AND validity=5");
        return rows.empty() ? std::int64_t{0} : std::stoll(rows[0]);
    };
    // Compares three sources after a step: the page's total, the kept counts, and a fresh COUNT(*)
    // over the rows.
    auto check = [&](const char* step) {
        const auto where = "folder='" + folder_key("INBOX") + "' AND validity=5";
        // The page first: its open counts an older store's rows.
        EXPECT_EQ(page({{"unreadOnly", true}, {"limit", 1000}})["value"]["total"],
                  count(where + " AND is_read=0"))
            << step;
        EXPECT_EQ(kept("total_rows"), count(where)) << step;
        EXPECT_EQ(kept("unread_rows"), count(where + " AND is_read=0")) << step;
    };
    fill(400);
    check("listed");
    // UIDs 3 and 6 turn read and 7 already was, so the unread count goes from 83 to 81. The next
    // call makes 1 and 3 unread, back to 83, and the starring after it must change neither count.
    put_ok("flags", {{"folder", "INBOX"}, {"ids", {"5:3", "5:6", "5:7"}}, {"read", true}}, {});
    put_ok("flags", {{"folder", "INBOX"}, {"ids", {"5:1", "5:3"}}, {"read", false}}, {});
    put_ok("flags", {{"folder", "INBOX"}, {"ids", {"5:2"}}, {"starred", true}}, {});
    check("flags");
    // UID 9 is unread while 10 and 11 are read, so a count that treats both sorts alike would not
    // match.
    put_ok("move", {{"folder", "INBOX"}, {"ids", {"5:9", "5:10", "5:11"}}}, {});
    check("moved");
    // The 21 messages arrive unread, while 14 of the rows they meet are read, so updated rows as
    // well as dropped ones bear on the unread count.
    Json again = listing(5, 100, 120);  // upserts 100..120 and drops the rest
    put_ok("list", inbox, again);
    check("listed again");
    // UID 500 was in no listing, so this adds a row through "get" instead of "list".
    put_ok("get", inbox, message(5, 500, "Neu"));
    check("one message fetched");

    // As a store of the older program: rows but neither the counts nor their triggers.
    for (const char* drop : {"DROP TRIGGER count_insert", "DROP TRIGGER count_delete",
                             "DROP TRIGGER count_update", "DROP TABLE folder_counts"})
        sql(drop);
    // Without this check a failed drop would let the next step pass on the old counts.
    ASSERT_TRUE(sql("SELECT name FROM sqlite_master WHERE name='folder_counts'").empty());
    check("counted on open");
    // Rules out that the comparison above held merely because both sides were 0.
    EXPECT_GT(kept("total_rows"), 0);
}

TEST_F(StoreQuery, SearchAnswersOnlyStoredHitsOfTheSameQuery) {
    fill();
    // An empty listing of validity 5; the hits come as bare UIDs in _sync.selected.
    Json hits = listing(5, 1, 0);
    // 999 has no stored row and "x" is no UID; both are left out of the answer without an error.
    hits["_sync"] = {{"selected", {240, 120, 7, 999, "x"}}};
    hits["total"] = 4;
    put_ok("list", {{"folder", "INBOX"}, {"query", "invoice"}}, hits);

    EXPECT_EQ(page({{"query", "rechnung"}}), Json()) << "never answered online";
    // Spaces around the query are trimmed before the look-up, so this finds the search stored as
    // "invoice".
    Json answer = page({{"query", "  invoice "}});
    EXPECT_EQ(uids(answer), (std::vector<std::uint32_t>{240, 120, 7}));
    EXPECT_EQ(answer["value"]["total"], 4);
    // total 4 does not exceed the stored count of the folder (250), and no more rows are seen.
    EXPECT_EQ(answer["value"]["next"], Json());

    Json paged = page({{"query", "invoice"}, {"limit", 2}});
    EXPECT_EQ(uids(paged), (std::vector<std::uint32_t>{240, 120}));
    // Paging works within the hits: after 240 and 120 the cursor "5:120" leads on to 7.
    EXPECT_EQ(paged["value"]["next"], "5:120");
    EXPECT_EQ(uids(page({{"query", "invoice"}, {"cursor", "5:120"}})),
              std::vector<std::uint32_t>{7});

    EXPECT_EQ(page({{"query", "invoice"}, {"unreadOnly", true}}), Json())
        << "the unread filter is part of the selection";
}

TEST_F(StoreQuery, SearchOfAnOlderValidityAnswersNull) {
    fill();
    Json hits = listing(5, 1, 0);
    hits["_sync"] = {{"selected", {1}}};
    put_ok("list", {{"folder", "INBOX"}, {"query", "x"}}, hits);
    // The folder now stands at validity 6. The stored hit, UID 1 of validity 5, must not be taken
    // for the new message with UID 1.
    put_ok("list", inbox, listing(6, 1, 3));
    EXPECT_EQ(page({{"query", "x"}}), Json());
}

TEST_F(StoreQuery, GetAnswersTheStoredBodyWithTheRowsFlags) {
    put_ok("list", inbox, listing(5, 1, 2));
    EXPECT_EQ(query_ok({{"kind", "get"}, {"folder", "INBOX"}, {"id", "5:1"}}), Json())
        << "a row without a body";

    // The body is stored with both flags false, so the true values expected below can come from
    // the row's columns alone.
    Json full = message(5, 2, "Voll", false, false);
    full["bodyHtml"] = "<p>x</p>";
    put_ok("get", inbox, full);
    put_ok("flags", {{"folder", "INBOX"}, {"ids", {"5:2"}}, {"read", true}, {"starred", true}},
           Json());
    // A time far from now shows that savedAt is the row's own and not the time of the query.
    sql("UPDATE messages SET saved_at=1234 WHERE uid=2");

    // Ids are compared as numbers, so "+5:+2" finds the row of 5:2.
    Json answer = query_ok({{"kind", "get"}, {"folder", "INBOX"}, {"id", "+5:+2"}});
    EXPECT_EQ(answer["savedAt"], 1234);
    EXPECT_EQ(answer["value"]["bodyHtml"], "<p>x</p>");
    EXPECT_EQ(answer["value"]["read"], true);
    EXPECT_EQ(answer["value"]["starred"], true);
    EXPECT_EQ(query_ok({{"kind", "get"}, {"folder", "Archiv"}, {"id", "5:2"}}), Json());
    // An id without a colon, a number and null are errors, not a message that is not stored.
    for (Json id : {Json("5"), Json(52), Json()})
        EXPECT_EQ(query({{"kind", "get"}, {"folder", "INBOX"}, {"id", id}}).error(),
                  sentences::bad_message_id);
}

TEST_F(StoreQuery, AttachmentAnswersWithTheTimeOfTheQuery) {
    put_ok("list", inbox, listing(5, 1, 1));
    put_ok("attachment", {{"folder", "INBOX"}, {"id", "5:1"}, {"index", 1}},
           Json{{"name", "a.pdf"}});
    // Attachments have no time column, so the answer's time must lie between these two readings.
    const auto before = unix_now();
    Json answer =
        query_ok({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "5:1"}, {"index", 1}});
    const auto after = unix_now();
    EXPECT_EQ(answer["value"], (Json{{"name", "a.pdf"}}));
    EXPECT_GE(answer["savedAt"].get<std::int64_t>(), before);
    EXPECT_LE(answer["savedAt"].get<std::int64_t>(), after);
    // The message is there but part 0 was not stored, which answers null.
    EXPECT_EQ(query_ok({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "5:1"}, {"index", 0}}),
              Json());
    EXPECT_EQ(
        query({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "5:1"}, {"index", "1"}}).error(),
        sentences::bad_attachment);
    EXPECT_EQ(
        query({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "x"}, {"index", "1"}}).error(),
        sentences::bad_message_id)
        << "the id is checked first";
}

TEST_F(StoreQuery, FoldersAnswerTheStoredValueAsItStands) {
    const Json folders = {{"folders", Json::array({"INBOX"})}};
    put_ok("folders", {}, folders);
    Json answer = query_ok({{"kind", "folders"}});
    EXPECT_EQ(answer["value"], folders);
    EXPECT_TRUE(answer["savedAt"].is_number_integer());
}

TEST_F(StoreQuery, PreviewLookupAnswersStoredUidsOnly) {
    fill();
    Connection connection = open();
    // 3 is asked for twice and 999 is not stored. The result is keyed by id, so two entries
    // remain.
    const std::uint32_t wanted[] = {3, 4, 999, 3};
    auto found = lookup_previews(connection, store_, "INBOX", 5, wanted);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)["5:3"]["read"], false);
    EXPECT_EQ((*found)["5:4"]["read"], true);
    EXPECT_EQ((*found)["5:4"]["id"], "5:4");
    // Another validity finds nothing and gives an empty object, not an error.
    auto other = lookup_previews(connection, store_, "INBOX", 6, wanted);
    EXPECT_EQ(*other, Json::object());
}

// A page large enough to be opened on several cores answers as one opened row by row, and one
// damaged row still fails the whole look-up.
TEST_F(StoreQuery, LargePreviewLookupMatchesTheStoredRows) {
    fill();
    std::vector<std::uint32_t> wanted;
    // Asks for 260 UIDs, ten more than are stored; those ten must be missing from the result
    // without failing it.
    for (std::uint32_t uid = 260; uid >= 1; --uid) wanted.push_back(uid);
    {
        Connection connection = open();
        auto found = lookup_previews(connection, store_, "INBOX", 5, wanted);
        ASSERT_TRUE(found.ok()) << found.error();
        ASSERT_EQ(found->size(), 250u);
        for (std::uint32_t uid = 1; uid <= 250; ++uid) {
            const Json& preview = (*found)["5:" + std::to_string(uid)];
            EXPECT_EQ(preview["id"], "5:" + std::to_string(uid));
            EXPECT_EQ(preview["read"], uid % 3 != 0) << uid;
        }
    }
    // 40 bytes are more than the 28 of nonce and tag, so the blob passes the length check and
    // fails at decryption.
    sql("UPDATE messages SET preview=zeroblob(40) WHERE uid=117");
    Connection connection = open();
    // One bad row among 250 gives an error and no partial result.
    EXPECT_EQ(lookup_previews(connection, store_, "INBOX", 5, wanted).error(),
              sentences::not_decrypted);
}

}  // namespace
}  // namespace quill::mail_store::test
