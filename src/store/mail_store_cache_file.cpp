// The cache file: version byte 1, a 12-byte nonce, and the AES-256-GCM ciphertext with its tag of
// the compact JSON {"entries":{...}}, the store name as associated data.
#include <system_error>

#include "platform/crypto/cipher.hpp"
#include "platform/crypto/random.hpp"
#include "profile/files.hpp"
#include "profile/record_codec.hpp"
#include "store/mail_store.hpp"

namespace quill::mail_store {

namespace crypto = platform::crypto;
namespace fs = std::filesystem;

constexpr auto codec_form(codec::Tag<Entry>) {
    using namespace codec;
    return record("Entry", skip_unknown, required("saved_at", &Entry::saved_at),
                  required("kind", &Entry::kind), required("folder", &Entry::folder),
                  required("unread_only", &Entry::unread_only), required("value", &Entry::value));
}

constexpr auto codec_form(codec::Tag<Cache>) {
    using namespace codec;
    return record("Cache", skip_unknown, required("entries", &Cache::entries));
}

namespace {

constexpr std::uint8_t file_version = 1;
// With the 12-byte nonce the header is 1 + 12 = 13 bytes: the version at offset 0, the nonce at 1
// to 12, the ciphertext from 13 on.
constexpr std::size_t header_size = 1 + crypto::nonce_size;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool load_key(const MailStore& store, crypto::Key& key) {
    if (store.key.size() != key_size) return false;
    std::copy(store.key.begin(), store.key.end(), key.data());
    return true;
}

SecretBytes serialise(const Cache& cache) {
    SecretBytes text;
    codec::write_json(cache, text);
    return text;
}

// The oldest entry; among equally old ones the first in key order.
void drop_oldest(Cache& cache) {
    // Needs at least one entry: on an empty cache oldest would be end(), which must not be erased.
    // write_cache_file tests for that before each call.
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
        if (it->second.saved_at < oldest->second.saved_at) oldest = it;
    cache.entries.erase(oldest);
}

}  // namespace

// Every failure ends in an empty cache, so a caller cannot tell a missing file from one that is
// too large, has another version byte or does not decrypt.
Cache read_cache_file(const MailStore& store) {
    std::error_code ec;
    const auto size = fs::file_size(store.path, ec);
    if (ec || size > max_cache_file) return {};
    auto read = files::system_files().read(store.path);
    if (read.state != files::FileRead::State::read) return {};
    const std::string& bytes = read.bytes;
    if (bytes.size() < header_size || static_cast<std::uint8_t>(bytes[0]) != file_version)
        return {};

    crypto::Key key;
    if (!load_key(store, key)) return {};
    auto all = bytes_of(bytes);
    SecretBytes plain;
    // The store name is authenticated along with the ciphertext: a file copied to another store's
    // path fails here even when the key is the same.
    if (!crypto::aes_gcm_open(key, all.subspan(1, crypto::nonce_size), all.subspan(header_size),
                              bytes_of(store.name), plain))
        return {};
    auto cache = codec::read_json<Cache>(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    if (!cache) return {};
    return std::move(cache).value();
}

Result<void> write_cache_file(const MailStore& store, Cache& cache) {
    SecretBytes text = serialise(cache);
    // The length is known only after serialising, so one entry goes per pass and the text is made
    // again. With two entries over max_cache_entries at least two passes run. The caller's cache
    // loses the dropped entries too, as it is passed by reference.
    while (!cache.entries.empty() &&
           (cache.entries.size() > max_cache_entries || text.size() > max_cache_json)) {
        drop_oldest(cache);
        text = serialise(cache);
    }

    std::vector<std::uint8_t> file(header_size);
    file[0] = file_version;
    // GCM must not see the same nonce twice under one key, so each write draws a new one and keeps
    // it in the header for read_cache_file.
    if (!crypto::fill_random(std::span(file).subspan(1)).ok())
        return fail(std::string(sentences::cache_not_encrypted));
    crypto::Key key;
    if (!load_key(store, key)) return fail(std::string(sentences::bad_cache_key));
    std::vector<std::uint8_t> sealed;
    if (!crypto::aes_gcm_seal(key, std::span(file).subspan(1, crypto::nonce_size), text,
                              bytes_of(store.name), sealed))
        return fail(std::string(sentences::cache_not_encrypted));
    file.insert(file.end(), sealed.begin(), sealed.end());

    QUILL_TRY(files::write_file_atomic(store.path, std::span<const std::uint8_t>(file)));
    std::error_code ec;
    // Reached only once the new file is in place; a failed write returns above and leaves the
    // backup. A backup that cannot be removed does not fail the write.
    fs::remove(files::sibling(store.path, "bak"), ec);
    return {};
}

}  // namespace quill::mail_store
