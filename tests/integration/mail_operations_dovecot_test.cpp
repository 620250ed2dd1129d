// The mail operations against the real Dovecot: a corpus of real-world-shaped messages listed and
// opened, paging, search and the unread filter, stored previews reused from the local mail store,
// flags and moves checked on the server, \Seen untouched by listing and reading, and messages of
// a megabyte and more fetched in pieces.
#include <gtest/gtest.h>

#if __has_include("support/dovecot_peer.hpp")

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mail_list.hpp"
#include "mail/mail_message.hpp"
#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "store/mail_store.hpp"
#include "support/dovecot_peer.hpp"
#include "support/sync_lists.hpp"
#include "support/temp_dir.hpp"

namespace quill::mail {
namespace {

using nlohmann::json;
using platform::crypto::SecretString;
using test::DovecotOptions;
using test::DovecotPeer;

// Runs mail operations by name against a real Dovecot and compares their JSON with what the server
// holds. Most tests seed a folder with add, call run or run_ok, each in its own session, and check
// the effect with server_flags or the peer's messages, outside the session under test. Expected
// records are often built by passing the raw bytes to message_to_json or attachment_answer, so
// listing and opening are held to the same parser. Message ids join the folder's validity and the
// UID, so a listing comes first wherever ids are needed. start gives null on failure.
std::unique_ptr<DovecotPeer> start(DovecotOptions options = {}) {
    auto peer = DovecotPeer::start(std::move(options));
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    return peer ? std::move(peer).value() : nullptr;
}

// The account's mail folder, which only sending writes into.
const std::filesystem::path& mail_dir() {
    // Made once, at the first call, and shared by the tests of this process. The object is never
    // destroyed, so the folder stays usable until the end.
    static const test::TempDir* dir = [] {
        auto made = test::TempDir::create("quill-mailops");
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? new test::TempDir(std::move(made).value()) : nullptr;
    }();
    // Gives the function a path to return when no folder could be made. Writing into it fails,
    // which shows in the test that needs it.
    static const std::filesystem::path none = "/nonexistent";
    return dir ? dir->path() : none;
}

// One operation in a session of its own, as the internal mail users run it.
Result<json> run(const DovecotPeer& d, std::string_view operation, const json& payload) {
    // Only the IMAP seam is set, which leads the account's connection to the peer.
    MailSeams seams;
    seams.imap = seams_for(d);
    return run_mail_operation(account_of(d), operation, payload, mail_dir(), seams);
}

// A failure is recorded and null comes back. Looking up a key in a non-const null value creates an
// empty member, so the size checks that follow fail in the normal way. Use run where an error is
// the expected answer.
json run_ok(const DovecotPeer& d, std::string_view operation, const json& payload) {
    auto r = run(d, operation, payload);
    EXPECT_TRUE(r) << operation << " " << payload << ": " << (r ? "" : r.error());
    return r ? std::move(r).value() : json();
}

// Binary mode keeps line ends and 8-bit characters as they are in the file. The path starts at the
// source tree, so the working directory does not matter.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QUILL_SOURCE_DIR) + "/tests/fixtures/mail/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The message as IMAP stores it: CR LF line ends (as add_message sends it).
std::string crlf(const std::string& text) {
    // Adds a CR only before an LF that has none: "a\nb\r\n" becomes "a\r\nb\r\n", and a second run
    // changes nothing. The test for i == 0 keeps the look back inside the text.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// The minute is n % 60, so messages 1 and 61 carry the same Date. Order in long listings therefore
// cannot come from the header. The Message-ID uses n itself and stays distinct. The body gets a
// closing line end, which shows up in records that keep it.
std::string message(std::uint32_t n, const std::string& subject, const std::string& body) {
    return "From: Bernd <bernd@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 3 Mar 2025 10:" + (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) +
           ":00 +0100\r\nMessage-ID: <m" + std::to_string(n) +
           "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// UID to flags of a folder, read with doveadm so that no IMAP session of ours is involved.
std::map<std::uint32_t, std::set<std::string>> server_flags(DovecotPeer& d,
                                                            const std::string& folder) {
    std::map<std::uint32_t, std::set<std::string>> out;
    auto found = d.doveadm(
        {"-f", "json", "fetch", "-u", d.user().name, "uid flags", "mailbox", folder, "all"});
    EXPECT_TRUE(found) << (found ? "" : found.error());
    if (!found) return out;
    // doveadm gives the UID and the flags as text, the flags in one string with spaces between
    // them.
    for (const auto& entry : json::parse(found->out)) {
        std::set<std::string> flags;
        std::istringstream words(entry.at("flags").get<std::string>());
        // \Recent depends on which session saw the message first, so it would differ between two
        // readings that should be equal.
        for (std::string flag; words >> flag;)
            if (flag != "\\Recent") flags.insert(flag);
        // A message without flags still gets an entry with an empty set, so the size of the map is
        // the number of messages in the folder.
        out[static_cast<std::uint32_t>(std::stoul(entry.at("uid").get<std::string>()))] = flags;
    }
    return out;
}

// Returns 0 on failure, which IMAP never gives out as a UID, so it cannot match a real message by
// chance.
std::uint32_t add(DovecotPeer& d, const std::string& folder, const std::string& rfc822,
                  const std::vector<std::string>& flags = {}) {
    auto uid = d.add_message(d.user().name, folder, rfc822, flags);
    EXPECT_TRUE(uid) << (uid ? "" : uid.error());
    return uid ? *uid : 0;
}

// Decoded data is shorter than its base64 text, so a buffer of the text's length is enough and is
// cut to the real length afterwards. With no characters to ignore and no end pointer, libsodium
// accepts the text only if all of it is valid, so a stray line break fails the check.
std::string decoded_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    out.resize(length);
    return out;
}

// Keeps the order of the listing. at throws on a missing member, so a malformed answer cannot pass
// for an empty page.
std::vector<std::string> ids_of(const json& listing) {
    std::vector<std::string> ids;
    for (const auto& m : listing.at("messages")) ids.push_back(m.at("id").get<std::string>());
    return ids;
}

// The position in this list decides the flags in the test below, so reordering it changes which
// message is seen or flagged.
const std::vector<std::string> corpus = {
    "alternative.eml", "broken.eml",  "encoded_words.eml", "forwarded.eml", "html_only.eml",
    "mixed.eml",       "related.eml", "rfc2231.eml",       "winmail.eml",   "calendar.eml",
    "signed.eml",      "no_date.eml", "latin1_8bit.eml"};

TEST(MailOperationsDovecot, CorpusIsListedAndOpenedAsItsRecords) {
    auto d = start();
    ASSERT_TRUE(d);
    std::map<std::uint32_t, std::string> raw;
    std::map<std::string, json> opened_by_name;
    std::map<std::uint32_t, std::string> names;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        // The first four files cover each combination: 0 is flagged, 1 is seen, 2 has no flag, 3
        // has both. From then on the pattern repeats every six.
        std::vector<std::string> flags;
        if (i % 2) flags.push_back("\\Seen");
        if (i % 3 == 0) flags.push_back("\\Flagged");
        std::uint32_t uid = add(*d, "INBOX", fixture(corpus[i]), flags);
        // The server keeps CR LF line ends, so the expected bytes are converted in the same way
        // before records are made from them.
        raw[uid] = crlf(fixture(corpus[i]));
        names[uid] = corpus[i];
    }
    // Taken before the first operation, as the state that listing, opening and fetching
    // attachments must leave alone.
    const auto flags_before = server_flags(*d, "INBOX");

    json listing = run_ok(*d, "list", json{{"folder", "INBOX"}});
    ASSERT_EQ(listing["messages"].size(), corpus.size()) << listing;
    const auto validity = listing["validity"].get<std::uint32_t>();
    EXPECT_EQ(listing["total"], corpus.size());
    // All messages fit on one page, so there is no cursor for another.
    EXPECT_EQ(listing["next"], nullptr);
    // Starts at the highest possible UID so that the first entry passes. The strict comparison
    // also rules out the same message twice.
    std::uint32_t previous = 0xffffffff;
    for (const auto& entry : listing["messages"]) {
        std::string id = entry["id"];
        std::uint32_t uid = parse_message_id(id, validity).value();
        EXPECT_LT(uid, previous) << "newest first";
        previous = uid;
        const auto& flags = flags_before.at(uid);
        // The list's preview is the record of the header and the first 4,096 bytes of text.
        const std::string& whole = raw.at(uid);
        // The header part keeps its blank line, hence the 4 bytes added. substr stops at the end
        // of the message, so a text shorter than the limit is taken whole.
        std::size_t split = whole.find("\r\n\r\n");
        std::string head = whole.substr(0, split + 4);
        std::string text = whole.substr(split + 4, kPreviewTextBytes);
        // The flags come from doveadm and not from the listing, so a wrong read or starred member
        // shows as a difference.
        json expected = message_to_json(head + text, id, "INBOX", flags.contains("\\Seen"),
                                        flags.contains("\\Flagged"), MessageForm::preview)
                            .value();
        // A date with a fraction of a second is taken from the clock, while a header date such as
        // 2024-03-05T14:03:09+02:00 has none. Two clock readings differ, so the member is removed
        // on both sides and the rest is still compared.
        json got = entry;
        // Without a readable Date both records carry the moment they were made.
        if (expected["date"].get<std::string>().find('.') != std::string::npos) {
            expected.erase("date");
            got.erase("date");
        }
        EXPECT_EQ(got, expected) << id;

        // The opened message is the full record of exactly the stored bytes.
        json opened = run_ok(*d, "get", json{{"folder", "INBOX"}, {"id", id}});
        // Stored before the date may be erased below, because the check on no_date.eml at the end
        // of the test reads that member.
        opened_by_name[names.at(uid)] = opened;
        json record = message_to_json(whole, id, "INBOX", flags.contains("\\Seen"),
                                      flags.contains("\\Flagged"), MessageForm::full)
                          .value();
        if (record["date"].get<std::string>().find('.') != std::string::npos) {
            opened.erase("date");
            record.erase("date");
        }
        EXPECT_EQ(opened, record) << id;

        // Every attachment of the record can be fetched as it counts.
        for (const auto& attachment : record["attachments"]) {
            // An attachment's id is its index written as text, and the operation takes it back as
            // a number.
            std::size_t index = std::stoul(attachment["id"].get<std::string>());
            auto answer =
                run(*d, "attachment", json{{"folder", "INBOX"}, {"id", id}, {"index", index}});
            auto expected_answer = attachment_answer(whole, index);
            // Both sides must agree on success as well as on content. An attachment that cannot be
            // decoded from the raw bytes must not be served from the server either.
            ASSERT_EQ(answer.ok(), expected_answer.ok()) << id << " " << index;
            if (!answer) {
                // Content that does not decode (a broken signature, say) counts 0 bytes.
                EXPECT_EQ(answer.error(), "Anhang konnte nicht gelesen werden.");
                EXPECT_EQ(attachment["size"], 0) << id;
                continue;
            }
            EXPECT_EQ(*answer, *expected_answer) << id << " " << index;
            // size counts decoded bytes, not the length of the base64 text.
            EXPECT_EQ(decoded_base64((*answer)["base64"]).size(), attachment["size"]) << id;
        }
    }
    EXPECT_EQ(server_flags(*d, "INBOX"), flags_before) << "listing and reading keep \\Seen";

    // A few facts of the corpus, so that a record of nothing would not pass either.
    const json& alternative = opened_by_name["alternative.eml"];
    EXPECT_EQ(alternative["subject"], "Besprechung am Donnerstag – bitte bestätigen");
    EXPECT_EQ(alternative["date"], "2024-03-05T14:03:09+02:00");
    EXPECT_TRUE(alternative["bodyHtml"].is_string());
    EXPECT_EQ(alternative["messageId"], "<20240305120309.4711@example.org>");
    const json& winmail = opened_by_name["winmail.eml"];
    ASSERT_EQ(winmail["attachments"].size(), 1u);
    EXPECT_EQ(winmail["attachments"][0]["filename"], "winmail.dat");
    EXPECT_EQ(winmail["attachments"][0]["contentType"], "application/ms-tnef");
    EXPECT_EQ(opened_by_name["latin1_8bit.eml"]["subject"], "Änderung der Öffnungszeiten");
    EXPECT_EQ(opened_by_name["latin1_8bit.eml"]["body"],
              "Ab Montag öffnen wir um 8 Uhr. Grüße aus München!\r\n");
    // Without a Date the record takes the present time in UTC, hence the zero offset. The time
    // itself cannot be predicted.
    EXPECT_TRUE(opened_by_name["no_date.eml"]["date"].get<std::string>().ends_with("+00:00"));
    EXPECT_EQ(opened_by_name["calendar.eml"]["body"], "Du bist zum Projektstart eingeladen.");
    EXPECT_EQ(opened_by_name["calendar.eml"]["attachments"][0]["filename"], "invite.ics");
    EXPECT_EQ(opened_by_name["signed.eml"]["attachments"][0]["filename"], "smime.p7s");
    EXPECT_EQ(opened_by_name["html_only.eml"]["bodyHtml"].is_string(), true);
    EXPECT_FALSE(opened_by_name["html_only.eml"]["body"].get<std::string>().empty());
}

TEST(MailOperationsDovecot, PagesOfAHundredNewestFirst) {
    auto d = start();
    ASSERT_TRUE(d);
    std::vector<std::uint32_t> uids;
    // uids[n - 1] belongs to "Nummer n", which the index checks below rely on.
    for (std::uint32_t n = 1; n <= 250; ++n)
        uids.push_back(add(*d, "INBOX", message(n, "Nummer " + std::to_string(n), "Text")));
    // The deleted message is the newest one, so it would head the first page if the listing did
    // not leave it out.
    std::uint32_t deleted = add(*d, "INBOX", message(251, "weg", "Text"), {"\\Deleted"});

    json first = run_ok(*d, "list", json{{"folder", "INBOX"}});
    const auto validity = first["validity"].get<std::uint32_t>();
    auto id = [validity](std::uint32_t uid) { return message_id_text(validity, uid); };
    ASSERT_EQ(first["messages"].size(), 100u);
    // The first page runs from uids[249] down to uids[150]. next names the last message shown, not
    // the first one to come, so the second page starts at uids[149].
    EXPECT_EQ(first["messages"][0]["id"], id(uids[249]));
    EXPECT_EQ(first["messages"][0]["subject"], "Nummer 250");
    EXPECT_EQ(first["total"], 250);
    EXPECT_EQ(first["next"], id(uids[150]));
    // The sync lists cover the whole folder and not just the page: 250 UIDs beside 100 messages,
    // newest first and without the deleted one.
    const json sync = test::sync_lists(first["_sync"]);
    EXPECT_EQ(sync["all"].size(), 250u);
    EXPECT_EQ(sync["all"][0], uids[249]);
    EXPECT_FALSE(sync.contains("selected"));  // unfiltered: "all" is the selection
    for (const auto& uid : sync["all"]) EXPECT_NE(uid, deleted);

    json second = run_ok(*d, "list", json{{"folder", "INBOX"}, {"cursor", first["next"]}});
    ASSERT_EQ(second["messages"].size(), 100u);
    EXPECT_EQ(second["messages"][0]["id"], id(uids[149]));
    EXPECT_EQ(second["next"], id(uids[50]));
    EXPECT_EQ(second["total"], 250);
    json third = run_ok(*d, "list", json{{"folder", "INBOX"}, {"cursor", second["next"]}});
    // 250 messages less two pages of 100 leave 50, and the end is marked by a null next.
    ASSERT_EQ(third["messages"].size(), 50u);
    EXPECT_EQ(third["messages"][49]["id"], id(uids[0]));
    EXPECT_EQ(third["next"], nullptr);

    // A refresh of the first page answers everything the interface already shows.
    json loaded = json::array({id(uids[249]), id(uids[100]), "1:1", 7});
    // The page grows down to the oldest loaded id that is valid here: uids[249] to uids[100] is
    // 150 messages, and next moves there too. "1:1" belongs to another validity and 7 is not text,
    // so both are ignored without an error.
    json refreshed = run_ok(*d, "list", json{{"folder", "INBOX"}, {"loadedIds", loaded}});
    ASSERT_EQ(refreshed["messages"].size(), 150u);
    EXPECT_EQ(ids_of(refreshed).front(), id(uids[249]));
    EXPECT_EQ(ids_of(refreshed).back(), id(uids[100]));
    EXPECT_EQ(refreshed["next"], id(uids[100]));
    // If no loaded id fits the folder's validity, the answer is the normal page of 100.
    json foreign = json::array({message_id_text(validity + 1, uids[0])});
    json plain = run_ok(*d, "list", json{{"folder", "INBOX"}, {"loadedIds", foreign}});
    EXPECT_EQ(plain["messages"].size(), 100u);

    auto stale =
        run(*d, "list", json{{"folder", "INBOX"}, {"cursor", "1:" + std::to_string(uids[100])}});
    // A cursor is treated more strictly than a loaded id. Its place in the list is lost under
    // another validity, so going on could skip or repeat messages, and the call asks for a
    // refresh.
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(),
              "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.");
}

TEST(MailOperationsDovecot, SearchAndUnreadFilter) {
    auto d = start();
    ASSERT_TRUE(d);
    std::uint32_t invoice =
        add(*d, "INBOX", message(1, "Rechnung 4711", "Bitte zahlen."), {"\\Seen"});
    std::uint32_t cologne = add(*d, "INBOX", message(2, "Urlaub", "Viele Grüße aus Köln"));
    std::uint32_t quoted =
        add(*d, "INBOX", message(3, "Zitat", "Er sagte \"hallo\" und C:\\Pfad"), {"\\Seen"});
    std::uint32_t other = add(*d, "INBOX", message(4, "Sonstiges", "Nichts davon."));
    std::uint32_t gone =
        add(*d, "INBOX", message(5, "Rechnung alt", "Bitte zahlen."), {"\\Deleted"});
    // Newest first, without the deleted message, as an unfiltered listing must give them.
    const std::vector<std::uint32_t> all = {other, quoted, cologne, invoice};

    // Two rules are checked in every search: the sync list "all" stays complete whatever the
    // filter is, and total counts the messages found, not those in the folder.
    auto search = [&](json payload) {
        payload["folder"] = "INBOX";
        json r = run_ok(*d, "list", payload);
        std::vector<std::uint32_t> uids;
        for (const auto& m : r["messages"])
            uids.push_back(parse_message_id(m["id"].get<std::string>(), r["validity"]).value());
        EXPECT_EQ(test::sync_lists(r["_sync"])["all"], json(all)) << payload;
        EXPECT_EQ(r["total"], uids.size()) << payload;
        return uids;
    };
    // Spaces around the query and letter case do not matter. "Rechnung alt" matches as well but is
    // deleted, so one message remains.
    EXPECT_EQ(search({{"query", "  rechnung "}}), std::vector<std::uint32_t>{invoice});
    // Letter case must be ignored beyond ASCII too, since KÖLN has to find Köln in the body.
    EXPECT_EQ(search({{"query", "Grüße aus KÖLN"}}), std::vector<std::uint32_t>{cologne});
    // Quotes and backslashes have a meaning of their own in IMAP strings. They must reach the
    // server as part of the text and must not end the argument early.
    EXPECT_EQ(search({{"query", "\"hallo\" und C:\\Pfad"}}), std::vector<std::uint32_t>{quoted});
    EXPECT_EQ(search({{"query", "Zahlungserinnerung"}}), std::vector<std::uint32_t>{});
    // A query of blanks only counts as none, and so does null on the next line.
    EXPECT_EQ(search({{"query", " \t "}}), all);
    EXPECT_EQ(search({{"query", nullptr}, {"unreadOnly", false}}), all);
    EXPECT_EQ(search({{"unreadOnly", true}}), (std::vector<std::uint32_t>{other, cologne}));
    // Both filters must hold at once. The only undeleted message with "zahlen" is already read, so
    // nothing is left.
    EXPECT_EQ(search({{"unreadOnly", true}, {"query", "zahlen"}}), std::vector<std::uint32_t>{});
    std::string umlauts;
    // 500 times ä makes 1,000 bytes in UTF-8. A query of that length must still get a proper
    // answer, here an empty one.
    for (int i = 0; i < 500; ++i) umlauts += "ä";
    EXPECT_EQ(search({{"query", umlauts}}), std::vector<std::uint32_t>{});
    (void)gone;
}

TEST(MailOperationsDovecot, FlagsAndMovesChangeTheServer) {
    auto d = start();
    ASSERT_TRUE(d);
    std::uint32_t a = add(*d, "INBOX", message(1, "Eins", "a"));
    std::uint32_t b = add(*d, "INBOX", message(2, "Zwei", "b"), {"\\Seen"});
    std::uint32_t c = add(*d, "INBOX", message(3, "Drei", "c"));
    const auto validity =
        run_ok(*d, "list", json{{"folder", "INBOX"}})["validity"].get<std::uint32_t>();
    auto id = [validity](std::uint32_t uid) { return message_id_text(validity, uid); };

    // One call sets two flags on two messages, and b, which was seen already, must come out the
    // same as a.
    EXPECT_EQ(
        run_ok(
            *d, "flags",
            json{{"folder", "INBOX"}, {"ids", {id(a), id(b)}}, {"read", true}, {"starred", true}}),
        (json{{"ok", true}}));
    auto flags = server_flags(*d, "INBOX");
    EXPECT_EQ(flags[a], (std::set<std::string>{"\\Seen", "\\Flagged"}));
    EXPECT_EQ(flags[b], (std::set<std::string>{"\\Seen", "\\Flagged"}));
    EXPECT_EQ(flags[c], std::set<std::string>{});
    // A member that is missing leaves its flag alone, so b loses \Seen and keeps \Flagged.
    run_ok(*d, "flags", json{{"folder", "INBOX"}, {"ids", {id(b)}}, {"read", false}});
    // "x" is not a boolean and is treated like a missing member, so a loses \Flagged but stays
    // seen.
    run_ok(*d, "flags",
           json{{"folder", "INBOX"}, {"ids", {id(a)}}, {"starred", false}, {"read", "x"}});
    flags = server_flags(*d, "INBOX");
    EXPECT_EQ(flags[a], std::set<std::string>{"\\Seen"});
    EXPECT_EQ(flags[b], std::set<std::string>{"\\Flagged"});

    // The ids are given with the later message first, while the check on the archive below expects
    // a, the lower UID, in first place.
    EXPECT_EQ(run_ok(*d, "move",
                     json{{"folder", "INBOX"}, {"ids", {id(c), id(a)}}, {"target", "Archive"}}),
              (json{{"ok", true}}));
    EXPECT_EQ(server_flags(*d, "INBOX").size(), 1u);
    auto archived = d->messages(d->user().name, "Archive");
    ASSERT_TRUE(archived) << archived.error();
    ASSERT_EQ(archived->size(), 2u);
    std::set<std::string> subjects;
    // Skips the 9 characters of "Subject: " and takes 4, which is the length of each subject here.
    for (const auto& m : *archived) subjects.insert(m.text.substr(m.text.find("Subject: ") + 9, 4));
    EXPECT_EQ(subjects, (std::set<std::string>{"Eins", "Drei"}));
    EXPECT_EQ((*archived)[0].flags, std::vector<std::string>{"\\Seen"}) << "flags travel along";

    // Moving a message into its own folder is refused and not treated as done.
    auto same = run(*d, "move", json{{"folder", "INBOX"}, {"ids", {id(b)}}, {"target", "INBOX"}});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error(), "Die Nachricht liegt bereits in diesem Ordner.");
    auto moved_away = run(*d, "flags", json{{"folder", "INBOX"}, {"ids", {id(c)}}, {"read", true}});
    EXPECT_TRUE(moved_away) << "a STORE on a UID that is gone changes nothing and is no fault";
    // Unlike a flag change, opening a message that has gone is an error, because there is no
    // record to return.
    auto missing = run(*d, "get", json{{"folder", "INBOX"}, {"id", id(c)}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Diese Nachricht ist nicht mehr vorhanden.");
    auto nowhere =
        run(*d, "flags", json{{"folder", "Nirgendwo"}, {"ids", {id(b)}}, {"read", true}});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), "Der Mailordner konnte nicht geöffnet werden.");
}

