/*
 * Pins down which spellings is_uuid and parse_uuid take or refuse, then checks the text of ids
 * freshly drawn from new_uuid_v4.
 */
#include "platform/text/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quill::platform::text {
namespace {

TEST(Uuid, AcceptsTheFourFormsInEitherCase) {
    const char* hyphen = "2f1c1e9a-1111-4c1a-8b1a-1a2b3c4d5e6f";
    for (std::string form : {std::string(hyphen), std::string("2F1C1E9A11114C1A8B1A1A2B3C4D5E6F"),
                             "{" + std::string(hyphen) + "}", "urn:uuid:" + std::string(hyphen),
                             std::string("00000000-0000-0000-0000-000000000000")})
        EXPECT_TRUE(is_uuid(form)) << form;
    EXPECT_EQ(*parse_uuid(hyphen), *parse_uuid("2F1C1E9A11114C1A8B1A1A2B3C4D5E6F"));
}

TEST(Uuid, RefusesEverythingElse) {
    // The last entry is 36 characters long, as a hyphenated id should be, but a leading space
    // stands in for a missing digit, so a length check alone would pass it.
    for (const char* bad :
         {"", "2f1c1e9a-1111-4c1a-8b1a-1a2b3c4d5e6", "2f1c1e9a11114c1a8b1a1a2b3c4d5e6g",
          "2f1c1e9a-11114-c1a-8b1a-1a2b3c4d5e6f", "{2f1c1e9a-1111-4c1a-8b1a-1a2b3c4d5e6f",
          "URN:UUID:2f1c1e9a-1111-4c1a-8b1a-1a2b3c4d5e6f", "{2f1c1e9a11114c1a8b1a1a2b3c4d5e6f}",
          " 2f1c1e9a-1111-4c1a-8b1a-1a2b3c4d5e6"})
        EXPECT_FALSE(is_uuid(bad)) << bad;
}

TEST(Uuid, NewIdsAreVersionFourLowerCaseAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_uuid_v4();
        // A wrong length ends the test here, which keeps the reads at 14 and 19 in range.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        // The variant bits are binary 10, so this digit runs from 1000 to 1011: 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace quill::platform::text
