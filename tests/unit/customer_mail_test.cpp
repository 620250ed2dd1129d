// The pure pieces of the customer-mail feeders: the customer test, the address lists, the upload
// record with its limits and content hash, the cursor key, and the mailbox list of the
// registration.
#include "knowledge/customer_mail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "platform/crypto/sha256.hpp"
#include "platform/text/white_space.hpp"
#include "profile/account_id.hpp"

namespace quill::customer_mail {
namespace {

const std::string kNoPlainText =
    "Eine Kundenmail hat keinen Klartext oder überschreitet 80.000 Zeichen. Übernahme ist "
    "angehalten.";
// In mixed case on purpose: comparisons must fold it, while the upload record must carry it
// unchanged.
const std::string kOwn = "Anna@Beispiel.de";

// A mail to the own mailbox, dated 08:00 UTC. `source` uses that same instant as its default
// start, so the two defaults just match.
Json incoming(std::string from, std::string date = "2024-05-02T10:00:00+02:00") {
    return {{"from", {{"address", std::move(from)}}},
            {"to", Json::array({{{"address", "anna@beispiel.de"}}})},
            {"date", std::move(date)},
            {"subject", "Angebot"},
            {"body", "Guten Tag"},
            {"stableId", std::string(64, 'a')}};
}

// Without a scope the key is left out entirely, which the customer test treats like the scope
// "address".
Json source(std::string address, std::string since = "2024-05-02T08:00:00Z", Json scope = Json()) {
    Json s = {{"address", std::move(address)}, {"since", std::move(since)}};
    if (!scope.is_null()) s["scope"] = std::move(scope);
    return s;
}

TEST(CustomerTest, CoversBySourceAddressTimeAndScope) {
    struct Case {
        const char* what;
        Json message;
        bool sent;
        Json sources;
        bool covered;
    };
    // The sender is the own address and "to" is empty, so a match can come only through "cc".
    Json sent_to_cc = incoming("anna@beispiel.de");
    sent_to_cc["to"] = Json::array();
    sent_to_cc["cc"] = Json::array({{{"address", "Kunde@Firma.de"}}});
    Json undated = incoming("kunde@firma.de");
    undated.erase("date");
    // Incoming mail is judged by its sender, sent mail by its recipients. A source with scope
    // "address", or none, must name that counterpart and start no later than the mail. A "mailbox"
    // source naming the own address switches the whole list to mailbox mode: the counterpart no
    // longer matters, but the start time still does. A missing or unreadable time on either side
    // means not covered, and the own address does not count as a customer.
    const Case cases[] = {
        {"case and spaces differ only", incoming("kunde@firma.de"), false,
         Json::array({source("  KUNDE@firma.DE ")}), true},
        // 10:00 at +02:00 is 08:00Z: equal instants are covered, one second later is not.
        {"since equal to the mail's instant", incoming("kunde@firma.de"), false,
         Json::array({source("kunde@firma.de", "2024-05-02T08:00:00Z")}), true},
        {"since one second later", incoming("kunde@firma.de"), false,
         Json::array({source("kunde@firma.de", "2024-05-02T08:00:01Z")}), false},
        {"no since", incoming("kunde@firma.de"), false,
         Json::array({{{"address", "kunde@firma.de"}}}), false},
        {"since not RFC 3339", incoming("kunde@firma.de"), false,
         Json::array({source("kunde@firma.de", "2. Mai 2024")}), false},
        {"mail without date", undated, false, Json::array({source("kunde@firma.de")}), false},
        {"sent mail through cc", sent_to_cc, true, Json::array({source("kunde@firma.de")}), true},
        {"sent mail: the sender is not the counterpart", incoming("kunde@firma.de"), true,
         Json::array({source("kunde@firma.de")}), false},
        {"explicit address scope", incoming("kunde@firma.de"), false,
         Json::array({source("kunde@firma.de", "2024-01-01T00:00:00Z", "address")}), true},
        {"another scope is passed over", incoming("kunde@firma.de"), false,
         Json::array({source("kunde@firma.de", "2024-01-01T00:00:00Z", "domain")}), false},
        {"own address as an address source, in other case", incoming("anna@beispiel.de"), false,
         Json::array({source("ANNA@beispiel.de")}), false},
        {"mailbox mode covers any address", incoming("fremd@anders.de"), false,
         Json::array({source("anna@BEISPIEL.de", "2024-01-01T00:00:00Z", "mailbox")}), true},
        {"mailbox mode keeps the time check", incoming("fremd@anders.de"), false,
         Json::array({source("anna@beispiel.de", "2025-01-01T00:00:00Z", "mailbox")}), false},
        // In mailbox mode the address sources of the list are not looked at.
        {"mailbox mode ignores address sources", incoming("kunde@firma.de"), false,
         Json::array({source("anna@beispiel.de", "2025-01-01T00:00:00Z", "mailbox"),
                      source("kunde@firma.de")}),
         false},
        {"a mailbox source of another mailbox is no mode", incoming("kunde@firma.de"), false,
         Json::array({source("chef@beispiel.de", "2024-01-01T00:00:00Z", "mailbox"),
                      source("kunde@firma.de")}),
         true},
        {"sources that are no objects", incoming("kunde@firma.de"), false,
         Json::array({"kunde@firma.de", 7, nullptr}), false},
        {"empty source address never matches an empty sender", incoming(""), false,
         Json::array({source("")}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_customer_mail(c.message, c.sent, c.sources, kOwn), c.covered) << c.what;
}

TEST(CustomerTest, OwnAddressFoldsAsciiOnlyAtEqualLength) {
    // "ß" upper-cases to "SS" in full Unicode folding; an ASCII-only fold keeps them apart.
    const Json sources =
        Json::array({source("strasse@beispiel.de", "2024-01-01T00:00:00Z", "mailbox")});
    // "straße" and "strasse" both take seven bytes in UTF-8, so a comparison of lengths would not
    // separate them; the bytes of "ß" differ from "ss".
    EXPECT_FALSE(is_customer_mail(incoming("x@y.de"), false, sources, "straße@beispiel.de"));
    // Blanks around the own address are trimmed before the comparison.
    EXPECT_TRUE(is_customer_mail(incoming("x@y.de"), false, sources, " STRASSE@beispiel.de "));
}

TEST(AddressList, TrimsLowerCasesAndSkipsWhatHasNoAddress) {
    // Two of the five entries drop out: the object without an address and the bare string. The
    // blank address stays as an empty string, so a caller has to expect empty entries.
    const Json message = {{"to", Json::array({{{"address", "  Ölmann@Beispiel.DE "}},
                                              {{"name", "ohne Adresse"}},
                                              "plain@text.de",
                                              {{"address", "ΟΔΟΣ@beispiel.de"}},
                                              {{"address", "   "}}})},
                          {"cc", "kein Array"}};
    // Lower-casing covers letters beyond ASCII and depends on context: the last sigma of the Greek
    // word takes its final form.
    EXPECT_EQ(address_list(message, "to"),
              (std::vector<std::string>{"ölmann@beispiel.de",
                                        "οδο\xCF\x82@beispiel.de",  // final sigma
                                        ""}));
    // A member that is no array is treated like a missing one.
    EXPECT_TRUE(address_list(message, "cc").empty());
    EXPECT_TRUE(address_list(message, "bcc").empty());
}

TEST(CustomerRecord, CarriesTheMessageAsTheServiceWantsIt) {
    // The leading blank and the capitals show which members are copied as they stand and which are
    // folded.
    Json message = incoming(" Kunde@Firma.de");
    message["cc"] = Json::array({{{"address", "Zweite@Firma.de"}}});
    message["messageId"] = "<m1@firma.de>";
    message["references"] = Json::array({"<m0@firma.de>"});
    auto record = customer_message_json(kOwn, message, false);
    ASSERT_TRUE(record.ok()) << record.error();
    const Json& r = *record;
    // The id is derived from the address, and the address itself is sent beside it in its original
    // spelling.
    EXPECT_EQ(r["accountId"], app_store::account_id_for_email(kOwn));
    EXPECT_EQ(r["accountEmail"], kOwn);
    EXPECT_EQ(r["sourceId"], message["stableId"]);
    EXPECT_EQ(r["direction"], "incoming");
    EXPECT_EQ(r["from"], " Kunde@Firma.de");  // a copy, not the folded form
    EXPECT_EQ(r["to"], Json::array({"anna@beispiel.de"}));
    EXPECT_EQ(r["cc"], Json::array({"zweite@firma.de"}));
    EXPECT_EQ(r["receivedAt"], message["date"]);
    EXPECT_EQ(r["text"], "Guten Tag");
    EXPECT_EQ(r["excludeFromKnowledge"], false);
    // A missing header member becomes an explicit null.
    EXPECT_EQ(r["mailHeaders"], (Json{{"inReplyTo", nullptr},
                                      {"messageId", "<m1@firma.de>"},
                                      {"references", Json::array({"<m0@firma.de>"})}}));

    // The content hash over the compact seven-element array, "to" and "cc" as they stand.
    const std::string content =
        R"(["<m1@firma.de>"," Kunde@Firma.de",[{"address":"anna@beispiel.de"}],)"
        R"([{"address":"Zweite@Firma.de"}],"2024-05-02T10:00:00+02:00","Angebot","Guten Tag"])";
    EXPECT_EQ(r["messageId"], platform::crypto::sha256_hex(content));

    // The direction is not part of the hash: the same mail keeps its id whether it is recorded as
    // sent or received.
    auto again = customer_message_json(kOwn, message, true);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)["messageId"], r["messageId"]);
    EXPECT_EQ((*again)["direction"], "outgoing");
    // The subject is part of the hash, so changing it gives a different id.
    message["subject"] = "Anderes Angebot";
    EXPECT_NE((*customer_message_json(kOwn, message, false))["messageId"], r["messageId"]);
}

TEST(CustomerRecord, MissingMembersBecomeNullAndReferencesAnArray) {
    // The body is the one part that must be there; without it the record would be refused.
    const Json message = {{"body", "Nur Text"}, {"references", "kein Array"}};
    auto record = customer_message_json(kOwn, message, false);
    ASSERT_TRUE(record.ok()) << record.error();
    for (const char* member : {"sourceId", "from", "subject", "receivedAt"})
        EXPECT_TRUE((*record)[member].is_null()) << member;
    EXPECT_EQ((*record)["mailHeaders"]["references"], Json::array());
    // Missing values hold their places as null, so the array keeps seven elements and a value
    // cannot slip into the position of another. The malformed references do not enter the hash.
    EXPECT_EQ((*record)["messageId"],
              platform::crypto::sha256_hex(R"([null,null,null,null,null,null,"Nur Text"])"));
}

TEST(CustomerRecord, BodyLimitCountsUtf16Units) {
    const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    struct Case {
        const char* what;
        Json body;
        bool accepted;
    };
    // The limit is 80,000 units, inclusive. 79,998 letters and one astral character make 80,000
    // and pass; 79,999 and one make 80,001 and fail, although they are 80,000 characters. Blank
    // text and values that are no string are refused with the same sentence.
    const Case cases[] = {
        {"80,000 BMP characters", std::string(80'000, 'a'), true},
        {"79,998 BMP characters and one astral one", std::string(79'998, 'a') + astral, true},
        {"79,999 BMP characters and one astral one", std::string(79'999, 'a') + astral, false},
        {"80,001 characters", std::string(80'001, 'a'), false},
        {"40,000 two-byte characters count once each",
         [] {
             std::string s;
             for (int i = 0; i < 40'000; ++i) s += "\xC3\xA4";
             return s;
         }(),
         true},
        {"spaces and line breaks only", " \r\n\t \n", false},
        {"empty", "", false},
        {"not a text", 42, false},
    };
    for (const Case& c : cases) {
        Json message = incoming("kunde@firma.de");
        message["body"] = c.body;
        auto record = customer_message_json(kOwn, message, false);
        EXPECT_EQ(record.ok(), c.accepted) << c.what;
        // `error()` is read only from a failed result; an unexpected success has already been
        // reported by the line above.
        if (!c.accepted && !record.ok()) {
            EXPECT_EQ(record.error(), kNoPlainText) << c.what;
        }
    }
    Json message = incoming("kunde@firma.de");
    // A missing body takes the same way as one that is not text.
    message.erase("body");
    auto record = customer_message_json(kOwn, message, false);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), kNoPlainText);
}

TEST(CustomerRecord, RefusedWhenTheRequestWouldPassTheCap) {
    // 80,000 units of three-byte characters and a long subject pass 256 KiB together.
    std::string body;
    // 80,000 units are just allowed, so the body check passes. In bytes that makes 240,000, and
    // with the subject 270,000, above the cap of 262,144. Neither part would pass it alone.
    for (int i = 0; i < 80'000; ++i) body += "\xE2\x82\xAC";
    Json message = incoming("kunde@firma.de");
    message["body"] = body;
    message["subject"] = std::string(30'000, 's');
    auto record = customer_message_json(kOwn, message, false);
    ASSERT_FALSE(record.ok());
    // Looks for the size in the sentence, which tells this refusal apart from the one for the
    // body.
    EXPECT_NE(record.error().find("256 KiB"), std::string::npos) << record.error();
}

TEST(CursorKey, HashesTheSixValuesWithThePortAsANumber) {
    records::AccountConfig account;
    account.email = "anna@beispiel.de";
    account.username = "anna";
    account.imap_host = "imap.beispiel.de";
    account.imap_port = 993;
    const std::string key = "rn_mail_schlüssel";
    // The access key enters as its own hash and not as text. The port stands without quotes, and
    // the quotes in the folder name are escaped as JSON requires; a difference in either would
    // give another cursor key.
    const std::string expected =
        platform::crypto::sha256_hex("[\"" + platform::crypto::sha256_hex(key) + "\",\"" +
                                     app_store::account_id_for_email(account.email) +
                                     R"(","anna","imap.beispiel.de",993,"Gesendet \"alt\""])");
    EXPECT_EQ(customer_cursor_key(key, account, "Gesendet \"alt\""), expected);
    // Another folder or another port must lead to a separate cursor, even for the same account.
    EXPECT_NE(customer_cursor_key(key, account, "INBOX"), expected);
    account.imap_port = 143;
    EXPECT_NE(customer_cursor_key(key, account, "Gesendet \"alt\""), expected);
}

records::AccountConfig named(std::string email, std::string name) {
    records::AccountConfig a;
    a.email = std::move(email);
    a.name = std::move(name);
    return a;
}

TEST(MailboxList, SortedByAccountIdWithTrimmedAddressesAndCutLabels) {
    records::Data data;
    std::string long_name;
    // 150 characters, 300 bytes: long enough to be cut, and in two-byte letters so that a cut by
    // bytes would show.
    for (int i = 0; i < 150; ++i) long_name += "ä";
    const auto a = named("  Zoe@Beispiel.DE ", long_name);
    const auto b = named("bert@beispiel.de", "Bert");
    // The id is computed from the address with its blanks. The expected order below uses the same
    // untrimmed text; the trimming concerns the address shown in the list.
    data.accounts[app_store::account_id_for_email(a.email)] = a;
    data.accounts[app_store::account_id_for_email(b.email)] = b;
    // An older profile's account: once when it is in the map already, added when it is not.
    data.account = b;
    Json list = mailbox_list(data);
    ASSERT_EQ(list.size(), 2u);
    // Replaces the duplicate with an account that the map does not hold, so the list grows by one.
    data.account = named("Alt@Beispiel.de", "Alt");
    list = mailbox_list(data);
    ASSERT_EQ(list.size(), 3u);

    // `std::map` iterates in key order, which yields the expected sequence without a separate
    // sort.
    std::map<std::string, std::string> by_id;  // the order the list must have
    for (const auto& account : {a, b, *data.account})
        by_id[app_store::account_id_for_email(account.email)] =
            std::string(platform::text::trim_white_space(account.email));
    std::size_t i = 0;
    for (const auto& [id, address] : by_id) {
        std::string lowered = address;
        // Folding single bytes is enough for these ASCII addresses. The parameter is `unsigned
        // char` because `tolower` is undefined for negative values.
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Walks both sequences in step; the size check above keeps the index within the list.
        EXPECT_EQ(list[i++]["address"], lowered) << id;
    }
    for (const Json& entry : list)
        if (entry["address"] == "zoe@beispiel.de") {
            EXPECT_EQ(entry["label"], long_name.substr(0, 200));  // 100 characters of 2 bytes
        }
    // A profile without accounts gives an empty array, not null.
    EXPECT_EQ(mailbox_list(records::Data{}), Json::array());
}

TEST(MailboxList, FingerprintFollowsKeyAndMailboxes) {
    const Json list = Json::array({{{"address", "a@b.de"}, {"label", "A"}}});
    // The hashed text is a compact JSON array of the key and the list, so a change to either gives
    // a new fingerprint. The address and the label both enter it.
    EXPECT_EQ(registration_fingerprint("k", list),
              platform::crypto::sha256_hex(R"(["k",[{"address":"a@b.de","label":"A"}]])"));
    EXPECT_NE(registration_fingerprint("k2", list), registration_fingerprint("k", list));
}

}  // namespace
}  // namespace quill::customer_mail
