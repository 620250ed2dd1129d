/*
 * Checks the address book from a single address up to the saved profile. The first tests call the
 * validators directly; the fixture tests send named operations with JSON payloads to
 * addressbook_operation on a profile in a temporary folder. They compare the returned JSON, the
 * book held in memory and the book decrypted from the file, which have to agree after a save. An
 * operation can succeed only after unlock_with has written the profile and opened it. Several
 * tests also check that a refused request leaves both the held book and the file as they were.
 */
#include "profile/addressbook.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/text/uuid.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "support/temp_dir.hpp"

namespace quill::addressbook {
namespace {

namespace fs = std::filesystem;
using platform::crypto::SecretString;
using records::Contact;

constexpr const char* kPassword = "Passwort1";
// Shared by a bad address, an over-long field, a bad id and a repeated id, so the text does not
// tell which rule failed. Too many contacts has a sentence of its own.
constexpr std::string_view kInvalid =
    "Bitte gültige Kontakte mit E-Mail-Adresse und eindeutiger Kennung verwenden.";

// "u@" and labels of a letter and a vowel sign, which pass only in their ASCII form.
std::string idn_labels(int count) {
    // Each round adds five bytes in UTF-8: one for the letter, three for the vowel sign, one for
    // the dot. With "de" at the end, 20 rounds give a domain of 102 bytes and 30 rounds one of
    // 152, so both are short until they are converted.
    std::string out = "u@";
    for (int i = 0; i < count; ++i) out += "a\u0940.";
    return out;
}

TEST(MailboxAddressTest, AcceptedForms) {
    const std::string local64(64, 'a');
    const std::string label63(63, 'b');
    // 3 * 63 letters, 3 dots and 62 letters make 254 bytes, the longest domain accepted here; the
    // refused list has the same domain with one letter more. With "u@" the address has 256 bytes,
    // which this check accepts, while validate_contacts limits the whole address to 254.
    const std::string domain254 =
        label63 + "." + label63 + "." + label63 + "." + std::string(62, 'c');
    const std::string cases[] = {
        "anna@example.com",
        "a@b",  // a single label
        "first.last+tag@sub.example.de",
        "!#$%&'*+-/=?^_`{|}~@example.com",
        "user@exam_ple.com",  // dot-atom characters inside a label
        "\"john doe\"@example.com",
        "\"tab\there\"@example.com",
        "\"a\\\"b\"@example.com",
        "\"a@b\"@example.com",
        "user@[192.168.0.1]",
        "user@[IPv6:2001:db8::1]",
        "user@[any.literal-text]",
        "user@192.168.0.1",
        "user@2001:db8::1",
        "user@::1",
        "jörg@müller.de",
        "用户@例子.广告",
        "राम@उदाहरण.भारत",          // vowel signs inside atoms and labels
        "user@हिंदी.com",            // a label ending in a vowel sign: passes once in ASCII
        "user@例え。jp",            // an ideographic full stop, mapped by IDNA
        "user@ＥＸＡＭＰＬＥ.com",  // full-width letters
        local64 + "@example.com",
        "u@" + label63 + ".de",
        "u@" + domain254,
        idn_labels(20) + "de",  // longer in ASCII than in UTF-8
    };
    for (const std::string& c : cases) EXPECT_TRUE(is_mailbox_address(c)) << c;
}

TEST(MailboxAddressTest, RefusedForms) {
    // White space around an address is refused, not trimmed, so a caller that wants to be lenient
    // has to trim first. Some literals are split because a hex escape would swallow a following b
    // or e as another digit. The entry with a null byte gives its length, 9 + 1 + 7 = 17; without
    // it the string would end at "user@exam", a valid address with a single label.
    const std::string cases[] = {
        "",
        "plain",
        "@example.com",
        "user@",
        " user@example.com",
        "user@example.com ",
        "user@example.com\n",
        "\t\"a\"@example.com",
        "\xC2\xA0user@example.com",      // no-break space
        "user@example.com\xE3\x80\x80",  // ideographic space
        "a..b@example.com",
        ".a@example.com",
        "a.@example.com",
        "a b@example.com",
        "a\"b@example.com",
        "a(b)@example.com",
        "a,b@example.com",
        "a@b@example.com",
        "a\xE2\x98\xBA"
        "b@example.com",  // a symbol, not a letter
        "us\x01"
        "er@example.com",
        "us\xFF"
        "er@example.com",  // not UTF-8
        "\"\"@example.com",
        "\"a\"b\"@example.com",
        "\"a\\\n\"@example.com",
        "\"abc\\\"@example.com",
        "\"j\xC3\xB6rg\"@example.com",  // quoted strings are ASCII
        std::string(65, 'a') + "@example.com",
        "user@-example.com",
        "user@example-.com",
        "user@example..com",
        "user@.example.com",
        "user@example.com.",
        "user@exa mple.com",
        "u@" + std::string(64, 'b') + ".de",
        "u@" + std::string(63, 'b') + "." + std::string(63, 'b') + "." + std::string(63, 'b') +
            "." + std::string(63, 'c'),
        "user@[1.2.3.4",
        "user@[a\\b]",
        "user@[a b]",
        "user@[]",
        "user@[[x]]",
        "user@fe80::1%eth0",
        std::string("user@exam\0ple.com", 17),
        idn_labels(30) + "de",  // over 254 bytes once converted
    };
    for (const std::string& c : cases) EXPECT_FALSE(is_mailbox_address(c)) << c;
}

// The address comes before the name here, but Contact itself is filled in the order id, name,
// email. Phone and notes stay empty.
Contact contact(std::string id, std::string email, std::string name = "Anna") {
    return Contact{std::move(id), std::move(name), std::move(email), "", ""};
}

// Three distinct UUIDs in lower case with hyphens. Ids are compared by their bytes, so the
// spelling matters as much as the value.
const char* const kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* const kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const char* const kId3 = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

TEST(ValidateContactsTest, MembersAndIds) {
    struct Case {
        const char* what;
        std::vector<Contact> list;
        bool ok;
    };
    // Applies one change to a contact that is valid otherwise, so a refusal can come only from
    // that change.
    auto with = [](auto change) {
        Contact c = contact(kId1, "anna@example.com");
        change(c);
        return std::vector<Contact>{c};
    };
    const Case cases[] = {
        {"empty list", {}, true},
        {"name 300", with([](Contact& c) { c.name = std::string(300, 'n'); }), true},
        {"name 301", with([](Contact& c) { c.name = std::string(301, 'n'); }), false},
        {"name of umlauts counted in bytes", with([](Contact& c) {
             // 151 umlauts of two bytes each make 302 bytes, over the limit of 300 although there
             // are only 151 characters.
             c.name.clear();
             for (int i = 0; i < 151; ++i) c.name += "ä";
         }),
         false},
        {"empty name", with([](Contact& c) { c.name.clear(); }), true},
        {"phone 100", with([](Contact& c) { c.phone = std::string(100, '1'); }), true},
        {"phone 101", with([](Contact& c) { c.phone = std::string(101, '1'); }), false},
        {"notes 10000", with([](Contact& c) { c.notes = std::string(10000, 'x'); }), true},
        {"notes 10001", with([](Contact& c) { c.notes = std::string(10001, 'x'); }), false},
        {"email 254", with([](Contact& c) {
             // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 bytes, exactly at the limit for the whole
             // address.
             c.email = std::string(64, 'a') + "@" + std::string(63, 'b') + "." +
                       std::string(63, 'b') + "." + std::string(61, 'c');
         }),
         true},
        {"email 255", with([](Contact& c) {
             // One letter more gives 255 bytes. The local part and the labels still keep their own
             // limits, so it is the total length that refuses this address.
             c.email = std::string(64, 'a') + "@" + std::string(63, 'b') + "." +
                       std::string(63, 'b') + "." + std::string(62, 'c');
         }),
         false},
        {"email without @", with([](Contact& c) { c.email = "anna.example.com"; }), false},
        {"email with a space at the end", with([](Contact& c) { c.email += " "; }), false},
        {"id of 32 digits", with([](Contact& c) { c.id = "0F8FAD5BD9CB469FA16570867728950E"; }),
         true},
        {"id in braces", with([](Contact& c) { c.id = std::string("{") + kId1 + "}"; }), true},
        {"id as urn", with([](Contact& c) { c.id = std::string("urn:uuid:") + kId1; }), true},
        {"id not a uuid", with([](Contact& c) { c.id = "kontakt-1"; }), false},
        {"empty id", with([](Contact& c) { c.id.clear(); }), false},
        {"two ids", {contact(kId1, "a@example.com"), contact(kId2, "b@example.com")}, true},
        {"one id twice", {contact(kId1, "a@example.com"), contact(kId1, "b@example.com")}, false},
        {"ids differing in case only",
         {contact(kId1, "a@example.com"),
          contact("0F8FAD5B-D9CB-469F-A165-70867728950E", "b@example.com")},
         true},
    };
    for (const Case& c : cases) {
        auto checked = validate_contacts(c.list);
        EXPECT_EQ(checked.ok(), c.ok) << c.what;
        // Rows expected to pass have no sentence to compare; the refused ones must all give the
        // same text.
        if (!checked.ok()) {
            EXPECT_EQ(checked.error(), kInvalid) << c.what;
        }
    }
}

TEST(ValidateContactsTest, AtMostTenThousand) {
    std::vector<Contact> list;
    for (int i = 0; i < 10000; ++i) {
        // The fixed part has 24 characters and the padded number 12, so 36 plus the terminating
        // null fill the buffer. For i = 7 the id ends in 000000000007.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        // The address repeats in all entries on purpose of the rule checked here: ids must be
        // unique in a list, addresses need not be.
        list.push_back(contact(id, "a@example.com"));
    }
    EXPECT_TRUE(validate_contacts(list).ok());
    // This contact is valid and its id is new, so the count of 10,001 alone causes the refusal.
    list.push_back(contact(kId1, "a@example.com"));
    auto checked = validate_contacts(list);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "Das Adressbuch unterstützt höchstens 10.000 Kontakte.");
}

// Gives each test its own folder and state. held() shows what the open store has, on_disk() what a
// new start would read; a test that saves should look at both.
class AddressBookTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-book");
        ASSERT_TRUE(dir.ok());
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
    }
    // Unlocked with this book, and the profile file written with it.
    void unlock_with(std::vector<Contact> book) {
        records::Data d;
        d.address_book = std::move(book);
        // The file has to be there before the unlock, which reads it. A second call in the same
        // test replaces the file and then the held book, without locking in between.
        ASSERT_TRUE(envelope::store_encrypt(file(), d, SecretString(kPassword)).ok());
        ASSERT_TRUE(app_store::unlock_app_store(state_, SecretString(kPassword)).ok());
    }
    fs::path file() const { return *dir_ / "credentials.json"; }
    // The temporary lock result lives to the end of the expression, so the book is copied while
    // the lock is held. The store must be unlocked, since the pointer inside is followed directly.
    std::vector<Contact> held() { return (**state_.store->lock())->data.address_book; }
    std::vector<Contact> on_disk() {
        // Decrypts the file anew instead of asking the state, so a change that reached memory but
        // not the file shows up.
        auto d = envelope::decrypt_store(file(), SecretString(kPassword));
        EXPECT_TRUE(d.ok());
        return d.ok() ? d->address_book : std::vector<Contact>{};
    }
    Result<Json> run(std::string_view operation, const Json& payload) {
        return addressbook_operation(state_, operation, payload);
    }
    static Json contact_json(const Contact& c) { return codec::write_value(c); }
    std::vector<std::string> emails(const std::vector<Contact>& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.email);
        return out;
    }

    std::optional<test::TempDir> dir_;
    // Gives the member a value until SetUp knows the folder and replaces it.
    app::AppState state_ = app::create_app_state("/");
};

