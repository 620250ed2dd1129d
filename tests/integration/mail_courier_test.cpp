// The mail code against Courier-IMAP, the second real IMAP peer beside Dovecot: folders below
// "INBOX." without special-use attributes, UIDPLUS without MOVE. Folder roles, saving a draft,
// the copy of a sent message, moving, deleting to Trash and archiving must all work there, and
// the folder listing must read messages whose header has no blank line after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "mail/mail_send.hpp"
#include "support/courier_peer.hpp"
#include "support/temp_dir.hpp"

namespace quill::mail {
namespace {

using nlohmann::json;
using test::CourierPeer;

std::string message(const std::string& subject, const std::string& text = "Hallo.\r\n") {
    return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nDate: Tue, 5 Mar 2024 14:03:09 +0200\r\nMessage-ID: <" + subject +
           "@example.test>\r\n\r\n" + text;
}

class MailCourier : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = CourierPeer::start({});
        ASSERT_TRUE(started.ok()) << started.error();
        courier = std::move(started).value();
        auto dir = test::TempDir::create("quill-courier-mail");
        ASSERT_TRUE(dir.ok()) << dir.error();
        mail_dir.emplace(std::move(dir).value());
    }

    records::AccountConfig account() const { return test::account_of(*courier); }
    MailSeams seams() const {
        MailSeams s;
        s.imap = test::seams_for(*courier);
        return s;
    }
    const std::string& user() const { return courier->user().name; }

    Result<json> run(std::string_view operation, const json& payload) {
        return run_mail_operation(account(), operation, payload, mail_dir->path(), seams());
    }
    // The path of the first folder of that type in the folder list.
    std::string path_of(const std::string& type) {
        auto folders = run("folders", json::object());
        EXPECT_TRUE(folders) << folders.error();
        if (!folders) return {};
        for (const auto& f : *folders)
            if (f["type"] == type) return f["path"].get<std::string>();
        ADD_FAILURE() << "no folder of type " << type << ": " << folders->dump();
        return {};
    }
    // The subjects of a mailbox as Courier keeps it.
    std::vector<std::string> subjects(const std::string& mailbox) {
        std::vector<std::string> out;
        auto stored = courier->messages(user(), mailbox);
        EXPECT_TRUE(stored) << stored.error();
        if (!stored) return out;
        for (const auto& m : *stored) {
            auto at = m.text.find("Subject: ");
            out.push_back(at == std::string::npos
                              ? std::string()
                              : m.text.substr(at + 9, m.text.find('\n', at) - at - 9));
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::unique_ptr<CourierPeer> courier;
    std::optional<test::TempDir> mail_dir;
};

TEST_F(MailCourier, FoldersBelowInboxGetTheirRoles) {
    auto folders = run("folders", json::object());
    ASSERT_TRUE(folders) << folders.error() << "\n" << courier->log();
    std::vector<std::string> got;
    for (const auto& f : *folders)
        got.push_back(f["path"].get<std::string>() + " " + f["name"].get<std::string>() + " " +
                      f["type"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "INBOX INBOX inbox", "INBOX.Sent Sent sent", "INBOX.Drafts Drafts drafts",
                       "INBOX.Archive Archive archive", "INBOX.Trash Trash trash"}));
}

TEST_F(MailCourier, DraftsAreSavedAndReplaced) {
    json draft = {{"to", "bob@example.test"}, {"subject", "Entwurf eins"}, {"body", "Erste"}};
    auto saved = run("draft", draft);
    ASSERT_TRUE(saved) << saved.error() << "\n" << courier->log();
    EXPECT_TRUE(saved->value("warning", json()).is_null()) << *saved;
    auto stored = courier->messages(user(), "INBOX.Drafts");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().flags, (std::vector<std::string>{"\\Draft"}));

    // Replacing it needs UIDPLUS, which Courier has: the old draft goes, the new one stays.
    auto listed = run("list", json{{"folder", "INBOX.Drafts"}});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ((*listed)["messages"].size(), 1u);
    json second = draft;
    second["subject"] = "Entwurf zwei";
    second["draftId"] = (*listed)["messages"][0]["id"];
    second["folder"] = "INBOX.Drafts";
    auto replaced = run("draft", second);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(subjects("INBOX.Drafts"), (std::vector<std::string>{"Entwurf zwei"}));
}

