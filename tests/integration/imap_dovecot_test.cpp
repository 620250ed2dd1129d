// The IMAP session against the real Dovecot peer: special-use and German folder names, hidden
// capabilities, literals inside FETCH, UIDPLUS, MOVE, IDLE and bad certificates.
#include <gtest/gtest.h>

#if __has_include("support/dovecot_peer.hpp")

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/imap/session.hpp"
#include "support/dovecot_peer.hpp"

namespace quill::platform::imap {
namespace {

using test::DovecotOptions;
using test::DovecotPeer;

// On failure the reason is recorded and nullptr returned, so every caller has to check the pointer
// with ASSERT_TRUE before using it.
std::unique_ptr<DovecotPeer> start(DovecotOptions options = {}) {
    auto peer = DovecotPeer::start(std::move(options));
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    return peer ? std::move(peer).value() : nullptr;
}

// The host is given as a name because the certificate is checked against it. The index picks from
// the users in the peer's options, with 0 as the first.
LoginData login_of(const DovecotPeer& d, std::size_t user = 0) {
    LoginData l;
    l.host = "localhost";
    l.port = d.imaps_port();
    l.username = d.user(user).name;
    l.password = crypto::SecretString(d.user(user).password);
    return l;
}

// connect also logs in, so the returned session is ready for folder commands. The server's log is
// added to the message because the client's error alone seldom shows what the server objected to.
Session open(const DovecotPeer& d, std::size_t user = 0) {
    auto s = connect(login_of(d, user), seams_for(d));
    EXPECT_TRUE(s) << (s ? "" : s.error()) << d.log();
    return std::move(s).value();
}

// The result points into the given list and is valid only as long as that list. Names are compared
// exactly, so a folder must be asked for in the encoded form the server lists.
const ListEntry* find(const std::vector<ListEntry>& list, std::string_view name) {
    for (const auto& e : list)
        if (e.name == name) return &e;
    return nullptr;
}

// The text is awkward on purpose: raw UTF-8 bytes in the subject, parentheses, quotes, and "{5}"
// at a line end, which looks like the start of an IMAP literal. A parser that does not go by the
// announced length would trip over it. The string is split before the "e" because that letter
// would otherwise be read as part of the hex escape.
const std::string message =
    "From: Bernd <bernd@example.test>\r\nTo: alice@example.test\r\nSubject: Gr\xc3\xbc\xc3\x9f"
    "e\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <m1@example.test>\r\n\r\n"
    "Hallo (mit Klammern) und \"Zitaten\" {5}\r\nzweite Zeile\r\n";

TEST(ImapDovecot, GermanSpecialUseFoldersKeepTheirRawNames) {
    DovecotOptions o;
    o.folders = test::german_folders();
    auto d = start(o);
    ASSERT_TRUE(d);
    Session s = open(*d);
    auto list = s.list("", "*");
    ASSERT_TRUE(list) << list.error();
    // Dovecot lists modified UTF-7; the name travels back byte for byte.
    const ListEntry* drafts = find(*list, "Entw&APw-rfe");
    ASSERT_NE(drafts, nullptr) << d->log();
    // A search within the text, because the server may list further attributes beside the
    // special-use one.
    EXPECT_NE(drafts->attribute_text().find("\\Drafts"), std::string::npos);
    EXPECT_EQ(drafts->delimiter, "/");
    const ListEntry* sent = find(*list, "Gesendet");
    ASSERT_NE(sent, nullptr);
    EXPECT_NE(sent->attribute_text().find("\\Sent"), std::string::npos);
    ASSERT_NE(find(*list, "INBOX"), nullptr);

    // EXAMINE opens the folder without write access, hence the read_only check below.
    auto state = s.examine(drafts->name);
    ASSERT_TRUE(state) << state.error();
    EXPECT_TRUE(state->uidvalidity.has_value());
    EXPECT_TRUE(state->read_only);
    ASSERT_TRUE(d->add_message(d->user().name, "Gesendet", message));
    // Asks about Gesendet while the drafts folder is the open one. The message was just added
    // without being read, so exactly one is unseen.
    auto status = s.status(sent->name, "(UNSEEN)");
    ASSERT_TRUE(status) << status.error();
    ASSERT_EQ(status->size(), 1u);
    EXPECT_EQ((*status)[0].mailbox, "Gesendet");
    EXPECT_EQ((*status)[0].items.at("UNSEEN"), 1u);
    EXPECT_TRUE(s.logout());
}

TEST(ImapDovecot, HiddenCapabilitiesAreNotAnnounced) {
    DovecotOptions o;
    o.hidden_capabilities = {"MOVE", "UIDPLUS", "IDLE"};
    auto d = start(o);
    ASSERT_TRUE(d);
    Session s = open(*d);
    auto caps = s.capability();
    ASSERT_TRUE(caps) << caps.error();
    EXPECT_TRUE(has_capability(*caps, "IMAP4rev1"));
    for (auto hidden : {"MOVE", "UIDPLUS", "IDLE"}) EXPECT_FALSE(has_capability(*caps, hidden));

    // The counter-check: a peer with default options does announce all three, so their absence
    // above comes from the option and not from a server that lacks them.
    auto plain = start();
    ASSERT_TRUE(plain);
    Session t = open(*plain);
    auto all = t.capability();
    ASSERT_TRUE(all);
    for (auto cap : {"MOVE", "UIDPLUS", "IDLE"}) EXPECT_TRUE(has_capability(*all, cap));
}

TEST(ImapDovecot, FetchLiteralsHeaderFieldsAndExactPieces) {
    auto d = start();
    ASSERT_TRUE(d);
    auto uid = d->add_message(d->user().name, "INBOX", message);
    ASSERT_TRUE(uid) << uid.error();
    Session s = open(*d);
    ASSERT_TRUE(s.examine("INBOX"));
    SearchCriteria all;
    all.key("UNDELETED");
    auto uids = s.uid_search(all);
    ASSERT_TRUE(uids);
    ASSERT_EQ(*uids, std::vector<std::uint32_t>{*uid});

    auto size = s.uid_fetch(std::to_string(*uid), "(UID RFC822.SIZE)");
    ASSERT_TRUE(size && size->size() == 1);
    ASSERT_TRUE((*size)[0].size.has_value());
    // The server's own size, which sets the split into two pieces further down.
    std::uint64_t total = *(*size)[0].size;

    auto headers = s.uid_fetch(
        std::to_string(*uid), "(UID BODY.PEEK[HEADER.FIELDS (FROM REPLY-TO TO CC DATE)]<0.16384>)");
    ASSERT_TRUE(headers) << headers.error();
    ASSERT_EQ(headers->size(), 1u);
    // The section is looked up as the server names it in its reply, without PEEK and without the
    // requested length; the starting offset comes back separately as origin.
    const FetchBody* h = (*headers)[0].body("HEADER.FIELDS (FROM REPLY-TO TO CC DATE)");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->origin, 0u);
    ASSERT_TRUE(h->data);
    EXPECT_NE(h->data->find("From: Bernd <bernd@example.test>\r\n"), std::string::npos);
    // Subject was not among the requested fields, so its absence shows that only the chosen
    // headers were sent.
    EXPECT_EQ(h->data->find("Subject"), std::string::npos);

