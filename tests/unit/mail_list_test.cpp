// The payload rules of the mail operations: required members, message ids and their lists, and
// the draft check on a FETCH answer.
#include "mail/mail_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::mail {
namespace {

using nlohmann::json;

constexpr const char* bad_id = "Ungültige Nachrichten-ID.";
constexpr const char* changed =
    "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.";

TEST(MailPayload, RequireFieldTakesOnlyStrings) {
    EXPECT_EQ(require_field(json{{"folder", "INBOX"}}, "folder").value(), "INBOX");
    // The field counts as present even when its text is empty.
    EXPECT_EQ(require_field(json{{"folder", ""}}, "folder").value(), "");
    // Besides a missing or wrongly typed member, payloads that are no object at all must give the
    // error and not a JSON exception.
    for (const json& payload : {json::object(), json{{"folder", 7}}, json{{"folder", nullptr}},
                                json::array({"folder"}), json("folder")}) {
        auto r = require_field(payload, "folder");
        ASSERT_FALSE(r) << payload;
        EXPECT_EQ(r.error(), "Das Feld folder fehlt.");
    }
    EXPECT_EQ(require_field(json::object(), "target").error(), "Das Feld target fehlt.");
}

// A plus sign and leading zeros are accepted in a number, a minus sign and blanks are not.
TEST(MailPayload, MessageIdsFollowTheFolderValidity) {
    struct Case {
        std::string id;
        std::uint32_t validity;
        std::uint32_t uid;     // 0: fails
        const char* sentence;  // when it fails
    };
    const std::vector<Case> cases = {
        {"17:5", 17, 5, nullptr},
        {"+17:+5", 17, 5, nullptr},
        {"017:0005", 17, 5, nullptr},
        {"4294967295:4294967295", 4294967295u, 4294967295u, nullptr},
        {"17:5:9", 17, 0, bad_id},  // the rest after the first colon is no number
        {"17:0", 17, 0, bad_id},
        {"17:", 17, 0, bad_id},
        {"17:+", 17, 0, bad_id},
        {"17:-5", 17, 0, bad_id},
        {"17:4294967296", 17, 0, bad_id},
        {"17: 5", 17, 0, bad_id},
        {"175", 17, 0, bad_id},
        {"", 17, 0, bad_id},
        {"18:5", 17, 0, changed},
        {":5", 17, 0, changed},
        {"+:5", 17, 0, changed},
        {"-17:5", 17, 0, changed},
        {"4294967313:5", 17, 0, changed},  // 2^32 + 17 does not wrap round to 17
        {"1x:5", 17, 0, changed},
    };
    for (const auto& c : cases) {
        auto r = parse_message_id(c.id, c.validity);
        // 0 can mark a failing row because "17:0" is itself refused, so no successful row needs
        // that value.
        if (c.uid) {
            ASSERT_TRUE(r) << c.id << ": " << r.error();
            EXPECT_EQ(*r, c.uid) << c.id;
        } else {
            ASSERT_FALSE(r) << c.id;
            EXPECT_EQ(r.error(), c.sentence) << c.id;
        }
    }
}

TEST(MailPayload, IdListsKeepOrderAndStopAtTheFirstFault) {
    auto uids = parse_message_ids(json{"9:3", "9:1", "9:3"}, 9);
    ASSERT_TRUE(uids);
    // The repeated id is kept: the uids come out in the order and number in which they were asked
    // for, and the set text below does not sort or merge them either.
    EXPECT_EQ(*uids, (std::vector<std::uint32_t>{3, 1, 3}));
    EXPECT_EQ(imap::uid_set(*uids), "3,1,3");

    // An element that is no string gets the same sentence as an unreadable id.
    EXPECT_EQ(parse_message_ids(json{"9:3", 4}, 9).error(), bad_id);
    // The second id alone would give the other sentence, since "9:0" has the right validity but
    // uid 0. The error of the first id wins.
    EXPECT_EQ(parse_message_ids(json{"8:3", "9:0"}, 9).error(), changed);
    // The reverse direction of parse_message_id, validity first.
    EXPECT_EQ(message_id_text(9, 3), "9:3");
}

TEST(MailPayload, DraftFlagBelongsToTheAskedUid) {
    imap::FetchData draft;
    draft.uid = 4;
    draft.flags = std::vector<std::string>{"\\Seen", "\\draft"};
    imap::FetchData other;
    other.uid = 5;
    other.flags = std::vector<std::string>{"\\Seen"};
    imap::FetchData no_uid;
    no_uid.flags = std::vector<std::string>{"\\Draft"};
    EXPECT_TRUE(has_draft_flag({other, draft}, 4));
    // Uid 5 is in the list, so the answer is no because of its flags and not for want of an entry.
    EXPECT_FALSE(has_draft_flag({other, draft}, 5));
    // This entry does hold the flag, but without a uid it belongs to no message that could be
    // asked for.
    EXPECT_FALSE(has_draft_flag({no_uid}, 5));
    EXPECT_FALSE(has_draft_flag({}, 4));
}

}  // namespace
}  // namespace quill::mail