TEST_F(MailCourier, TheSentCopyGoesIntoInboxSent) {
    auto stored = store_sent_copy(json::object(), account(), message("Gesendet eins"),
                                  test::seams_for(*courier));
    ASSERT_TRUE(stored) << stored.error() << "\n" << courier->log();
    auto sent = courier->messages(user(), "INBOX.Sent");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->size(), 1u);
    EXPECT_EQ(sent->front().flags, (std::vector<std::string>{"\\Seen"}));
    EXPECT_NE(sent->front().text.find("Subject: Gesendet eins"), std::string::npos);
}

TEST_F(MailCourier, MoveDeleteToTrashAndArchiveWithoutMove) {
    for (const char* subject : {"eins", "zwei", "drei", "vier"})
        ASSERT_TRUE(courier->add_message(user(), "INBOX", message(subject)));
    // Another client flagged this one \Deleted; only the moved messages may be expunged.
    ASSERT_TRUE(courier->add_message(user(), "INBOX", message("fremd"), {"\\Deleted"}));
    auto listed = run("list", json{{"folder", "INBOX"}});
    ASSERT_TRUE(listed) << listed.error() << "\n" << courier->log();
    std::map<std::string, std::string> ids;  // subject to id
    for (const auto& m : (*listed)["messages"])
        ids[m["subject"].get<std::string>()] = m["id"].get<std::string>();
    ASSERT_EQ(ids.size(), 4u) << *listed;

    const std::string trash = path_of("trash");
    const std::string archive = path_of("archive");
    EXPECT_EQ(trash, "INBOX.Trash");
    EXPECT_EQ(archive, "INBOX.Archive");
    // Delete to Trash, archive two at once, and move the rest to a plain folder.
    auto deleted =
        run("move", json{{"folder", "INBOX"}, {"ids", {ids["eins"]}}, {"target", trash}});
    ASSERT_TRUE(deleted) << deleted.error() << "\n" << courier->log();
    EXPECT_EQ(*deleted, (json{{"ok", true}}));
    auto archived =
        run("move",
            json{{"folder", "INBOX"}, {"ids", {ids["zwei"], ids["drei"]}}, {"target", archive}});
    ASSERT_TRUE(archived) << archived.error();
    auto moved =
        run("move", json{{"folder", "INBOX"}, {"ids", {ids["vier"]}}, {"target", "INBOX.Sent"}});
    ASSERT_TRUE(moved) << moved.error();

    EXPECT_EQ(subjects("INBOX.Trash"), (std::vector<std::string>{"eins"}));
    EXPECT_EQ(subjects("INBOX.Archive"), (std::vector<std::string>{"drei", "zwei"}));
    EXPECT_EQ(subjects("INBOX.Sent"), (std::vector<std::string>{"vier"}));
    EXPECT_EQ(subjects("INBOX"), (std::vector<std::string>{"fremd"}));

    // A vanished id copies nothing and loses nothing.
    auto again = run("move", json{{"folder", "INBOX"}, {"ids", {ids["eins"]}}, {"target", trash}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, (json{{"ok", true}}));
    EXPECT_EQ(subjects("INBOX.Trash"), (std::vector<std::string>{"eins"}));
    EXPECT_EQ(subjects("INBOX"), (std::vector<std::string>{"fremd"}));
}

TEST_F(MailCourier, PreviewsOfMessagesWithoutABlankLineAfterTheHeader) {
    ASSERT_TRUE(courier->add_message(
        user(), "INBOX",
        "From: Bob <bob@example.test>\nSubject: Nur Kopf\nDate: Tue, 5 Mar 2024 14:03:09 +0200\n"));
    ASSERT_TRUE(courier->add_message(user(), "INBOX", message("Mit Text", "Zeile eins\r\n")));
    auto listed = run("list", json{{"folder", "INBOX"}});
    ASSERT_TRUE(listed) << listed.error() << "\n" << courier->log();
    const json& messages = (*listed)["messages"];
    ASSERT_EQ(messages.size(), 2u) << *listed;
    EXPECT_EQ(messages[0]["subject"], "Mit Text");
    EXPECT_EQ(messages[0]["body"], "Zeile eins\r\n");
    EXPECT_EQ(messages[1]["subject"], "Nur Kopf");
    EXPECT_EQ(messages[1]["from"], messages[0]["from"]);
    EXPECT_EQ(messages[1]["date"], messages[0]["date"]);
    // Courier ends such a header in a lone CR and sends a lone CR as its text: one line end.
    EXPECT_EQ(messages[1]["body"], "\r\n");
}

}  // namespace
}  // namespace quill::mail
