// The cache file of the saved views and of older per-account caches.
#include <gtest/gtest.h>

#include "mail_store_fixture.hpp"
#include "platform/crypto/cipher.hpp"
#include "store/mail_store.hpp"

namespace quill::mail_store::test {
namespace {

namespace crypto = platform::crypto;

// Checks how a cache goes through write_cache_file to disk and comes back through read_cache_file,
// with views_ as the handle used by the tests. The expected file is one version byte, a 12-byte
// nonce, then the AES-GCM ciphertext with its 16-byte tag, the store name being authenticated
// along with it. Tests either let the writer produce the file or build one by hand with seal_file,
// for contents the writer would not produce. A file that cannot be used is expected to read as an
// empty Cache, not as an error.
class CacheFile : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        views_ = other_handle(std::string(view_state_name));
        // seal_file opens the path with a plain ofstream, which creates no folders, so the folder
        // has to exist before a test seals its first file.
        fs::create_directories(views_.path.parent_path());
    }

    // A file sealed like the writer does, around any plaintext.
    void seal_file(const MailStore& store, std::string_view plaintext, std::uint8_t version = 1) {
        // The key must fit into crypto::Key, since the copy takes its length from the store's key
        // and checks nothing.
        crypto::Key key;
        std::copy(store.key.begin(), store.key.end(), key.data());
        std::vector<std::uint8_t> nonce(12, 3), sealed;
        // A failed ASSERT returns from this helper only, before the file is opened, so the file
        // then keeps its previous content.
        ASSERT_TRUE(crypto::aes_gcm_seal(
            key, nonce, {reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()},
            {reinterpret_cast<const std::uint8_t*>(store.name.data()), store.name.size()}, sealed));
        std::ofstream out(store.path, std::ios::binary | std::ios::trunc);
        out.put(static_cast<char>(version));
        out.write(reinterpret_cast<const char*>(nonce.data()), 12);
        out.write(reinterpret_cast<const char*>(sealed.data()),
                  static_cast<std::streamsize>(sealed.size()));
    }

    static Entry view(std::int64_t saved_at, Json value = Json{{"folder", "INBOX"}}) {
        return Entry{saved_at, "view", "", false, std::move(value)};
    }

    MailStore views_;
};

TEST_F(CacheFile, RoundTripInTheDocumentedLayout) {
    Cache cache;
    cache.entries["phone"] = view(1700000000000, {{"folder", "Archiv"}, {"page", 2}});
    // Covers a negative time and a value that is an array. It is inserted after "phone" but
    // expected before it in the text, because entries are written in key order.
    cache.entries["desk"] = Entry{-5, "list", "INBOX", true, Json::array({1, "zwei"})};
    ASSERT_TRUE(write_cache_file(views_, cache).ok());
    EXPECT_EQ(read_cache_file(views_), cache);

    const std::string file = file_content(views_.path);
    const std::string json =
        R"({"entries":{"desk":{"saved_at":-5,"kind":"list","folder":"INBOX","unread_only":true,)"
        R"("value":[1,"zwei"]},"phone":{"saved_at":1700000000000,"kind":"view","folder":"",)"
        R"("unread_only":false,"value":{"folder":"Archiv","page":2}}}})";
    // Version, nonce, text and tag add up exactly because GCM does not pad: the ciphertext is as
    // long as the JSON.
    ASSERT_EQ(file.size(), 1 + 12 + json.size() + 16);
    EXPECT_EQ(file[0], 1);
    crypto::Key key;
    std::copy(views_.key.begin(), views_.key.end(), key.data());
    crypto::SecretBytes plain;
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    // Opens the file without the reader, so a mistake made alike in writer and reader would still
    // show. The nonce is bytes 1 to 12, ciphertext and tag start at 13, and 10 is the length of
    // "view-state".
    ASSERT_TRUE(crypto::aes_gcm_open(
        key, bytes.subspan(1, 12), bytes.subspan(13),
        std::span(reinterpret_cast<const std::uint8_t*>("view-state"), 10), plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), json);
    EXPECT_FALSE(fs::exists(views_.path.parent_path() / "view-state.bak"));

    // A second save keeps no previous version either.
    cache.entries.erase("desk");
    ASSERT_TRUE(write_cache_file(views_, cache).ok());
    EXPECT_FALSE(fs::exists(views_.path.parent_path() / "view-state.bak"));
    EXPECT_EQ(read_cache_file(views_), cache);
}

