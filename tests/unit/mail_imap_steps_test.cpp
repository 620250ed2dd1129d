// Message ids of the interface and the draft-flag check that guards replacing a draft.
#include "mail/mail_imap_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::mail {
namespace {

// Expected whenever the half before the colon does not equal the folder's validity. An empty,
// negative or overflowing first half counts as a mismatch too, so ":42" and "-7:42" get this
// sentence and not the other one.
constexpr const char* changed =
    "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.";
// Expected when there is no colon, or when the validity matches but the rest is not a number from
// 1 to 4294967295.
constexpr const char* invalid = "Ungültige Nachrichten-ID.";

TEST(MailMessageId, ParsedAgainstTheFolderValidity) {
    struct Case {
        const char* id;
        std::uint32_t validity;
        std::uint32_t uid;     // 0: fails
        const char* sentence;  // when it fails
    } cases[] = {
        {"7:42", 7, 42, nullptr},
        {"+7:+42", 7, 42, nullptr},
        {"4294967295:4294967295", 4294967295u, 4294967295u, nullptr},
        {"7:42:1", 7, 0, invalid},  // split at the first colon; "42:1" is no number
        {"742", 7, 0, invalid},
        {"8:42", 7, 0, changed},
        {":42", 7, 0, changed},
        {"+:42", 7, 0, changed},
        {"-7:42", 7, 0, changed},
        {"4294967303:42", 7, 0, changed},  // 2^32 + 7 must not wrap to 7
        {" 7:42", 7, 0, changed},
        {"7:0", 7, 0, invalid},
        {"7:", 7, 0, invalid},
        {"7:-1", 7, 0, invalid},
        {"7:4294967296", 7, 0, invalid},
        {"7:42 ", 7, 0, invalid},
    };
    for (const auto& c : cases) {
        auto uid = parse_message_id(c.id, c.validity);
        // The sentence pointer chooses the branch, so a failing row must name one; its uid of 0 is
        // never compared.
        if (c.sentence) {
            ASSERT_FALSE(uid) << c.id;
            EXPECT_EQ(uid.error(), c.sentence) << c.id;
        } else {
            ASSERT_TRUE(uid) << c.id << ": " << uid.error();
            EXPECT_EQ(*uid, c.uid) << c.id;
        }
    }
}

TEST(MailMessageId, DraftFlagOnlyOnTheAskedUid) {
    using platform::imap::FetchData;
    FetchData other;
    other.uid = 5;
    other.flags = std::vector<std::string>{"\\Draft"};
    FetchData asked;
    asked.uid = 6;
    asked.flags = std::vector<std::string>{"\\Seen"};
    // Asked for 6, the answer is no although uid 5 in the same list has the flag; asked for 5, the
    // same list says yes.
    EXPECT_FALSE(has_draft_flag({other, asked}, 6));
    EXPECT_TRUE(has_draft_flag({other, asked}, 5));

    // The flags stay unset here, which must count as no draft.
    FetchData without_flags;
    without_flags.uid = 6;
    EXPECT_FALSE(has_draft_flag({without_flags}, 6));
    EXPECT_FALSE(has_draft_flag({}, 6));
    asked.flags->push_back("\\draft");  // flags compare without regard to case
    EXPECT_TRUE(has_draft_flag({asked}, 6));
}

}  // namespace
}  // namespace quill::mail