TEST_F(AddressBookTest, LockedAndUnusableStoreSentences) {
    struct Case {
        const char* operation;
        const char* locked;
        const char* unusable;
    };
    // Listing has its own pair of sentences; the other operations share one, including the unknown
    // "rename". With no open store that name gets the store's sentence, so the store is looked at
    // before the name is judged.
    const Case cases[] = {
        {"list", "Bitte zuerst anmelden oder entsperren.", "Adressbuch ist beschäftigt."},
        {"save", "Bitte anmelden oder den App-Speicher entsperren.", "App-Speicher ist gesperrt."},
        {"delete", "Bitte anmelden oder den App-Speicher entsperren.",
         "App-Speicher ist gesperrt."},
        {"import", "Bitte anmelden oder den App-Speicher entsperren.",
         "App-Speicher ist gesperrt."},
        {"rename", "Bitte anmelden oder den App-Speicher entsperren.",
         "App-Speicher ist gesperrt."},
    };
    app::AppState poisoned = app::create_app_state(dir_->path());
    // Makes the lock unusable for later callers. It is done on a separate state, so state_ stays
    // merely locked and both cases can be compared in one loop.
    poisoned.store->lock()->fail();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        auto locked = run(c.operation, Json{{"id", kId1}});
        ASSERT_FALSE(locked.ok());
        EXPECT_EQ(locked.error(), c.locked);
        auto unusable = addressbook_operation(poisoned, c.operation, Json{{"id", kId1}});
        ASSERT_FALSE(unusable.ok());
        EXPECT_EQ(unusable.error(), c.unusable);
    }
}

