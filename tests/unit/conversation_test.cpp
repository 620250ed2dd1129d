/*
 * Checks how message ids are taken out of a header value as conversation keys: which bracketed
 * parts count, in what order, and how many at most.
 */
#include "mail/conversation.hpp"

#include <gtest/gtest.h>

namespace {

using quill::conversation::normalize_message_id;
using Keys = std::vector<std::string>;

TEST(Conversation, NormalizeMessageId) {
    struct Case {
        std::string value;
        Keys keys;
    };
    // Keys keep their angle brackets and the order of first appearance, without duplicates. A "<"
    // that meets another "<" before its ">" is given up, and the search goes on from the second.
    // The longest accepted key has 1,000 bytes with its brackets: 997 letters and "<@>".
    const Case cases[] = {
        {"<a@b>", {"<a@b>"}},
        {"  <first@x.de>\r\n <second@x.de> <first@x.de>", {"<first@x.de>", "<second@x.de>"}},
        {"text before <a@b> and after", {"<a@b>"}},
        {"ohne-klammern@x.de", {}},
        {"<ohne-at-zeichen>", {}},
        {"<mit blank@x.de>", {}},
        {"<offen@x.de <zu@x.de>", {"<zu@x.de>"}},
        {"<offen@x.de", {}},
        {"<\"quote\"@x.de> <back\\slash@x.de> <tab\t@x.de>", {}},
        {"<umlaut\xC3\xA4@x.de>", {}},
        {"<@>", {"<@>"}},
        {"<>", {}},
        {"<a@b>>", {"<a@b>"}},
        {"", {}},
        {"<" + std::string(997, 'a') + "@>", {"<" + std::string(997, 'a') + "@>"}},
        {"<" + std::string(998, 'a') + "@>", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_message_id(c.value), c.keys) << c.value;
}

TEST(Conversation, NormalizeMessageIdStopsAt128Keys) {
    std::string value;
    for (int i = 0; i < 200; ++i) value += "<" + std::to_string(i) + "@x> ";
    Keys keys = normalize_message_id(value);
    // Of 200 distinct ids the first 128 stay, so `back()` is number 127.
    ASSERT_EQ(keys.size(), 128u);
    EXPECT_EQ(keys.front(), "<0@x>");
    EXPECT_EQ(keys.back(), "<127@x>");
}

}  // namespace
