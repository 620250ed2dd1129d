// The store's names and ids, its encrypted values, the database it opens and the one-time import
// of an older cache file.
#include "store/mail_store.hpp"

#include <gtest/gtest.h>

#include "mail_store_fixture.hpp"
#include "platform/crypto/cipher.hpp"
#include "platform/crypto/sha256.hpp"

namespace quill::mail_store::test {
namespace {

namespace crypto = platform::crypto;

// Tests the store from its plain functions up to the database file. Ids, names and sealed values
// come first and need no database; hashes and blobs are recomputed with the crypto functions, so
// the format is checked apart from the store's own reading code. The database tests open a real
// store and then inspect or damage its rows through sql. The import tests write the older cache
// file before opening, because the open imports that file and then removes it. The helper here
// views text as bytes without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---------------------------------------------------------------------------------------------
// Names and ids

TEST(MessageId, AcceptsUnsigned32BitPairsOnly) {
    struct Case {
        std::string_view text;
        std::optional<MessageId> want;
    };
    // Both halves must fit 32 bits: 4294967295 is the largest value and 4294967296 is refused. One
    // leading plus and leading zeros are accepted, so "007:08" equals 7:8, while spaces, a minus
    // sign and hex are not.
    const Case cases[] = {
        {"123:45", MessageId{123, 45}},
        {"+1:+2", MessageId{1, 2}},
        {"0:0", MessageId{0, 0}},  // UID 0 is a valid key of the store
        {"007:08", MessageId{7, 8}},
        {"4294967295:4294967295", MessageId{4294967295u, 4294967295u}},
        {":5", std::nullopt},
        {"5:", std::nullopt},
        {"5:6:7", std::nullopt},
        {"-1:2", std::nullopt},
        {"4294967296:1", std::nullopt},
        {"1:99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"5", std::nullopt},
        {"+:1", std::nullopt},
        {"++1:2", std::nullopt},
        {" 1:2", std::nullopt},
        {"1:2 ", std::nullopt},
        {"0x1:2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(split_message_id(c.text), c.want) << c.text;
}

// The expected hashes below spell out these values, so a change here must be made there too.
records::AccountConfig account() {
    records::AccountConfig a;
    a.name = "Anna";
    a.email = "anna@example.org";
    a.username = "anna";
    a.password = platform::crypto::SecretString("geheim");
    a.imap_host = "imap.example.org";
    a.imap_port = 993;
    a.smtp_host = "smtp.example.org";
    a.smtp_port = 465;
    return a;
}

TEST(MailCacheId, HashesTheFiveFactsOfTheMailbox) {
    auto a = account();
    // The hashed text is a compact JSON array of email, user name, IMAP host, IMAP port and
    // whether OAuth is set. Another order or spacing would give the same mailbox a different id.
    EXPECT_EQ(mail_cache_id(a),
              crypto::sha256_hex(R"(["anna@example.org","anna","imap.example.org",993,false])"));

    // Password, display name and SMTP port are not hashed, so changing them keeps the mailbox's
    // id.
    auto other_password = a;
    other_password.password = platform::crypto::SecretString("anders");
    other_password.name = "Anna B.";
    other_password.smtp_port = 587;
    EXPECT_EQ(mail_cache_id(other_password), mail_cache_id(a));

    // The IMAP port is one of the five facts, so 143 in place of 993 gives another id.
    auto other_port = a;
    other_port.imap_port = 143;
    EXPECT_NE(mail_cache_id(other_port), mail_cache_id(a));

    auto microsoft = a;
    // Empty tokens are enough: the hash takes in whether OAuth is set, not what the tokens hold.
    microsoft.oauth = records::Tokens{};
    EXPECT_EQ(mail_cache_id(microsoft),
              crypto::sha256_hex(R"(["anna@example.org","anna","imap.example.org",993,true])"));

    auto quoted = a;
    // The name holds a real quote, backslash and line break. The raw string below shows them
    // escaped as JSON, where the line break becomes the two characters \n.
    quoted.username = "a\"b\\c\n";
    EXPECT_EQ(
        mail_cache_id(quoted),
        crypto::sha256_hex(R"(["anna@example.org","a\"b\\c\n","imap.example.org",993,false])"));
}

TEST(StoreNames, FolderKeyLabelsAndSelectionKey) {
    EXPECT_EQ(folder_key("INBOX"), crypto::sha256_hex("INBOX"));
    // The label carries the folder's plain name, unlike folder_key; it is bound to the value as
    // associated data and is not part of the blob.
    EXPECT_EQ(value_label("Posteingang/Ä", 7, 42, "attachment:3"),
              "Posteingang/Ä:7:42:attachment:3");

    struct Case {
        Json payload;
        std::string_view key;
    };
    // The folder enters the key as whatever JSON it is, null when missing, with object keys
    // sorted. The query is trimmed and counts as empty unless it is text, and unreadOnly holds
    // just for the boolean true. A payload that is no object acts like one without fields.
    const Case cases[] = {
        {{{"folder", "INBOX"}, {"query", "  invoice \t"}},
         R"(["selection","INBOX",false,"invoice"])"},
        {{{"query", "x"}}, R"(["selection",null,false,"x"])"},
        {{{"folder", 5}, {"unreadOnly", true}}, R"(["selection",5,true,""])"},
        {{{"folder", {{"b", 1}, {"a", "x y"}}}}, R"(["selection",{"a":"x y","b":1},false,""])"},
        {{{"folder", "INBOX"}, {"unreadOnly", "true"}, {"query", 3}},
         R"(["selection","INBOX",false,""])"},
        {Json::array(), R"(["selection",null,false,""])"},
    };
    for (const auto& c : cases) EXPECT_EQ(selection_meta_key(c.payload), c.key) << c.payload;
}

// ---------------------------------------------------------------------------------------------
// Encrypted values

TEST(StoreValues, BlobIsNonceCiphertextTagWithStoreAndLabelBound) {
    // Sealing and opening values touches no files, so the folder need not exist.
    MailStore store = store_handle("/nowhere", account_name(), key_bytes());
    const Json value = {{"subject", "Grüße"}, {"n", 1}};
    auto blob = encrypt_store_value(store, "INBOX:1:2:preview", value);
    ASSERT_TRUE(blob.ok()) << blob.error();
    // Keys come out sorted, so "n" stands before "subject" whatever the order above.
    const std::string text = R"({"n":1,"subject":"Grüße"})";
    // The text is 27 bytes, as ü and ß take two bytes each in UTF-8, so the blob is 12 + 27 + 16 =
    // 55 bytes.
    EXPECT_EQ(blob->size(), crypto::nonce_size + text.size() + crypto::tag_size);

    // Opened independently with the documented associated data.
    crypto::Key key;
    std::copy(store.key.begin(), store.key.end(), key.data());
    crypto::SecretBytes plain;
    // The store's name goes in front of the label, so the tag ties the value to one store as well
    // as to one place in it.
    std::string aad = store.name + ":INBOX:1:2:preview";
    // The first 12 bytes are the nonce; the rest is the ciphertext with its tag at the end.
    ASSERT_TRUE(crypto::aes_gcm_open(key, std::span(*blob).first(12), std::span(*blob).subspan(12),
                                     bytes(aad), plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), text);

    auto back = decrypt_store_value(store, "INBOX:1:2:preview", *blob);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, value);

    // Sealing the same value again must draw another nonce: repeating one under the same key
    // breaks AES-GCM's protection.
    auto again = encrypt_store_value(store, "INBOX:1:2:preview", value);
    EXPECT_NE(std::vector(blob->begin(), blob->begin() + 12),
              std::vector(again->begin(), again->begin() + 12))
        << "a fresh nonce per value";
}

TEST(StoreValues, RefusesBlobsOfAnotherPlaceKeyOrShape) {
    MailStore store = store_handle("/nowhere", account_name(), key_bytes());
    auto blob = encrypt_store_value(store, "INBOX:1:2:preview", Json{{"a", 1}}).value();

    const std::string undecryptable(sentences::not_decrypted);
    // From here each attempt changes one thing: the UID, the part, the store's name, the key, and
    // last a bit of the blob.
    EXPECT_EQ(decrypt_store_value(store, "INBOX:1:3:preview", blob).error(), undecryptable);
    EXPECT_EQ(decrypt_store_value(store, "INBOX:1:2:body", blob).error(), undecryptable);
    EXPECT_EQ(decrypt_store_value(store_handle("/nowhere", account_name("other"), key_bytes()),
                                  "INBOX:1:2:preview", blob)
                  .error(),
              undecryptable);
    EXPECT_EQ(decrypt_store_value(store_handle("/nowhere", store.name, key_bytes(9)),
                                  "INBOX:1:2:preview", blob)
                  .error(),
              undecryptable);
    auto flipped = blob;
    // Byte 15 lies past the 12-byte nonce, in the ciphertext of {"a":1}.
    flipped[15] ^= 1;
    EXPECT_EQ(decrypt_store_value(store, "INBOX:1:2:preview", flipped).error(), undecryptable);

    // 27 bytes cannot hold a nonce of 12 and a tag of 16, so the shape is refused. 28 bytes are a
    // possible blob with empty ciphertext, so that one fails at its tag.
    std::vector<std::uint8_t> short_blob(27, 0), min_blob(28, 0);
    EXPECT_EQ(decrypt_store_value(store, "x", short_blob).error(), sentences::damaged_entry);
    EXPECT_EQ(decrypt_store_value(store, "x", min_blob).error(), undecryptable);

    // A key of 31 bytes has its own error, in reading and in writing, and is not reported as a
    // value that does not decrypt.
    MailStore short_key = store_handle("/nowhere", store.name, key_bytes(1, 31));
    EXPECT_EQ(decrypt_store_value(short_key, "INBOX:1:2:preview", blob).error(),
              sentences::bad_key);
    EXPECT_EQ(encrypt_store_value(short_key, "x", Json(1)).error(), sentences::bad_key);

    // Authentic bytes that are not JSON.
    crypto::Key key;
    std::copy(store.key.begin(), store.key.end(), key.data());
    // A blob built by hand, nonce first and then the sealed bytes, since encrypt_store_value takes
    // a Json value and could not produce broken JSON.
    std::vector<std::uint8_t> nonce(12, 7), sealed;
    std::string aad = store.name + ":x";
    ASSERT_TRUE(crypto::aes_gcm_seal(key, nonce, bytes("{not json"), bytes(aad), sealed));
    nonce.insert(nonce.end(), sealed.begin(), sealed.end());
    // The tag matches here, so the error is about the content and differs from the one for a
    // failed decryption.
    EXPECT_EQ(decrypt_store_value(store, "x", nonce).error(), sentences::damaged_data);
}

TEST(StoreValues, RefusesValuesTooDeepToReadBack) {
    MailStore store = store_handle("/nowhere", account_name(), key_bytes());
    // nested(0) is the bare number, and each step wraps one more array around it.
    auto nested = [](int depth) {
        Json v = 1;
        for (int i = 0; i < depth; ++i) v = Json::array({v});
        return v;
    };
    // 127 levels are written and read back, while 128 are refused on writing, so the caller learns
    // of it before an unreadable value is stored.
    auto ok = encrypt_store_value(store, "x", nested(127));
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(decrypt_store_value(store, "x", *ok).ok());
    EXPECT_EQ(encrypt_store_value(store, "x", nested(128)).error(), sentences::bad_value);
}

// ---------------------------------------------------------------------------------------------
// The database

using StoreDatabase = StoreTest;

TEST_F(StoreDatabase, OpensWithPragmasAndSchema) {
    Connection connection = open();
    // Asks on the store's own connection, because synchronous, foreign_keys and busy_timeout
    // belong to a connection; the one that sql opens would report its own settings.
    auto pragma = [&](const char* text) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(connection.handle(), text, -1, &stmt, nullptr);
        std::string out;
        if (sqlite3_step(stmt) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    };
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    // SQLite reports the level FULL as 2.
    EXPECT_EQ(pragma("PRAGMA synchronous"), "2");
    EXPECT_EQ(pragma("PRAGMA foreign_keys"), "1");
    // Milliseconds that a statement waits for another connection's lock before it fails.
    EXPECT_EQ(pragma("PRAGMA busy_timeout"), "5000");

    EXPECT_EQ(sql("SELECT name FROM pragma_table_info('messages')"),
              (std::vector<std::string>{"folder", "validity", "uid", "preview", "body", "is_read",
                                        "starred", "saved_at"}));
    EXPECT_EQ(sql("SELECT name FROM pragma_table_info('attachments')"),
              (std::vector<std::string>{"folder", "validity", "uid", "part", "value"}));
    EXPECT_EQ(
        sql("SELECT name FROM sqlite_master WHERE type='index' AND name='unread_messages'").size(),
        1u);
    // SQLite lists one row per column of a foreign key, so the key over folder, validity and uid
    // names messages three times.
    EXPECT_EQ(sql("SELECT \"table\" FROM pragma_foreign_key_list('attachments')"),
              (std::vector<std::string>{"messages", "messages", "messages"}));

    // The meta table holds hashed names; "format" was set by the first open.
    EXPECT_EQ(sql("SELECT name FROM meta"), std::vector<std::string>{crypto::sha256_hex("format")});
    // Takes the plain name although the table holds its hash.
    auto format = meta_get(connection, store_, "format");
    ASSERT_TRUE(format.ok() && format->has_value());
    EXPECT_EQ(**format, (Json{{"version", 1}}));
    EXPECT_TRUE(fs::exists(dir_ / "mail-cache" / (store_.name + ".sqlite3")));

    // A user's mail data is private: the store's folders and files are the user's alone, the
    // journal files that SQLite makes beside the database included.
    const auto mode = [](const fs::path& p) {
        // The mask leaves the permission bits and drops others such as set-group-id, which a
        // parent folder can hand down.
        return fs::status(p).permissions() & fs::perms::all;
    };
    EXPECT_EQ(mode(dir_ / "mail-cache"), fs::perms::owner_all);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_ / "mail-cache")) {
        ++files;
        EXPECT_EQ(mode(entry.path()), fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
    }
    // The connection opened at the top is still alive here, which keeps the log and shared-memory
    // files in place.
    EXPECT_GE(files, 3u) << "the database with its WAL and shared-memory files";
}

TEST_F(StoreDatabase, NothingStoredInPlainText) {
    Json m = message(7, 1, "Geheimer Betreff");
    m["body"] = "Vertraulicher Inhalt";
    // The four results put the texts searched for below into previews, a body, an attachment and
    // the folder list, so the search covers several kinds of stored value.
    put_ok("list", {{"folder", "Privat-Ordner"}}, {{"validity", 7}, {"messages", {m}}});
    put_ok("get", {{"folder", "Privat-Ordner"}}, m);
    put_ok("attachment", {{"folder", "Privat-Ordner"}, {"id", "7:1"}, {"index", 0}},
           {{"filename", "Anhangsname.pdf"}});
    put_ok("folders", {}, {{"folders", {{{"name", "Privat-Ordner"}}}}});

    std::string files;
    // Reads the log as well as the database, because pages just written may still stand in the log
    // alone.
    for (const auto& entry : fs::directory_iterator(dir_ / "mail-cache"))
        files += file_content(entry.path());
    for (std::string_view secret :
         {"Geheimer Betreff", "Vertraulicher", "Anhangsname", "Privat-Ordner", "anna@example"})
        EXPECT_EQ(files.find(secret), std::string::npos) << secret;
    EXPECT_EQ(sql("SELECT DISTINCT folder FROM messages"),
              std::vector<std::string>{folder_key("Privat-Ordner")});
}

TEST_F(StoreDatabase, ValueCopiedToAnotherRowOrStoreDoesNotDecrypt) {
    put_ok("list", {{"folder", "INBOX"}}, listing(7, 1, 2));
    // The copied blob is genuine and under the right key, but its label names UID 2, so it must
    // not open as UID 1.
    sql("UPDATE messages SET preview=(SELECT preview FROM messages WHERE uid=2) WHERE uid=1");
    auto answer = query({{"kind", "list"}, {"folder", "INBOX"}});
    // One preview that does not decrypt fails the whole page; the row is not left out silently.
    EXPECT_EQ(answer.error(), sentences::not_decrypted);

    // The same key and row, but another store.
    MailStore other = other_handle(account_name("other"));
    // Key, folder and UIDs are the same as in the first store, so the name alone can make the
    // copied blob fail.
    ASSERT_TRUE(put(other, "list", {{"folder", "INBOX"}}, listing(7, 1, 2)).ok());
    // sql returns text, so the blob travels as hex and goes back in as an X'...' literal.
    const std::string blob = sql("SELECT hex(preview) FROM messages WHERE uid=2").at(0);
    sql("UPDATE messages SET preview=X'" + blob + "' WHERE uid=2", &other);
    EXPECT_EQ(query({{"kind", "list"}, {"folder", "INBOX"}}, &other).error(),
              sentences::not_decrypted);
}

TEST_F(StoreDatabase, DamagedBlobFailsTheReadAndIsRepairedByTheNextListing) {
    put_ok("list", {{"folder", "INBOX"}}, listing(7, 1, 3));
    // One byte below the 28 of nonce and tag, so this fails on its length; the 40 zero bytes
    // further down are long enough and fail at decryption.
    sql("UPDATE messages SET preview=substr(preview,1,27) WHERE uid=2");
    EXPECT_EQ(query({{"kind", "list"}, {"folder", "INBOX"}}).error(), sentences::damaged_entry);
    sql("UPDATE messages SET preview=zeroblob(40) WHERE uid=2");
    EXPECT_EQ(query({{"kind", "list"}, {"folder", "INBOX"}}).error(), sentences::not_decrypted);
    {
        // The preview look-up has to fail on the damaged row too.
        Connection connection = open();
        const std::uint32_t uids[] = {3, 2, 1};
        EXPECT_FALSE(lookup_previews(connection, store_, "INBOX", 7, uids).ok());
    }

    // A preview that does not decrypt counts as changed and is written anew.
    put_ok("list", {{"folder", "INBOX"}}, listing(7, 1, 3));
    auto answer = query_ok({{"kind", "list"}, {"folder", "INBOX"}});
    EXPECT_EQ(answer["value"]["messages"].size(), 3u);
}

TEST_F(StoreDatabase, ViewStateHandleIsNeverOpenedAsDatabase) {
    // This handle has a fixed name in place of an account's 64 hex digits, and its path holds view
    // states.
    MailStore view = other_handle(std::string(view_state_name));
    Cache views;
    views.entries["device-1"] = Entry{5, "view", "", false, Json{{"folder", "INBOX"}}};
    ASSERT_TRUE(write_cache_file(view, views).ok());

    auto opened = open_mail_store(view);
    EXPECT_FALSE(opened.ok());
    // Opening an account store imports the file at its path and removes it. Were that done here,
    // the view states would be lost, so the file must still be there with the same entries and
    // without a database beside it.
    EXPECT_TRUE(fs::exists(view.path));
    EXPECT_FALSE(fs::exists(database_path(view)));
    EXPECT_EQ(read_cache_file(view), views);
}

TEST_F(StoreDatabase, MissingFolderCannotBeCreated) {
    fs::create_directories(dir_);
    // A plain file under the folder's name makes creating the folder fail. The temporary stream
    // closes at the end of the statement, so the file is in place before the open.
    std::ofstream(dir_ / "mail-cache") << "a file where the folder belongs";
    EXPECT_EQ(open_mail_store(store_).error(), sentences::not_created);
}

// ---------------------------------------------------------------------------------------------
// The import of an older cache file

using StoreImport = StoreTest;

TEST_F(StoreImport, AppliesEntriesOldestFirstThenDeletesTheFile) {
    Json full = message(7, 2, "Mit Text");
    full["bodyHtml"] = "<p>Hallo</p>";
    Cache old;
    // Keys sort opposite to the times, so that only the time can give the order.
    old.entries["a"] = Entry{300, "list", "INBOX", false, listing(7, 1, 2, "neu")};
    old.entries["b"] = Entry{100, "list", "INBOX", false, listing(7, 1, 3, "alt")};
    old.entries["c"] = Entry{200, "get", "INBOX", false, full};
    // A kind that the store does not know is passed over and does not fail the import.
    old.entries["d"] = Entry{250, "unknown-kind", "INBOX", false, Json{{"x", 1}}};
    ASSERT_TRUE(write_cache_file(store_, old).ok());

    {
        Connection connection = open();
        auto format = meta_get(connection, store_, "format");
        ASSERT_TRUE(format.ok() && format->has_value());
    }
    EXPECT_FALSE(fs::exists(store_.path));

    auto list = query_ok({{"kind", "list"}, {"folder", "INBOX"}});
    ASSERT_EQ(list["value"]["messages"].size(), 3u);
    EXPECT_EQ(list["value"]["messages"][0]["subject"], "alt");  // UID 3 only in the older listing
    EXPECT_EQ(list["value"]["messages"][1]["subject"], "neu");
    EXPECT_EQ(list["value"]["messages"][2]["subject"], "neu");
    // The newer listing changed the subject of UID 2 but left the body fetched before it.
    auto get = query_ok({{"kind", "get"}, {"folder", "INBOX"}, {"id", "7:2"}});
    EXPECT_EQ(get["value"]["bodyHtml"], "<p>Hallo</p>");

    // A cache file that shows up again is not imported a second time, only removed.
    Cache again;
    again.entries["z"] = Entry{400, "list", "Archiv", false, listing(7, 9, 9)};
    ASSERT_TRUE(write_cache_file(store_, again).ok());
    // Opened for its effect alone; the returned connection is dropped at once.
    open();
    EXPECT_FALSE(fs::exists(store_.path));
    // The format entry from the first open is already there, so the listing of Archiv was not
    // taken in.
    EXPECT_EQ(query_ok({{"kind", "list"}, {"folder", "Archiv"}}), Json());
}

TEST_F(StoreImport, FailedImportRollsBackAndIsTriedAgain) {
    Cache old;
    // Older than the entry that fails, so it is applied first and has to be undone.
    old.entries["a"] = Entry{1, "list", "INBOX", false, listing(7, 1, 2)};
    old.entries["b"] = Entry{2, "attachment", "INBOX", false, Json{{"filename", "x"}}};  // no id
    ASSERT_TRUE(write_cache_file(store_, old).ok());

    EXPECT_EQ(open_mail_store(store_).error(), sentences::bad_message_id);
    // The file stays after a failure, as it still holds what was not imported.
    EXPECT_TRUE(fs::exists(store_.path));
    EXPECT_EQ(count(), 0);
    // Without a format entry the next open takes the import up again.
    EXPECT_TRUE(sql("SELECT name FROM meta").empty());

    // Once the entry that failed is gone, the next open imports what is left.
    old.entries.erase("b");
    ASSERT_TRUE(write_cache_file(store_, old).ok());
    open();
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(fs::exists(store_.path));
}

TEST_F(StoreImport, UnremovableOldFileFailsEveryOpenWithoutImportingTwice) {
    // A non-empty folder in place of the old file: it reads as an empty cache and cannot be
    // removed.
    fs::create_directories(store_.path / "inside");
    EXPECT_EQ(open_mail_store(store_).error(), sentences::old_cache_kept);
    // The format entry is kept although the open failed, so the import was committed before the
    // removal was tried, and later opens have just the removal left to do.
    EXPECT_EQ(sql("SELECT name FROM meta"), std::vector<std::string>{crypto::sha256_hex("format")});
    EXPECT_EQ(open_mail_store(store_).error(), sentences::old_cache_kept);
    fs::remove_all(store_.path);
    // With the obstacle gone the same store opens, so the earlier failures left no lasting mark on
    // it.
    EXPECT_TRUE(open_mail_store(store_).ok());
}

}  // namespace
}  // namespace quill::mail_store::test