// Without MOVE a server with UIDPLUS gets copy, \Deleted and UID EXPUNGE of exactly the moved
// message (one flagged \Deleted by another client stays); without UIDPLUS too, a refusal.
TEST(MailOperationsDovecot, MoveWithoutTheCapability) {
    struct Case {
        std::vector<std::string> hidden;
        const char* sentence;  // nullptr: moved
    } cases[] = {
        {{"MOVE", "UIDPLUS"},
         "Dieser Server unterstützt das sichere Verschieben per IMAP MOVE nicht."},
        {{"MOVE"}, nullptr},
    };
    for (const auto& c : cases) {
        // Each case needs its own server, as the hidden capabilities are fixed when it starts.
        DovecotOptions options;
        options.hidden_capabilities = c.hidden;
        auto d = start(options);
        ASSERT_TRUE(d);
        std::uint32_t a = add(*d, "INBOX", message(1, "Eins", "a"));
        // This message is the trap: a plain EXPUNGE would remove it together with the moved one.
        std::uint32_t other = add(*d, "INBOX", message(2, "Zwei", "b"), {"\\Deleted"});
        const auto validity =
            run_ok(*d, "list", json{{"folder", "INBOX"}})["validity"].get<std::uint32_t>();
        auto r = run(*d, "move",
                     json{{"folder", "INBOX"},
                          {"ids", {message_id_text(validity, a)}},
                          {"target", "Archive"}});
        auto inbox = server_flags(*d, "INBOX");
        if (c.sentence) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.sentence);
            // A refusal must come before the first change. Both messages are still in INBOX and no
            // copy was left in Archive.
            EXPECT_EQ(inbox.size(), 2u);
            EXPECT_EQ(server_flags(*d, "Archive").size(), 0u);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, (json{{"ok", true}}));
            // The moved message is gone, and the one that the other client flagged is what
            // remains.
            ASSERT_EQ(inbox.size(), 1u);
            EXPECT_EQ(inbox.begin()->first, other);
            EXPECT_EQ(server_flags(*d, "Archive").size(), 1u);
        }
    }
}

