#include "invitations/invitations.hpp"

#include <gtest/gtest.h>

#include "mail/mail_message.hpp"
#include "platform/mime/mime.hpp"

namespace {

using quill::invitations::InvitationScan;
using quill::invitations::scan_invitation_parts;

constexpr const char* kLimited =
    "Die Terminprüfung wurde wegen Größe oder Verschachtelung begrenzt. Der Anhang bleibt zum "
    "Speichern verfügbar.";

std::string nested(int levels, const std::string& inner_name = "") {
    std::string raw = "Subject: tief\r\n";
    for (int i = 0; i < levels; ++i) {
        raw += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i);
        if (i == 2 && !inner_name.empty()) raw += "; name=\"" + inner_name + "\"";
        raw += "\r\n\r\n--b" + std::to_string(i) + "\r\n";
    }
    return raw + "Content-Type: text/plain\r\n\r\nText\r\n";
}

TEST(Invitations, ShallowMessagesGiveNoIssues) {
    auto message = quill::platform::mime::parse_message(nested(8));
    ASSERT_TRUE(message);
    InvitationScan scan;
    scan_invitation_parts(scan, g_mime_message_get_mime_part(message.get()), "Mailinhalt", 0);
    EXPECT_EQ(scan.items, nlohmann::json::array());
    EXPECT_EQ(scan.issues, nlohmann::json::array());
    EXPECT_EQ(scan.visits, 8u);
}

TEST(Invitations, TooDeepNestingBecomesOneIssueWithTheLabelPath) {
    auto message = quill::platform::mime::parse_message(nested(12, "Paket.zip"));
    ASSERT_TRUE(message);
    InvitationScan scan;
    scan_invitation_parts(scan, g_mime_message_get_mime_part(message.get()), "Mailinhalt", 0);
    ASSERT_EQ(scan.issues.size(), 1u);
    EXPECT_EQ(scan.issues[0], (nlohmann::json{{"source", "Mailinhalt › Paket.zip"},
                                              {"format", "Datei"},
                                              {"message", kLimited}}));
}

TEST(Invitations, TooManyPartsStopTheWalkAndTheRecordCarriesTheIssue) {
    std::string raw = "Subject: viele\r\nContent-Type: multipart/mixed; boundary=a\r\n\r\n";
    for (int i = 0; i < 300; ++i) {
        raw += "--a\r\nContent-Type: multipart/alternative; boundary=i" + std::to_string(i) +
               "\r\n\r\n--i" + std::to_string(i) + "\r\nContent-Type: text/plain\r\n\r\nx\r\n--i" +
               std::to_string(i) + "--\r\n";
    }
    raw += "--a--\r\n";
    auto record = quill::mail::message_to_json(raw, "1:1", "INBOX", false, false,
                                               quill::mail::MessageForm::full);
    ASSERT_TRUE(record.ok());
    const auto& issues = (*record)["calendar"]["issues"];
    // Every container past the 256th visit meets the limit; equal issues are kept once.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0]["message"], kLimited);
    EXPECT_EQ(issues[0]["source"], "Mailinhalt");
    EXPECT_EQ((*record)["calendar"]["items"], nlohmann::json::array());
}

TEST(Invitations, IssueListKeepsTwentyDistinctIssues) {
    InvitationScan scan;
    for (int i = 0; i < 30; ++i) {
        quill::invitations::add_invitation_issue(scan, "Mailinhalt", "Datei", "A");
        quill::invitations::add_invitation_issue(scan, "Mailinhalt › " + std::to_string(i), "Datei",
                                                 "B");
    }
    ASSERT_EQ(scan.issues.size(), 20u);
    EXPECT_EQ(scan.issues[0]["message"], "A");
    EXPECT_EQ(scan.issues[19]["source"], "Mailinhalt › 18");
}

}  // namespace