    // Two pieces of the message add up to it exactly.
    std::uint64_t first = total / 2;
    std::string whole;
    for (auto [offset, length] :
         {std::pair<std::uint64_t, std::uint64_t>{0, first}, {first, total - first}}) {
        auto piece =
            s.uid_fetch(std::to_string(*uid), "(UID BODY.PEEK[]<" + std::to_string(offset) + "." +
                                                  std::to_string(length) + ">)");
        ASSERT_TRUE(piece) << piece.error();
        ASSERT_EQ(piece->size(), 1u);
        // An empty section name stands for the whole message, as in BODY[].
        const FetchBody* b = (*piece)[0].body("");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->origin, offset);
        ASSERT_TRUE(b->data);
        EXPECT_EQ(b->data->size(), length);
        whole += *b->data;
    }
    EXPECT_EQ(whole, message);
    // BODY.PEEK leaves \Seen alone.
    auto stored = d->messages(d->user().name, "INBOX");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    for (const auto& f : (*stored)[0].flags) EXPECT_NE(f, "\\Seen");
}

TEST(ImapDovecot, AppendMoveStoreAndExpungeWithUidplus) {
    auto d = start();
    ASSERT_TRUE(d);
    Session s = open(*d);
    auto appended = s.append("INBOX", "(\\Seen)", message);
    ASSERT_TRUE(appended) << appended.error();
    // The UID is optional because a server without UIDPLUS does not report it; here it must be
    // present, as the steps below address the message by it.
    ASSERT_TRUE(appended->has_value());
    std::uint32_t uid = (*appended)->uid;
    auto state = s.select("INBOX");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->uidvalidity, (*appended)->validity);
    ASSERT_TRUE(s.uid_store(std::to_string(uid), "+FLAGS.SILENT", "(\\Flagged)"));
    // The .SILENT form asks the server not to send the new flags back, so they are fetched
    // separately. +FLAGS adds to the set, which is why \Seen from the append must still be there.
    auto flags = s.uid_fetch(std::to_string(uid), "FLAGS");
    ASSERT_TRUE(flags && flags->size() == 1);
    EXPECT_TRUE((*flags)[0].has_flag("\\Flagged"));
    EXPECT_TRUE((*flags)[0].has_flag("\\Seen"));

    // A second copy, so that moving and expunging each act on a message of their own.
    auto second = s.append("INBOX", "(\\Draft)", message);
    ASSERT_TRUE(second && second->has_value());
    ASSERT_TRUE(s.uid_move(std::to_string(uid), "Archive")) << d->log();
    ASSERT_TRUE(s.uid_store(std::to_string((*second)->uid), "+FLAGS.SILENT", "(\\Deleted)"));
    // Removes only the named UID, and only because it was marked \Deleted in the line before.
    ASSERT_TRUE(s.uid_expunge(std::to_string((*second)->uid)));
    auto inbox = d->messages(d->user().name, "INBOX");
    ASSERT_TRUE(inbox);
    EXPECT_TRUE(inbox->empty());
    auto archive = d->messages(d->user().name, "Archive");
    ASSERT_TRUE(archive);
    // The empty inbox alone would not tell a move from a deletion. Exactly one message here shows
    // that the first was moved and the second was not.
    EXPECT_EQ(archive->size(), 1u);
    // Unsolicited EXPUNGE and the like stay out of the replies.
    EXPECT_FALSE(s.select("Does-Not-Exist"));
}