// A text message of exactly `size` bytes with CR LF line ends.
std::string message_of_size(std::size_t size) {
    // message ends an empty body with CR LF. Those 2 bytes are cut, so that head stops right after
    // the blank line. The requested size must be larger than this header.
    std::string head = message(1, "Groß", "");
    head.resize(head.size() - 2);  // the body comes below
    std::string out = head;
    std::size_t line = 0;
    // Each line takes 78 bytes. The loop stops with at most 80 bytes to go and more than 2, so the
    // resize below only adds filler, between 1 and 78 times y, and the closing CR LF brings the
    // text to exactly the size asked for.
    while (out.size() + 80 < size) {
        std::string text = "Zeile " + std::to_string(line++) + " ";
        text.resize(76, 'x');
        out += text + "\r\n";
    }
    out.resize(size - 2, 'y');
    out += "\r\n";
    return out;
}

TEST(MailOperationsDovecot, LargeMessagesComeInPiecesWithoutSettingSeen) {
    auto d = start();
    ASSERT_TRUE(d);
    // One byte above a round million and exactly on it, where a wrong piece border would lose or
    // repeat a byte.
    const std::string just_over = message_of_size(1'000'001);
    const std::string exact = message_of_size(1'000'000);
    std::uint32_t over_uid = add(*d, "INBOX", just_over);
    std::uint32_t exact_uid = add(*d, "INBOX", exact);

    // 2.5 MB with a binary attachment that crosses the piece borders.
    std::string blob(1'800'000, '\0');
    // The pattern varies along the blob yet is the same in each run, so pieces that are swapped or
    // repeated change the decoded content.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 7919) >> 3);
    // The length macro counts the terminating zero: 1,800,000 bytes become 2,400,000 characters
    // and one more, which the resize below takes off.
    std::string encoded(sodium_base64_ENCODED_LEN(blob.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);
    std::string wrapped;
    // Lines of 76 characters, the most MIME allows for base64. The 31,579 lines add 63,158 bytes
    // of line ends, so the piece borders fall somewhere inside the encoded text.
    for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
    const std::string with_attachment =
        "From: Bernd <bernd@example.test>\r\nSubject: Daten\r\nDate: Mon, 3 Mar 2025 10:00:00 "
        "+0100\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nAnbei die Daten.\r\n--b\r\n"
        "Content-Type: application/octet-stream; name=\"daten.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        wrapped + "--b--\r\n";
    std::uint32_t big_uid = add(*d, "INBOX", with_attachment);
    // Makes sure that the message stays above two million bytes if the blob is ever made smaller.
    ASSERT_GT(with_attachment.size(), 2'000'000u);

    // fetch_message_bytes works on an open session with a selected folder, so this part logs in by
    // itself instead of going through run.
    auto session = imap::connect(
        imap::LoginData{
            "localhost", d->imaps_port(), d->user().name, SecretString(d->user().password), {}},
        seams_for(*d));
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->select("INBOX"));
    for (auto [uid, bytes] : {std::pair{over_uid, &just_over}, std::pair{exact_uid, &exact},
                              std::pair{big_uid, &with_attachment}}) {
        auto fetched = fetch_message_bytes(*session, uid);
        ASSERT_TRUE(fetched) << fetched.error();
        EXPECT_EQ(fetched->size(), bytes->size());
        // The comparison sits inside EXPECT_TRUE so that a failure does not print megabytes of
        // text. The size check above tells whether bytes are missing or only differ.
        EXPECT_TRUE(*fetched == *bytes) << uid;
    }
    (void)session->logout();

    const auto validity =
        run_ok(*d, "list", json{{"folder", "INBOX"}})["validity"].get<std::uint32_t>();
    json opened =
        run_ok(*d, "get", json{{"folder", "INBOX"}, {"id", message_id_text(validity, big_uid)}});
    // The line end before a boundary belongs to the boundary in MIME, so the body has none.
    EXPECT_EQ(opened["body"], "Anbei die Daten.");
    ASSERT_EQ(opened["attachments"].size(), 1u);
    // The size is that of the decoded blob, 1,800,000 bytes, not of its base64 form.
    EXPECT_EQ(opened["attachments"][0]["size"], blob.size());
    EXPECT_EQ(opened["attachments"][0]["filename"], "daten.bin");
    json attachment =
        run_ok(*d, "attachment",
               json{{"folder", "INBOX"}, {"id", message_id_text(validity, big_uid)}, {"index", 0}});
    EXPECT_EQ(attachment["contentType"], "application/octet-stream");
    EXPECT_TRUE(decoded_base64(attachment["base64"]) == blob);
    // By now each message was fetched directly and listed, and the big one was opened and its
    // attachment read. An empty flag set shows that none of this marked a message as seen.
    for (const auto& [uid, flags] : server_flags(*d, "INBOX"))
        EXPECT_EQ(flags, std::set<std::string>{}) << uid;
}

