// The pure folder rules: roles from names and attributes, the rank order, the folders the contact
// search reads, and the dates and badge periods of the unread counts.
#include "mail/mail.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quill::mail {
namespace {

TEST(MailFolderRole, NamesAndAttributes) {
    struct Case {
        const char* name;
        const char* attributes;
        const char* role;
    } cases[] = {
        {"INBOX", "", "inbox"},
        {"inbox", "\\Sent", "inbox"},  // the name wins over any attribute
        {"Gesendet", "", "sent"},
        {"Sent Messages", "", "sent"},
        {"Outbox", "\\HasNoChildren \\Sent", "sent"},
        {"sent items", "", "folder"},                 // only the contact search counts it as sent
        {"INBOX.Sent", "\\HasNoChildren", "folder"},  // no delimiter given: the full name only
        {"Entwürfe", "", "drafts"},
        {"ENTWÜRFE", "", "drafts"},      // Unicode lower case
        {"Entw&APw-rfe", "", "drafts"},  // the same name in modified UTF-7
        {"Vorlagen", "\\Drafts", "drafts"},
        {"Papierkorb", "", "trash"},
        {"Deleted Items", "", "trash"},
        {"Bin", "\\Trash", "trash"},
        {"Archiv", "", "archive"},
        {"Archives", "", "archive"},
        {"2024", "\\Archive", "archive"},
        {"Spam", "", "junk"},
        {"Unerwünscht", "\\Junk", "junk"},
        {"Rechnungen", "\\HasNoChildren", "folder"},
        // The first rule that matches: sent before drafts before trash.
        {"Drafts", "\\Sent", "sent"},
        {"Trash", "\\Drafts", "drafts"},
        {"Spam", "\\Archive", "archive"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folder_role(c.name, c.attributes), c.role) << c.name << " " << c.attributes;
}

// The last level after the server's delimiter (and after the personal namespace prefix) counts
// when neither the full name nor the attributes give a role.
TEST(MailFolderRole, LastLevelWhenTheFullNameHasNoRole) {
    struct Case {
        const char* name;
        const char* attributes;
        std::optional<std::string> delimiter;
        const char* prefix;
        const char* role;
    } cases[] = {
        {"INBOX.Sent", "\\HasNoChildren", ".", "", "sent"},
        {"INBOX.Drafts", "", ".", "", "drafts"},
        {"INBOX.Trash", "", ".", "INBOX.", "trash"},
        {"INBOX.Archive", "", ".", "", "archive"},
        {"INBOX.Spam", "", ".", "", "junk"},
        {"INBOX.Entw&APw-rfe", "", ".", "", "drafts"},
        {"Kunden/Archiv", "", "/", "", "archive"},
        {"INBOX.Archive.2024", "", ".", "", "folder"},  // only the last level
        {"INBOX.Sent", "", "/", "", "folder"},          // another delimiter
        {"INBOX.Sent", "", std::nullopt, "", "folder"},
        {"INBOX.Sent", "", std::nullopt, "INBOX.", "sent"},  // a flat server with a prefix
        {"INBOXSent", "", std::nullopt, "INBOX.", "folder"},
        {"INBOX.", "", ".", "INBOX.", "folder"},
        // Rule order, the attributes and the full name come first.
        {"INBOX.Trash", "\\Archive", ".", "", "archive"},
        {"INBOX.Drafts", "\\Sent", ".", "", "sent"},
        {"Sent.Trash", "", ".", "", "trash"},  // the last level, not the first
        // Only INBOX itself is the inbox.
        {"INBOX", "", ".", "INBOX.", "inbox"},
        {"Kunden.Inbox", "", ".", "", "folder"},
        {"Kunden.Projekte", "", ".", "", "folder"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(folder_role(c.name, c.attributes, c.delimiter, c.prefix), c.role)
            << c.name << " " << c.attributes << " " << c.delimiter.value_or("NIL") << " "
            << c.prefix;
}

TEST(MailFolderRole, RankOrder) {
    std::vector<std::string> roles = {"junk",   "trash", "folder", "archive",
                                      "drafts", "sent",  "inbox",  "other"};
    std::vector<int> ranks;
    for (const auto& r : roles) ranks.push_back(folder_rank(r));
    EXPECT_EQ(ranks, (std::vector<int>{6, 5, 4, 3, 2, 1, 0, 4}));
}

imap::ListEntry entry(std::string name, std::vector<std::string> attributes,
                      std::optional<std::string> delimiter = "/") {
    imap::ListEntry e;
    e.name = std::move(name);
    e.attributes = std::move(attributes);
    e.delimiter = std::move(delimiter);
    return e;
}

TEST(MailContactFolders, KindsSentFlagsAndSkippedFolders) {
    std::vector<imap::ListEntry> list = {
        entry("INBOX", {"\\HasChildren"}),
        entry("Sent Items", {}),
        entry("Gesendet", {"\\Sent"}),
        entry("INBOX.Sent Mail", {}, "."),
        entry("Archiv", {}),
        entry("Projekte/2024", {"\\Archive"}),
        entry("Rechnungen", {}),
        entry("Drafts", {}),
        entry("Entw&APw-rfe", {}),
        entry("Trash/Alt", {}),
        entry("Gel&APY-schte Elemente/Alt", {}),
        entry("Junk E-Mail", {}),
        entry("Kunden/Spam/2023", {}),
        entry("Eingang", {"\\Junk"}),
        entry("[Gmail]", {"\\Noselect", "\\HasChildren"}),
        entry("Kunden", {}, std::nullopt),
    };
    auto folders = collect_folder_names(list);
    struct Want {
        const char* path;
        ContactFolder::Kind kind;
        bool sent;
    } want[] = {
        {"INBOX", ContactFolder::inbox, false},
        {"Sent Items", ContactFolder::sent, true},
        {"Gesendet", ContactFolder::sent, true},
        {"INBOX.Sent Mail", ContactFolder::sent, true},
        {"Archiv", ContactFolder::archive, false},
        {"Projekte/2024", ContactFolder::archive, false},
        {"Rechnungen", ContactFolder::other, false},
        {"Kunden", ContactFolder::other, false},
    };
    ASSERT_EQ(folders.size(), std::size(want));
    for (std::size_t i = 0; i < folders.size(); ++i) {
        EXPECT_EQ(folders[i].path, want[i].path);
        EXPECT_EQ(folders[i].kind, want[i].kind) << want[i].path;
        EXPECT_EQ(folders[i].sent_flag, want[i].sent) << want[i].path;
    }
}

TEST(MailUnreadCounts, DatesAndBadgePeriods) {
    EXPECT_EQ(imap_date({2025, 3, 7}), "07-Mar-2025");
    EXPECT_EQ(imap_date({2024, 12, 31}), "31-Dec-2024");
    EXPECT_EQ(imap_date({999, 1, 1}), "01-Jan-0999");
    LocalDate today = local_today();
    EXPECT_GE(today.year, 2024);
    EXPECT_TRUE(today.month >= 1 && today.month <= 12);

    struct Case {
        nlohmann::json payload;
        std::uint64_t days;
    } cases[] = {
        {{{"badgeDays", 7}}, 7},
        {{{"badgeDays", 0}}, 0},
        {{{"badgeDays", 5}}, 5},                          // passed on; the count refuses it
        {{{"badgeDays", 4294967303ull}}, 4294967303ull},  // not folded into 7
        {{{"badgeDays", -7}}, 0},
        {{{"badgeDays", 7.0}}, 0},
        {{{"badgeDays", "7"}}, 0},
        {nlohmann::json::object(), 0},
        {nlohmann::json::array(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(badge_days_of(c.payload), c.days) << c.payload.dump();
}

}  // namespace
}  // namespace quill::mail
