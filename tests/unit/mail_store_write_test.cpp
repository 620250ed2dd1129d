// Storing mail results: listings with their synchronisation data, messages, flags, moves,
// attachments and the folder list, each in the caller's one transaction.
#include <gtest/gtest.h>

#include "mail_store_fixture.hpp"
#include "store/mail_store.hpp"
#include "support/sync_lists.hpp"

namespace quill::mail_store::test {
namespace {

class StoreWrite : public StoreTest {
  protected:
    std::optional<Json> meta(std::string_view key) {
        Connection connection = open();
        auto value = meta_get(connection, store_, key);
        if (!value) ADD_FAILURE() << value.error();
        return value.ok() ? *value : std::nullopt;
    }
    Json stored_preview(std::string_view folder, std::uint32_t validity, std::uint32_t uid) {
        auto hex =
            sql("SELECT hex(preview) FROM messages WHERE " + row_filter(folder, validity, uid));
        if (hex.empty()) return Json();
        std::vector<std::uint8_t> blob;
        for (std::size_t i = 0; i + 1 < hex[0].size(); i += 2)
            blob.push_back(static_cast<std::uint8_t>(std::stoi(hex[0].substr(i, 2), nullptr, 16)));
        auto value =
            decrypt_store_value(store_, value_label(folder, validity, uid, "preview"), blob);
        return value.ok() ? *value : Json();
    }
    std::string column(const std::string& name, std::string_view folder, std::uint32_t validity,
                       std::uint32_t uid) {
        auto rows =
            sql("SELECT " + name + " FROM messages WHERE " + row_filter(folder, validity, uid));
        return rows.empty() ? "absent" : rows[0];
    }
    const Json inbox = {{"folder", "INBOX"}};
};

TEST_F(StoreWrite, NewValidityReplacesTheFolderWithItsAttachments) {
    put_ok("list", inbox, listing(5, 1, 3));
    put_ok("attachment", {{"folder", "INBOX"}, {"id", "5:2"}, {"index", 0}}, {{"name", "a.pdf"}});
    put_ok("list", {{"folder", "Archiv"}}, listing(5, 1, 1));
    ASSERT_EQ(sql("SELECT COUNT(*) FROM attachments")[0], "1");

    put_ok("list", inbox, listing(6, 10, 11));
    EXPECT_EQ(sql("SELECT validity||':'||uid FROM messages WHERE folder='" + folder_key("INBOX") +
                  "' ORDER BY uid"),
              (std::vector<std::string>{"6:10", "6:11"}));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM attachments")[0], "0");
    EXPECT_EQ(count("folder='" + folder_key("Archiv") + "'"), 1) << "other folders are untouched";
    EXPECT_EQ((*meta("folder:INBOX"))["validity"], 6);
}

TEST_F(StoreWrite, ListingWithoutUsableValidityStoresNothing) {
    for (Json validity : {Json(), Json(-1), Json(4294967296ull), Json("5"), Json(5.5)}) {
        Json result = listing(5, 1, 2);
        if (validity.is_null())
            result.erase("validity");
        else
            result["validity"] = validity;
        put_ok("list", inbox, result);
        EXPECT_EQ(count(), 0) << validity;
        EXPECT_EQ(meta("folder:INBOX"), std::nullopt);
    }
}

TEST_F(StoreWrite, SyncAllPrunesMessagesGoneFromTheServer) {
    put_ok("list", {{"folder", "Archiv"}}, listing(5, 1, 2));
    put_ok("list", inbox, listing(5, 1, 6));
    Json result = listing(5, 6, 6);
    // In no order, with UIDs the store never held.
    result["_sync"] = {{"all", {4, 6, 2, 900, "3", -1, 1.0}}};
    put_ok("list", inbox, result);
    EXPECT_EQ(
        sql("SELECT uid FROM messages WHERE folder='" + folder_key("INBOX") + "' ORDER BY uid"),
        (std::vector<std::string>{"2", "4", "6"}));
    EXPECT_EQ(count("folder='" + folder_key("Archiv") + "'"), 2) << "other folders are untouched";
    EXPECT_EQ((*meta("folder:INBOX"))["total"], 7) << "every element of \"all\" counts";

    result = listing(5, 1, 0);
    result["_sync"] = {{"all", Json::array()}};
    result["total"] = 40;
    put_ok("list", inbox, result);
    EXPECT_EQ(count("folder='" + folder_key("INBOX") + "'"), 0);
    EXPECT_EQ((*meta("folder:INBOX"))["total"], 0);
}

// The listing hands its UID lists over as binary values of 32-bit little-endian UIDs.
TEST_F(StoreWrite, BinaryUidListsOfTheListingCountAsTheNumbersTheyHold) {
    put_ok("list", inbox, listing(5, 1, 6));
    Json result = listing(5, 6, 6);
    // 2 + 1 << 24 shares its lowest byte with 2 and is no 2.
    result["_sync"] = {{"all", Json::binary(quill::test::uid_bytes({6, 4, (1u << 24) + 2, 1}))}};
    put_ok("list", inbox, result);
    EXPECT_EQ(
        sql("SELECT uid FROM messages WHERE folder='" + folder_key("INBOX") + "' ORDER BY uid"),
        (std::vector<std::string>{"1", "4", "6"}));
    EXPECT_EQ((*meta("folder:INBOX"))["total"], 4);

    // A list cut inside a UID is no list: nothing is pruned by it.
    std::vector<std::uint8_t> cut = quill::test::uid_bytes({6});
    cut.pop_back();
    result["_sync"] = {{"all", Json::binary(cut)}};
    result["total"] = 9;
    put_ok("list", inbox, result);
    EXPECT_EQ(count("folder='" + folder_key("INBOX") + "'"), 3);
    EXPECT_EQ((*meta("folder:INBOX"))["total"], 9);

    // Unread only: the binary selection is what is unread now.
    Json unread = listing(5, 1, 0);
    unread["_sync"] = {{"selected", Json::binary(quill::test::uid_bytes({4}))}};
    put_ok("list", {{"folder", "INBOX"}, {"unreadOnly", true}}, unread);
    EXPECT_EQ(sql("SELECT uid FROM messages WHERE is_read=0 AND folder='" + folder_key("INBOX") +
                  "' ORDER BY uid"),
              (std::vector<std::string>{"4"}));
}

TEST_F(StoreWrite, UnreadSelectionSetsTheReadStateOfEveryStoredMessage) {
    Json all_read = listing(5, 1, 6);
    for (auto& m : all_read["messages"]) m["read"] = true;
    put_ok("list", inbox, all_read);
    ASSERT_EQ(count("is_read=1"), 6);

    Json unread = {
        {"validity", 5}, {"messages", {message(5, 5, "fünf")}}, {"_sync", {{"selected", {5, 2}}}}};
    put_ok("list", {{"folder", "INBOX"}, {"unreadOnly", true}}, unread);
    EXPECT_EQ(sql("SELECT uid FROM messages WHERE is_read=0 ORDER BY uid"),
              (std::vector<std::string>{"2", "5"}));
    EXPECT_EQ(stored_preview("INBOX", 5, 5)["subject"], "fünf");

    // A search is no unread selection, even with the unread filter on.
    unread["_sync"]["selected"] = {1};
    put_ok("list", {{"folder", "INBOX"}, {"unreadOnly", true}, {"query", "x"}}, unread);
    EXPECT_EQ(column("is_read", "INBOX", 5, 1), "1");
}

TEST_F(StoreWrite, FilteredListingKeepsTheFolderMeta) {
    // None yet: one with an unknown total is written.
    put_ok("list", {{"folder", "INBOX"}, {"unreadOnly", true}}, listing(5, 1, 2));
    auto first = meta("folder:INBOX");
    ASSERT_TRUE(first);
    EXPECT_TRUE((*first)["total"].is_null());
    EXPECT_EQ((*first)["validity"], 5);

    Json full = listing(5, 1, 3);
    full["total"] = 30;
    put_ok("list", inbox, full);
    put_ok("list", {{"folder", "INBOX"}, {"unreadOnly", true}}, listing(5, 1, 1));
    put_ok("list", {{"folder", "INBOX"}, {"query", "   "}}, listing(5, 1, 1));
    EXPECT_EQ((*meta("folder:INBOX"))["total"], 30) << "blanks still filter";

    // With the whole folder's UIDs the meta is written whatever the filter.
    Json synced = listing(5, 1, 1);
    synced["_sync"] = {{"all", {1, 2}}};
    put_ok("list", {{"folder", "INBOX"}, {"unreadOnly", true}}, synced);
    EXPECT_EQ((*meta("folder:INBOX"))["total"], 2);
}

TEST_F(StoreWrite, SearchListingWritesItsSelection) {
    Json result = listing(5, 1, 3);
    result["total"] = 12;
    put_ok("list", {{"folder", "INBOX"}, {"query", "  invoice  "}}, result);
    auto selection = meta(R"(["selection","INBOX",false,"invoice"])");
    ASSERT_TRUE(selection);
    EXPECT_EQ((*selection)["ids"], (Json{3, 2, 1}));
    EXPECT_EQ((*selection)["total"], 12);
    EXPECT_EQ((*selection)["validity"], 5);
    EXPECT_TRUE((*selection)["savedAt"].is_number_integer());

    // The server's hits win over the listed page, copied as they stand; no total stays null.
    result = listing(5, 1, 1);
    result.erase("total");
    result["_sync"] = {{"selected", {9, "x", 1}}};
    put_ok("list", {{"folder", "INBOX"}, {"query", "invoice"}, {"unreadOnly", true}}, result);
    selection = meta(R"(["selection","INBOX",true,"invoice"])");
    ASSERT_TRUE(selection);
    EXPECT_EQ((*selection)["ids"], (Json{9, "x", 1}));
    EXPECT_TRUE((*selection)["total"].is_null());
}

TEST_F(StoreWrite, UnchangedMessagesAreNotRewritten) {
    put_ok("list", inbox, listing(5, 1, 3));
    sql("UPDATE messages SET saved_at=1");
    const auto blobs = sql("SELECT hex(preview) FROM messages ORDER BY uid");

    put_ok("list", inbox, listing(5, 1, 3));
    EXPECT_EQ(count("saved_at=1"), 3);

    Json changed = listing(5, 1, 3);
    changed["messages"][1]["read"] = true;  // UID 2
    put_ok("list", inbox, changed);
    EXPECT_EQ(sql("SELECT uid FROM messages WHERE saved_at<>1"), std::vector<std::string>{"2"});
    EXPECT_EQ(column("is_read", "INBOX", 5, 2), "1");
    EXPECT_EQ(sql("SELECT hex(preview) FROM messages ORDER BY uid"), blobs)
        << "an equal preview keeps its blob";

    changed["messages"][1]["subject"] = "Neu";
    put_ok("list", inbox, changed);
    EXPECT_NE(sql("SELECT hex(preview) FROM messages ORDER BY uid")[1], blobs[1]);
    EXPECT_EQ(stored_preview("INBOX", 5, 2)["subject"], "Neu");
}

// A refresh names the previews it took from this store ("stored"): those rows are only compared
// by their flags, never opened, and a row changed meanwhile is left as it stands.
TEST_F(StoreWrite, PreviewsTakenFromTheStoreAreComparedByTheirFlagsOnly) {
    put_ok("list", inbox, listing(5, 1, 3));
    sql("UPDATE messages SET saved_at=1");
    const auto blobs = sql("SELECT hex(preview) FROM messages ORDER BY uid");

    Json refresh = listing(5, 1, 3, "Anders");  // previews that differ from the rows
    refresh["messages"][0]["read"] = true;      // UID 3
    refresh["_sync"] = {{"stored", {3, 2, 9}}};
    put_ok("list", inbox, refresh);
    EXPECT_EQ(column("is_read", "INBOX", 5, 3), "1");
    EXPECT_EQ(sql("SELECT uid FROM messages WHERE saved_at<>1 ORDER BY uid"),
              (std::vector<std::string>{"1", "3"}))
        << "UID 2: same flags, left alone; UID 1: not from the store, compared and rewritten";
    const auto after = sql("SELECT hex(preview) FROM messages ORDER BY uid");
    EXPECT_EQ(after[1], blobs[1]);
    EXPECT_EQ(after[2], blobs[2]) << "a flag change keeps the stored preview";
    EXPECT_EQ(stored_preview("INBOX", 5, 3)["subject"], "Betreff");
    EXPECT_EQ(stored_preview("INBOX", 5, 1)["subject"], "Anders");

    // A row the store does not hold is written whatever "stored" says.
    Json fresh = listing(5, 4, 4, "Neu");
    fresh["_sync"] = {{"stored", {4}}};
    put_ok("list", inbox, fresh);
    EXPECT_EQ(stored_preview("INBOX", 5, 4)["subject"], "Neu");
}

// A page large enough to be sealed on several cores: every row gets its own message's preview,
// sealed under its own label, and rows left unchanged keep their blobs.
TEST_F(StoreWrite, LargePageStoresEachMessagesOwnPreview) {
    put_ok("list", inbox, listing(5, 1, 100));
    sql("UPDATE messages SET saved_at=1");
    const auto blobs = sql("SELECT hex(preview) FROM messages ORDER BY uid");

    Json page = listing(5, 1, 300);  // 300 down to 1
    for (Json& m : page["messages"]) {
        const std::string id = m["id"];
        const int uid = std::stoi(id.substr(2));
        if (uid > 100 || uid % 10 == 0) m["subject"] = "Neu " + std::to_string(uid);
    }
    page["messages"].push_back(message(5, 301, "Doppelt eins"));
    page["messages"].push_back(message(5, 301, "Doppelt zwei"));
    put_ok("list", inbox, page);

    EXPECT_EQ(count("folder='" + folder_key("INBOX") + "'"), 301);
    for (std::uint32_t uid : {1u, 10u, 55u, 100u, 101u, 200u, 300u}) {
        const bool changed = uid > 100 || uid % 10 == 0;
        EXPECT_EQ(stored_preview("INBOX", 5, uid)["subject"],
                  changed ? "Neu " + std::to_string(uid) : "Betreff")
            << uid;
        EXPECT_EQ(stored_preview("INBOX", 5, uid)["id"], "5:" + std::to_string(uid));
    }
    EXPECT_EQ(stored_preview("INBOX", 5, 301)["subject"], "Doppelt zwei")
        << "a message named twice ends as its later record";
    const auto after = sql("SELECT hex(preview) FROM messages WHERE uid<=100 ORDER BY uid");
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        if ((i + 1) % 10 == 0) continue;
        EXPECT_EQ(after[i], blobs[i]) << "UID " << i + 1;
    }
    EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE saved_at=1")[0], "90");
}

TEST_F(StoreWrite, PreviewIsCutAndCarriesNoFlags) {
    std::string long_body;
    for (int i = 0; i < 300; ++i) long_body += (i % 2 ? "ä" : "b");
    Json m = message(5, 1, "Lang", true, true);
    m["body"] = long_body;
    m["bodyHtml"] = "<b>x</b>";
    m["calendar"] = {{"method", "REQUEST"}};
    put_ok("list", inbox, {{"validity", 5}, {"messages", {m, Json{{"id", "5:2"}}}}});

    Json preview = stored_preview("INBOX", 5, 1);
    EXPECT_EQ(preview["body"], long_body.substr(0, 375));  // 125 × "b", 125 × "ä"
    EXPECT_FALSE(preview.contains("bodyHtml"));
    EXPECT_FALSE(preview.contains("calendar"));
    EXPECT_EQ(preview["read"], false);
    EXPECT_EQ(preview["starred"], false);
    EXPECT_EQ(preview["subject"], "Lang");
    EXPECT_EQ(column("is_read || starred", "INBOX", 5, 1), "11");
    EXPECT_EQ(stored_preview("INBOX", 5, 2)["body"], "") << "no body text gives an empty one";
    EXPECT_EQ(column("body IS NULL", "INBOX", 5, 1), "1");
}

TEST_F(StoreWrite, MessagesWithoutUsableIdAreSkipped) {
    Json result = {{"validity", 5},
                   {"messages", {Json{{"id", 7}}, Json{{"id", "x"}}, Json("text"), message(5, 0)}}};
    put_ok("list", inbox, result);
    EXPECT_EQ(sql("SELECT uid FROM messages"), std::vector<std::string>{"0"});
}

TEST_F(StoreWrite, BodyOfGetSurvivesLaterListings) {
    Json full = message(5, 1, "Alt");
    full["bodyHtml"] = "<p>Voll</p>";
    put_ok("get", inbox, full);
    const auto body = sql("SELECT hex(body) FROM messages")[0];

    Json later = listing(5, 1, 1, "Neu");
    later["messages"][0]["starred"] = true;
    put_ok("list", inbox, later);
    EXPECT_EQ(sql("SELECT hex(body) FROM messages")[0], body);
    EXPECT_EQ(stored_preview("INBOX", 5, 1)["subject"], "Neu");
    EXPECT_EQ(column("starred", "INBOX", 5, 1), "1");

    auto get = query_ok({{"kind", "get"}, {"folder", "INBOX"}, {"id", "5:1"}});
    EXPECT_EQ(get["value"]["bodyHtml"], "<p>Voll</p>");
    EXPECT_EQ(get["value"]["starred"], true);
}

TEST_F(StoreWrite, ListingNamesItsRowsWithoutBodyInAnswerOrder) {
    put_ok("get", inbox, message(5, 2, "Voll"));
    // New rows, rows left as they were, rows with a changed preview or flags: each path of the
    // upsert tells whether the row holds a body afterwards.
    Json changed = listing(5, 1, 3, "Anders");
    changed["messages"][0]["read"] = true;
    Json invalid = listing(5, 1, 3);
    invalid["messages"].push_back(Json{{"id", "x"}});
    for (const Json& result : {listing(5, 1, 3), listing(5, 1, 3), changed, invalid}) {
        Connection connection = open();
        auto transaction = Transaction::begin(connection);
        ASSERT_TRUE(transaction.ok()) << transaction.error();
        std::vector<std::string> without_body{"left over"};
        auto stored = store_mail_result(*transaction, store_, "list", inbox, result, &without_body);
        ASSERT_TRUE(stored.ok()) << stored.error();
        ASSERT_TRUE(transaction->commit().ok());
        EXPECT_EQ(without_body, (std::vector<std::string>{"left over", "5:3", "5:1"}))
            << result.dump();
    }
}

TEST_F(StoreWrite, AttachmentNeedsItsMessageAndValidIds) {
    const Json answer = {{"filename", "a.pdf"}, {"bytes", {1, 2, 3}}};
    put_ok("attachment", {{"folder", "INBOX"}, {"id", "5:1"}, {"index", 0}}, answer);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM attachments")[0], "0");

    put_ok("list", inbox, listing(5, 1, 1));
    put_ok("attachment", {{"folder", "INBOX"}, {"id", "5:1"}, {"index", 2}}, answer);
    put_ok("attachment", {{"folder", "INBOX"}, {"id", "5:1"}, {"index", 2}}, Json{{"v", 2}});
    EXPECT_EQ(sql("SELECT part FROM attachments"), std::vector<std::string>{"2"});
    auto stored =
        query_ok({{"kind", "attachment"}, {"folder", "INBOX"}, {"id", "5:1"}, {"index", 2}});
    EXPECT_EQ(stored["value"], (Json{{"v", 2}}));

    EXPECT_EQ(put(store_, "attachment", {{"folder", "INBOX"}, {"id", "5-1"}, {"index", 0}}, answer)
                  .error(),
              sentences::bad_message_id);
    for (Json index : {Json(-1), Json(1.5), Json("0"), Json()})
        EXPECT_EQ(put(store_, "attachment", {{"folder", "INBOX"}, {"id", "5:1"}, {"index", index}},
                      answer)
                      .error(),
                  sentences::bad_attachment)
            << index;
}

TEST_F(StoreWrite, FlagsAndMoveChangeOnlyTheNamedRows) {
    put_ok("list", inbox, listing(7, 40, 43));
    put_ok("flags",
           {{"folder", "INBOX"}, {"ids", {"7:42", "x", 3}}, {"read", true}, {"starred", false}},
           Json{{"ok", true}});
    EXPECT_EQ(column("is_read || starred", "INBOX", 7, 42), "10");
    EXPECT_EQ(count("is_read=1"), 1);

    put_ok("flags", {{"folder", "INBOX"}, {"ids", {"7:42", "7:41", "7:99"}}, {"starred", true}},
           Json());
    EXPECT_EQ(column("is_read || starred", "INBOX", 7, 42), "11");
    EXPECT_EQ(column("is_read || starred", "INBOX", 7, 41), "01");
    EXPECT_EQ(count(), 4);

    put_ok("attachment", {{"folder", "INBOX"}, {"id", "7:40"}, {"index", 0}}, Json{{"a", 1}});
    put_ok("move", {{"folder", "INBOX"}, {"ids", {"7:40", "7:41", "8:42"}}, {"target", "Archiv"}},
           Json());
    EXPECT_EQ(sql("SELECT uid FROM messages ORDER BY uid"), (std::vector<std::string>{"42", "43"}));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM attachments")[0], "0");
}

TEST_F(StoreWrite, FolderListAndOtherOperations) {
    const Json folders = {{"folders", {{{"name", "INBOX"}, {"role", "inbox"}}}}};
    put_ok("folders", {}, folders);
    auto stored = meta("folders");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["value"], folders);
    EXPECT_TRUE((*stored)["savedAt"].is_number_integer());

    for (std::string_view op : {"thread", "contacts", "send", "LIST", ""})
        put_ok(op, inbox, listing(5, 1, 1));
    EXPECT_EQ(count(), 0);
}

TEST_F(StoreWrite, FailureHalfWayLeavesTheStoreAsItWas) {
    put_ok("list", inbox, listing(5, 1, 3));
    // A key of the wrong size fails on the first value to encrypt, after the purge ran.
    MailStore broken = other_handle(store_.name, key_bytes(1, 31));
    Connection connection = open();
    {
        auto transaction = Transaction::begin(connection);
        ASSERT_TRUE(transaction.ok());
        EXPECT_EQ(store_mail_result(*transaction, broken, "list", inbox, listing(6, 1, 2)).error(),
                  sentences::bad_key);
    }
    EXPECT_EQ(sql("SELECT validity FROM messages WHERE uid=3"), std::vector<std::string>{"5"});
    EXPECT_EQ(count(), 3);
}

}  // namespace
}  // namespace quill::mail_store::test