TEST(MailOperationsDovecot, FolderNamesTravelAsTheServerListsThem) {
    DovecotOptions options;
    options.folders = test::german_folders();
    auto d = start(options);
    ASSERT_TRUE(d);
    // The peer takes the readable name here, while the operations below must use the listed one.
    std::uint32_t uid = add(*d, "Entwürfe", message(1, "Entwurf", "noch nicht fertig"));
    // The folder tree hands out the names every other operation takes back.
    json folders = run_ok(*d, "folders", json{{"badgeDays", "7"}});
    ASSERT_TRUE(folders.is_array());
    bool drafts_listed = false;
    // Each path goes back as it was listed. A name that was decoded or changed on the way would
    // fail to open here.
    for (const auto& f : folders) {
        const std::string path = f.at("path").get<std::string>();
        if (path == "Entw&APw-rfe") drafts_listed = true;
        auto listed = run(*d, "list", json{{"folder", path}});
        EXPECT_TRUE(listed) << path << ": " << (listed ? "" : listed.error());
    }
    EXPECT_TRUE(drafts_listed) << folders;
    // Dovecot lists the name in modified UTF-7; that raw name is the folder id.
    json listing = run_ok(*d, "list", json{{"folder", "Entw&APw-rfe"}});
    ASSERT_EQ(listing["messages"].size(), 1u);
    EXPECT_EQ(listing["messages"][0]["folder"], "Entw&APw-rfe");
    // Validity belongs to a folder, so the id must be built from the listing of this folder.
    std::string id = message_id_text(listing["validity"], uid);
    json opened = run_ok(*d, "get", json{{"folder", "Entw&APw-rfe"}, {"id", id}});
    EXPECT_EQ(opened["subject"], "Entwurf");
    // The moved message leaves Drafts empty, which is why the draft saved next is the only one
    // found there.
    EXPECT_EQ(run_ok(*d, "move",
                     json{{"folder", "Entw&APw-rfe"}, {"ids", {id}}, {"target", "Papierkorb"}}),
              (json{{"ok", true}}));
    EXPECT_EQ(server_flags(*d, "Papierkorb").size(), 1u);
    // A draft goes through the sending module into the listed Drafts folder and opens there.
    json saved = run_ok(*d, "draft",
                        json{{"to", "bernd@example.test"},
                             {"subject", "Neuer Entwurf"},
                             {"body", "Zweiter Versuch"}});
    // The payload names no folder, so the operation has to find Drafts by its role and use the raw
    // name itself.
    EXPECT_EQ(saved["ok"], true) << saved;
    json drafts = run_ok(*d, "list", json{{"folder", "Entw&APw-rfe"}});
    ASSERT_EQ(drafts["messages"].size(), 1u) << drafts;
    EXPECT_EQ(drafts["messages"][0]["subject"], "Neuer Entwurf");
    // Only the start is compared, because a stored body may end in a line end of its own.
    EXPECT_TRUE(drafts["messages"][0]["body"].get<std::string>().starts_with("Zweiter Versuch"))
        << drafts;
    // The decoded name is another mailbox that does not exist.
    auto decoded = run(*d, "list", json{{"folder", "Entwürfe"}});
    // A readable name is not converted into the raw one. Callers must use the path from the
    // listing.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "Der Mailordner konnte nicht geöffnet werden.");
}