TEST_F(AddressBookTest, ListAndUnknownOperations) {
    unlock_with({});
    // Listing does not read its payload: an unknown member passes here and null passes below.
    auto listed = run("list", Json{{"anything", 1}});
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, Json::array());

    // Names are matched exactly, with case. The store has to be unlocked for this sentence,
    // because a locked one answers first.
    for (const char* name : {"List", "export", ""}) {
        auto r = run(name, Json::object());
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), "Unbekannte Adressbuchaktion.");
    }

    unlock_with({contact(kId1, "anna@example.com")});
    listed = run("list", nullptr);
    ASSERT_TRUE(listed.ok());
    // The JSON library writes object members in alphabetical order, so the whole text can be
    // compared, including the empty notes and phone.
    EXPECT_EQ(listed->dump(), R"([{"email":"anna@example.com","id":")" + std::string(kId1) +
                                  R"(","name":"Anna","notes":"","phone":""}])");
}

TEST_F(AddressBookTest, SaveAppendsOrMovesTheEditedContactToTheEnd) {
    unlock_with({contact(kId1, "a@example.com"), contact(kId2, "b@example.com")});
    Contact edited = contact(kId1, "a.neu@example.com", "Anna Neu");
    auto saved = run("save", Json{{"contact", contact_json(edited)}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The book goes from a, b to b, a.neu: the entry with the same id is gone and the edited one
    // stands last, not in its old place.
    EXPECT_EQ(emails(held()), (std::vector<std::string>{"b@example.com", "a.neu@example.com"}));
    EXPECT_EQ(on_disk(), held());
    // The answer is the whole book after the save, so the page can replace its list without asking
    // again.
    EXPECT_EQ(*saved, records::contact_to_value(held()));

    // A new id is appended, even with an address the book already has.
    saved = run("save", Json{{"contact", contact_json(contact(kId3, "b@example.com"))}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(emails(on_disk()),
              (std::vector<std::string>{"b@example.com", "a.neu@example.com", "b@example.com"}));
}

TEST_F(AddressBookTest, SaveTrimsNameAndEmailOnly) {
    unlock_with({});
    // The name has an em space in front and a space and tab behind; the address has a line feed in
    // front and a no-break space behind. Trimming therefore covers Unicode white space and comes
    // before validation, which would refuse this address as it stands.
    Json c = {{"id", kId1},
              {"name", "\xE2\x80\x83 Anna \t"},
              {"email", "\n anna@example.com\xC2\xA0"},
              {"phone", " 0171 "},
              {"notes", " Notiz\n"}};
    ASSERT_TRUE(run("save", Json{{"contact", c}}).ok());
    const Contact stored = held().at(0);
    EXPECT_EQ(stored.name, "Anna");
    EXPECT_EQ(stored.email, "anna@example.com");
    EXPECT_EQ(stored.phone, " 0171 ");
    EXPECT_EQ(stored.notes, " Notiz\n");

    // Phone and notes may be left out and are then stored empty. Leaving one out differs from
    // sending null, which the next test shows to be refused.
    ASSERT_TRUE(
        run("save", Json{{"contact", {{"id", kId2}, {"name", ""}, {"email", "b@x.de"}}}}).ok());
    EXPECT_EQ(held().at(1), (Contact{kId2, "", "b@x.de", "", ""}));
}

TEST_F(AddressBookTest, SaveRefusesWhatIsNotAValidContact) {
    unlock_with({contact(kId1, "anna@example.com")});
    // The raw bytes are compared, not the decrypted book: a save uses a fresh salt and nonce, so
    // even rewriting the same contacts would show.
    const std::string before = *test::read_file(file());
    struct Case {
        Json payload;
        std::string_view sentence;
    };
    // There are two stages. A payload that cannot be read as a contact, with a missing address, a
    // null phone or an unknown member, gives the first sentence; one that can be read but has a
    // bad id or address gives the validator's.
    const Case cases[] = {
        {nullptr, "Ungültiger Kontakt."},
        {Json::array(), "Ungültiger Kontakt."},
        {Json::object(), "Ungültiger Kontakt."},
        {{{"contact", "anna@example.com"}}, "Ungültiger Kontakt."},
        {{{"contact", {{"id", kId2}, {"name", "B"}}}}, "Ungültiger Kontakt."},
        {{{"contact", {{"id", kId2}, {"name", "B"}, {"email", "b@x.de"}, {"phone", nullptr}}}},
         "Ungültiger Kontakt."},
        {{{"contact", {{"id", kId2}, {"name", "B"}, {"email", "b@x.de"}, {"company", "C"}}}},
         "Ungültiger Kontakt."},
        {{{"contact", {{"id", "nicht-uuid"}, {"name", "B"}, {"email", "b@x.de"}}}}, kInvalid},
        {{{"contact", {{"id", kId2}, {"name", "B"}, {"email", "b at x.de"}}}}, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        auto r = run("save", c.payload);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.sentence);
    }
    EXPECT_EQ(*test::read_file(file()), before);
    EXPECT_EQ(held().size(), 1u);
}

TEST_F(AddressBookTest, IdsAreStoredAsGivenAndCompareByBytes) {
    unlock_with({});
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // Four spellings of one UUID. They are kept as four contacts because nothing brings ids into a
    // common form before comparing.
    for (const std::string& id :
         {std::string("{") + kId1 + "}", std::string("urn:uuid:") + kId1, std::string(kId1), upper})
        ASSERT_TRUE(run("save", Json{{"contact", contact_json(contact(id, "a@x.de"))}}).ok()) << id;
    ASSERT_EQ(held().size(), 4u);
    EXPECT_EQ(held()[0].id, std::string("{") + kId1 + "}");
    EXPECT_EQ(held()[3].id, upper);

    // Removes just the upper-case spelling; the lower-case one, equal as a UUID, stays at index 2.
    ASSERT_TRUE(run("delete", Json{{"id", upper}}).ok());
    EXPECT_EQ(held().size(), 3u);
    EXPECT_EQ(held()[2].id, kId1);
}

TEST_F(AddressBookTest, DeleteSavesEvenWhenNothingMatched) {
    unlock_with({contact(kId1, "a@example.com"), contact(kId2, "b@example.com")});
    // A missing id and one that is not a string are errors, in contrast to a well-formed id that
    // matches nothing, which succeeds below.
    for (const Json& payload :
         {Json(nullptr), Json::object(), Json{{"id", 7}}, Json{{"id", nullptr}}}) {
        auto r = run("delete", payload);
        ASSERT_FALSE(r.ok()) << payload.dump();
        EXPECT_EQ(r.error(), "Kontaktkennung fehlt.");
    }

    const std::string before = *test::read_file(file());
    auto r = run("delete", Json{{"id", kId3}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, records::contact_to_value(held()));
    EXPECT_EQ(held().size(), 2u);
    EXPECT_NE(*test::read_file(file()), before);  // written again, with a fresh salt and nonce
    // The former file is kept as the backup byte for byte, which also proves that a save took
    // place although the book did not change.
    EXPECT_EQ(*test::read_file(*dir_ / "credentials.bak"), before);

    // The id is used as given: not trimmed.
    r = run("delete", Json{{"id", std::string(" ") + kId1}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(held().size(), 2u);
    r = run("delete", Json{{"id", kId1}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(emails(on_disk()), std::vector<std::string>{"b@example.com"});
}

TEST_F(AddressBookTest, ImportAddsUnknownAddressesWithNewIds) {
    unlock_with({contact(kId1, "Anna@Example.com")});
    Json file_contacts = Json::array({
        contact_json(contact(kId2, "anna@example.COM")),  // known in other ASCII case
        contact_json(contact(kId3, "bernd@example.com")),
        contact_json(contact("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "BERND@example.com")),
        contact_json(contact("{6ba7b811-9dad-11d1-80b4-00c04fd430c8}", "carla@example.com")),
    });
    auto r = run("import", Json{{"contacts", file_contacts}});
    ASSERT_TRUE(r.ok()) << r.error();
    const auto book = on_disk();
    EXPECT_EQ(emails(book), (std::vector<std::string>{"Anna@Example.com", "bernd@example.com",
                                                      "carla@example.com"}));
    EXPECT_EQ(book[0].id, kId1);
    // Starts at 1 because entry 0 was in the book before and keeps its id.
    for (std::size_t i = 1; i < book.size(); ++i) {
        const std::string& id = book[i].id;
        EXPECT_NE(id, kId3);
        ASSERT_EQ(id.size(), 36u);
        EXPECT_TRUE(platform::text::is_uuid(id));
        // In the 36-character form, position 14 holds the version and position 19 the variant.
        // Together with the check for capitals this asks for a newly made version 4 UUID in lower
        // case, whatever spelling the file used.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        for (char ch : id) EXPECT_FALSE(ch >= 'A' && ch <= 'Z');
    }
    EXPECT_NE(book[1].id, book[2].id);
    EXPECT_EQ(*r, records::contact_to_value(book));
}

TEST_F(AddressBookTest, ImportIsAllOrNothing) {
    unlock_with({contact(kId1, "anna@example.com")});
    const std::string before = *test::read_file(file());
    struct Case {
        const char* what;
        Json payload;
        std::string_view sentence;
    };
    // Ids in the import are validated even though added contacts get new ones. Addresses are not
    // trimmed, unlike in a save. Two rows put a good contact before the bad one, to show that the
    // good one is not added on its own.
    const Case cases[] = {
        {"no member", Json::object(), "Ungültige Kontaktdatei."},
        {"not an object", Json::array(), "Ungültige Kontaktdatei."},
        {"not a list", {{"contacts", {{"id", kId2}}}}, "Ungültige Kontaktdatei."},
        {"an unreadable element",
         {{"contacts", {contact_json(contact(kId2, "b@x.de")), 5}}},
         "Ungültige Kontaktdatei."},
        {"one id twice",
         {{"contacts",
           {contact_json(contact(kId2, "b@x.de")), contact_json(contact(kId2, "c@x.de"))}}},
         kInvalid},
        {"an id that is no uuid",
         {{"contacts", {contact_json(contact("k1", "b@x.de"))}}},
         kInvalid},
        {"an untrimmed address",
         {{"contacts", {contact_json(contact(kId2, " b@x.de"))}}},
         kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = run("import", c.payload);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.sentence);
    }
    // Neither the file nor the held book may change, so a refusal has to come before the first
    // write.
    EXPECT_EQ(*test::read_file(file()), before);
    EXPECT_EQ(held().size(), 1u);
}

TEST_F(AddressBookTest, ImportStopsAtTheLimit) {
    std::vector<Contact> book;
    for (int i = 0; i < 9999; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        book.push_back(contact(id, "p" + std::to_string(i) + "@example.com"));
    }
    unlock_with(book);
    Json two = Json::array({contact_json(contact(kId1, "neu1@example.com")),
                            contact_json(contact(kId2, "neu2@example.com"))});
    auto r = run("import", Json{{"contacts", two}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Das Adressbuch unterstützt höchstens 10.000 Kontakte.");
    // 9,999 + 2 = 10,001 is over the limit. The first of the two would have fitted, but it is not
    // taken alone.
    EXPECT_EQ(held().size(), 9999u);

    // One fits; a known address does not count.
    two[1]["email"] = "P1@example.com";
    r = run("import", Json{{"contacts", two}});
    ASSERT_TRUE(r.ok()) << r.error();
    // One known and one new address: 9,999 + 1 = 10,000, which is still allowed.
    EXPECT_EQ(on_disk().size(), 10000u);
}

TEST_F(AddressBookTest, AFailedSaveLeavesTheHeldProfile) {
    unlock_with({contact(kId1, "anna@example.com")});
    // A folder where the temporary file would go makes the save fail.
    fs::create_directory(*dir_ / "credentials.tmp");
    auto r = run("save", Json{{"contact", contact_json(contact(kId2, "b@example.com"))}});
    ASSERT_FALSE(r.ok());
    // The held book must not run ahead of the file: after the failed write both still have the one
    // old contact.
    EXPECT_EQ(held().size(), 1u);
    EXPECT_EQ(on_disk().size(), 1u);
}

}  // namespace
}  // namespace quill::addressbook