TEST(ImapDovecot, IdleSeesNewMail) {
    auto d = start();
    ASSERT_TRUE(d);
    Session s = open(*d);
    ASSERT_TRUE(s.examine("INBOX"));
    Client& c = s.client();
    // IDLE starts before the delivering thread does, so the new mail arrives while the session is
    // listening.
    ASSERT_TRUE(c.idle_begin());
    std::thread deliver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)d->add_message(d->user().name, "INBOX", message);
    });
    bool changed = false;
    // Up to 20 waits of 500 ms give the server about 10 s. A wait may end empty or with some other
    // notice; only EXISTS ends the loop early.
    for (int i = 0; i < 20 && !changed; ++i) {
        auto r = c.idle_wait(std::chrono::milliseconds(500));
        ASSERT_TRUE(r) << r.error();
        changed = r->has_value() && (*r)->name() == "EXISTS";
    }
    deliver.join();
    EXPECT_TRUE(changed);
    // Ending IDLE needs the server's closing reply, so the limit is set to 30 s instead of the
    // short waits used in the loop.
    ASSERT_TRUE(c.set_receive_timeout(std::chrono::milliseconds(30000)));
    auto done = c.idle_end();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->ok());
    // A normal command after IDLE shows that the session is still in step with the server's
    // replies.
    EXPECT_TRUE(s.noop());
}

TEST(ImapDovecot, LoginFailuresAndEightBitPasswords) {
    DovecotOptions o;
    o.users = {{"alice@example.test", "alice-secret"}, {"bob@example.test", "gr\xc3\xbcn-geheim"}};
    auto d = start(o);
    ASSERT_TRUE(d);
    auto wrong = login_of(*d);
    wrong.password = crypto::SecretString("falsch");
    // The expected error is the session's own fixed sentence, not the wording of the server.
    EXPECT_EQ(connect(wrong, seams_for(*d)).error(), sentence::login);
    // Dovecot reads 8-bit bytes in quoted strings too, but the literal is the standard form.
    auto bob = connect(login_of(*d, 1), seams_for(*d));
    EXPECT_TRUE(bob) << (bob ? "" : bob.error()) << d->log();
}

TEST(ImapDovecot, CertificatesThatDoNotFitEndAtTheGreetingStep) {
    auto ca = test::TestCa::shared();
    ASSERT_TRUE(ca);
    // The loop runs over member function pointers, and each certificate gets a peer of its own
    // because it is part of the options at start.
    for (auto make :
         {&test::TestCa::expired, &test::TestCa::self_signed, &test::TestCa::not_yet_valid}) {
        auto cert = ((**ca).*make)();
        ASSERT_TRUE(cert) << cert.error();
        DovecotOptions o;
        o.certificate = *cert;
        auto d = start(o);
        ASSERT_TRUE(d);
        EXPECT_EQ(connect(login_of(*d), seams_for(*d)).error(), sentence::secure);
    }
    auto other = (**ca).other_host();
    ASSERT_TRUE(other);
    DovecotOptions o;
    o.certificate = *other;
    auto d = start(o);
    ASSERT_TRUE(d);
    // The client still asks for localhost, so a certificate issued for a different host must end
    // with the same sentence as an expired one.
    EXPECT_EQ(connect(login_of(*d), seams_for(*d)).error(), sentence::secure);
    // The plain port speaks IMAP without TLS: no login is attempted over it.
    auto plain = seams_for(*d);
    auto e = net::endpoint_from_literal("127.0.0.1", d->imap_port()).value();
    // Ignores the host and port it is asked for and always returns the plain port. The login data
    // stays the usual one, and only the connection lands where no TLS is spoken.
    plain.resolver = [e](const std::string&, std::uint16_t) -> Result<std::vector<net::Endpoint>> {
        return std::vector<net::Endpoint>{e};
    };
    // The client opens with TLS while the server expects plain IMAP, so a fitting answer may never
    // come; 3 s bounds that wait.
    plain.timeouts.receive = std::chrono::milliseconds(3000);
    EXPECT_EQ(connect(login_of(*d), plain).error(), sentence::secure);
}

}  // namespace
}  // namespace quill::platform::imap

#endif