// The interface's form: previews come from the account's local mail store.
TEST(MailOperationsDovecot, CachedFormReusesStoredPreviewsWithFreshFlags) {
    auto d = start();
    ASSERT_TRUE(d);
    std::uint32_t a = add(*d, "INBOX", message(1, "Eins", "erste"));
    std::uint32_t b = add(*d, "INBOX", message(2, "Zwei", "zweite"));

    auto dir = test::TempDir::create();
    ASSERT_TRUE(dir) << (dir ? "" : dir.error());
    // The application state lives in a temporary folder, so the local mail store starts out empty.
    app::AppState state = app::create_app_state(dir->path());
    records::AccountConfig account = account_of(*d);
    state.account_id = app_store::account_id_for_email(account.email);
    {
        // Puts the unlocked data in place directly, without going through a login. The account is
        // entered under the id derived from its address, the same one as in state.account_id. The
        // block ends the lock before list_cached uses the state.
        records::Data data;
        data.accounts[*state.account_id] = account;
        data.account = account;
        data.mail_cache_key = SecretString("AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=");
        auto guard = state.store->lock();
        ASSERT_TRUE(guard);
        **guard = std::make_shared<const app_store::UnlockedStore>(
            app_store::UnlockedStore{std::move(data), SecretString("app-passwort-1")});
    }
    // Each call logs in anew, so nothing can be remembered in the session. What the second listing
    // knows about old messages comes from the store or from the server.
    auto list_cached = [&] {
        auto session = imap::connect(
            imap::LoginData{
                "localhost", d->imaps_port(), d->user().name, SecretString(d->user().password), {}},
            seams_for(*d));
        EXPECT_TRUE(session);
        json payload{{"folder", "INBOX"}};
        auto r = mail_operation_cached("list", *session, payload, account, state);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        (void)session->logout();
        return r ? std::move(r).value() : json();
    };
    // An empty store: everything is fetched in full.
    json first = list_cached();
    ASSERT_EQ(first["messages"].size(), 2u);
    EXPECT_EQ(first["messages"][1]["subject"], "Eins");

    // The request handler stores the answer; here one preview is marked to tell where it came from.
    json stored = first;
    // The server has no such subject. If it appears in the second listing, the preview came from
    // the local store.
    stored["messages"][1]["subject"] = "Eins aus der Ablage";
    {
        // The lock is taken before the store is opened and held until the block ends. The result
        // is stored under the same operation and folder that list_cached asks for.
        auto held = state.mail_store_lock->lock();
        ASSERT_TRUE(held);
        auto store = mail_store::open_mail_cache(state, true);
        ASSERT_TRUE(store) << store.error();
        auto connection = mail_store::open_mail_store(*store);
        ASSERT_TRUE(connection) << connection.error();
        auto transaction = mail_store::Transaction::begin(*connection);
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(mail_store::store_mail_result(*transaction, *store, "list",
                                                  json{{"folder", "INBOX"}}, stored));
        // Ends the transaction before the second listing, which has to find the marked preview.
        ASSERT_TRUE(transaction->commit());
    }
    // Changed on the server only. The stored preview still says unread and not starred.
    ASSERT_TRUE(d->set_flags(d->user().name, "INBOX", a, {"\\Seen", "\\Flagged"}));
    std::uint32_t c = add(*d, "INBOX", message(3, "Drei", "dritte"));

    // Three sources meet in this answer: Drei is new and comes from the server, Eins has its
    // subject from the store, and its read and starred members follow the flags just set.
    json second = list_cached();
    ASSERT_EQ(second["messages"].size(), 3u);
    EXPECT_EQ(second["messages"][0]["subject"], "Drei");
    EXPECT_EQ(second["messages"][1]["id"], message_id_text(first["validity"], b));
    EXPECT_EQ(second["messages"][2]["subject"], "Eins aus der Ablage");
    EXPECT_EQ(second["messages"][2]["read"], true);
    EXPECT_EQ(second["messages"][2]["starred"], true);
    EXPECT_EQ(second["total"], 3);
    (void)c;
}

}  // namespace
}  // namespace quill::mail

#endif