TEST_F(CacheFile, ReadsAsEmptyWhenMissingForeignOrDamaged) {
    EXPECT_EQ(read_cache_file(views_), Cache{});

    Cache cache;
    cache.entries["a"] = view(1);
    ASSERT_TRUE(write_cache_file(views_, cache).ok());
    const std::string good = file_content(views_.path);

    // Copied under another store's name, or read with another key.
    MailStore other = other_handle(account_name());
    // Both handles use the default key, so only the authenticated name differs, and that alone
    // must make the tag check fail.
    fs::copy_file(views_.path, other.path);
    EXPECT_EQ(read_cache_file(other), Cache{});
    EXPECT_EQ(read_cache_file(other_handle(std::string(view_state_name), key_bytes(7))), Cache{});
    EXPECT_EQ(read_cache_file(other_handle(std::string(view_state_name), key_bytes(1, 31))),
              Cache{});

    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before it is read back.
    auto rewrite = [&](std::string content) {
        std::ofstream(views_.path, std::ios::binary | std::ios::trunc) << content;
        return read_cache_file(views_);
    };
    EXPECT_EQ(rewrite(good.substr(0, 13)), Cache{}) << "version and nonce only";
    EXPECT_EQ(rewrite(good.substr(0, 12)), Cache{});
    EXPECT_EQ(rewrite(""), Cache{});
    std::string version2 = good;
    version2[0] = 2;
    EXPECT_EQ(rewrite(version2), Cache{});
    std::string flipped = good;
    // Offset 20 lies in the ciphertext, which starts at 13; a single changed bit there must fail
    // authentication.
    flipped[20] ^= 1;
    EXPECT_EQ(rewrite(flipped), Cache{});
    EXPECT_EQ(rewrite(good), cache) << "the untouched file still reads";

    // These texts decrypt correctly, so the rejection has to come from parsing: an entry without
    // its other fields, entries of the wrong type, no entries, a top level that is no object, and
    // broken JSON.
    for (std::string_view plaintext : {R"({"entries":{"a":{"kind":"view"}}})", R"({"entries":[]})",
                                       R"({"other":1})", "[]", "{"}) {
        seal_file(views_, plaintext);
        EXPECT_EQ(read_cache_file(views_), Cache{}) << plaintext;
    }
    seal_file(views_, R"({"entries":{}})", 2);
    EXPECT_EQ(read_cache_file(views_), Cache{});

    // The backup of an earlier save is never consulted.
    fs::remove(views_.path);
    std::ofstream(views_.path.parent_path() / "view-state.bak", std::ios::binary) << good;
    EXPECT_EQ(read_cache_file(views_), Cache{});
}

TEST_F(CacheFile, FileSizeLimitIsExact) {
    const std::string head =
        R"({"entries":{"a":{"saved_at":1,"kind":"x","folder":"","unread_only":false,"value":")";
    const std::string tail = R"("}}})";
    // 13 bytes stand for version and nonce, 16 for the tag. The letter x needs no JSON escape, so
    // one more character makes the file exactly one byte longer.
    const std::size_t fill = max_cache_file - 13 - 16 - head.size() - tail.size();
    seal_file(views_, head + std::string(fill, 'x') + tail);
    ASSERT_EQ(fs::file_size(views_.path), max_cache_file);
    Cache read = read_cache_file(views_);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries["a"].value.get_ref<const std::string&>().size(), fill);

    // One byte over the limit empties the whole result; nothing is cut to fit.
    seal_file(views_, head + std::string(fill + 1, 'x') + tail);
    ASSERT_EQ(fs::file_size(views_.path), max_cache_file + 1);
    EXPECT_EQ(read_cache_file(views_), Cache{});
}

TEST_F(CacheFile, WriterDropsTheOldestBeyond32Entries) {
    Cache cache;
    for (int i = 0; i < 33; ++i)
        cache.entries["device-" + std::to_string(100 + i)] = view(1000 + i);
    // Two equally old ones: the first in key order goes.
    cache.entries["device-100"].saved_at = 5;
    // With 33 entries just one has to go. Both ends of the key range now share the lowest time, 5,
    // so only key order decides between device-100 and device-132.
    cache.entries["device-132"].saved_at = 5;
    ASSERT_TRUE(write_cache_file(views_, cache).ok());
    // The writer trims the caller's cache itself, so memory and file agree after a save.
    EXPECT_EQ(cache.entries.size(), 32u);
    EXPECT_FALSE(cache.entries.contains("device-100"));
    EXPECT_TRUE(cache.entries.contains("device-132"));
    EXPECT_EQ(read_cache_file(views_), cache);
}

TEST_F(CacheFile, WriterDropsEntriesBeyondTheTextLimit) {
    Cache cache;
    cache.entries["small"] = view(2);
    // Either large value fits alone but not both together. "big" goes because its time, 1, is the
    // lowest; "small" at 2 is newer and stays.
    cache.entries["big"] = view(1, std::string(max_cache_json / 2 + 10, 'a'));
    cache.entries["bigger"] = view(3, std::string(max_cache_json / 2 + 10, 'b'));
    ASSERT_TRUE(write_cache_file(views_, cache).ok());
    EXPECT_EQ(cache.entries.size(), 2u);
    EXPECT_FALSE(cache.entries.contains("big"));
    EXPECT_EQ(read_cache_file(views_), cache);

    Cache huge;
    // The value alone fills the limit and its JSON frame exceeds it, so even the only entry is
    // dropped. The save still succeeds and writes an empty cache of 1 + 12 + 14 + 16 = 43 bytes.
    huge.entries["one"] = view(1, std::string(max_cache_json, 'c'));
    ASSERT_TRUE(write_cache_file(views_, huge).ok());
    EXPECT_TRUE(huge.entries.empty());
    EXPECT_EQ(file_content(views_.path).size(),
              1 + 12 + std::string(R"({"entries":{}})").size() + 16);
}

TEST_F(CacheFile, WriterFailuresLeaveTheFileAsItWas) {
    Cache cache;
    cache.entries["a"] = view(1);
    ASSERT_TRUE(write_cache_file(views_, cache).ok());
    const std::string before = file_content(views_.path);

    // The key is refused before the existing file is touched, which the comparison with the
    // earlier bytes shows.
    MailStore short_key = other_handle(std::string(view_state_name), key_bytes(1, 31));
    EXPECT_EQ(write_cache_file(short_key, cache).error(), sentences::bad_cache_key);
    EXPECT_EQ(file_content(views_.path), before);

    // The folder is a file: the atomic writer's sentence comes back unchanged.
    MailStore nowhere = store_handle(views_.path / "x", "view-state", key_bytes());
    auto written = write_cache_file(nowhere, cache);
    EXPECT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "Der App-Speicher konnte nicht angelegt werden.");
}

}  // namespace
}  // namespace quill::mail_store::test
