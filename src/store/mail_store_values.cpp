// Names, ids and the encrypted values of the mail store.
#include <chrono>
#include <limits>

#include "platform/crypto/cipher.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/white_space.hpp"
#include "profile/json_member.hpp"
#include "profile/record_codec.hpp"
#include "store/mail_store.hpp"
#include "store/mail_store_internal.hpp"

namespace quill::mail_store {

namespace crypto = platform::crypto;

// ---------------------------------------------------------------------------------------------
// JSON readers

const std::string* text_member(const Json& value, std::string_view key) {
    // The result points into the given value and must not be used after that value changes or goes
    // away.
    const Json* found = find_member(value, key);
    return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> non_negative_integer(const Json* value) {
    if (!value) return std::nullopt;
    // Unsigned comes first because numbers above the signed 64-bit range exist only in that form.
    // The signed branch catches integers stored from signed variables; a fraction type such as 3.0
    // gives nullopt.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::string folder_of(const Json& payload) {
    const std::string* folder = text_member(payload, "folder");
    return folder ? *folder : std::string();
}

std::string trimmed_query(const Json& payload) {
    const std::string* query = text_member(payload, "query");
    return query ? std::string(platform::text::trim_white_space(*query)) : std::string();
}

bool is_true(const Json& value, std::string_view key) {
    const Json* found = find_member(value, key);
    return found && found->is_boolean() && found->get<bool>();
}

// ---------------------------------------------------------------------------------------------
// Names and ids

MailStore store_handle(const std::filesystem::path& data_dir, std::string name, SecretBytes key) {
    MailStore store;
    store.path = data_dir / "mail-cache" / (name + ".cache");
    store.key = std::move(key);
    // The name is moved last, since the path above is built from it.
    store.name = std::move(name);
    return store;
}

std::filesystem::path database_path(const MailStore& store) {
    // Works on a copy, so store.path keeps its ".cache" ending: "abc.cache" gives "abc.sqlite3".
    return std::filesystem::path(store.path).replace_extension("sqlite3");
}

std::string mail_cache_id(const records::AccountConfig& account) {
    // The hash covers these five values in this order, so a change to one of them, or to the
    // order, leads to another id. Of the OAuth settings only their presence counts.
    Json facts = Json::array({account.email, account.username, account.imap_host, account.imap_port,
                              account.oauth.has_value()});
    return crypto::sha256_hex(codec::dump(facts));
}

std::string folder_key(std::string_view folder) {
    // The rows are stored under this hash, so the folder column does not show the plain name.
    return crypto::sha256_hex(folder);
}

std::string value_label(std::string_view folder, std::uint32_t validity, std::uint32_t uid,
                        std::string_view part) {
    // Folder "INBOX", validity 7, uid 42 and part "preview" give "INBOX:7:42:preview". The label
    // is authenticated with the value, so changing its form makes stored values unreadable.
    std::string label(folder);
    label += ':';
    label += std::to_string(validity);
    label += ':';
    label += std::to_string(uid);
    label += ':';
    label += part;
    return label;
}

std::string selection_meta_key(const Json& payload) {
    // A missing folder enters the key as null and so differs from an empty name. Dumping an array
    // keeps the parts apart whatever characters the query contains, and trimming lets " foo " and
    // "foo" share one selection.
    const Json* folder = find_member(payload, "folder");
    Json key = Json::array({"selection", folder ? *folder : Json(), is_true(payload, "unreadOnly"),
                            trimmed_query(payload)});
    return codec::dump(key);
}

namespace {

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // One leading plus sign is accepted; a plus sign alone is then empty and refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the value never exceeds 32 bits before the next
        // multiplication and the 64-bit sum cannot overflow. 4294967295 passes, 4294967296 fails
        // at its last digit.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<MessageId> split_message_id(std::string_view text) {
    // Splits at the first colon: "7:42" gives validity 7 and uid 42. In "7:42:1" the rest still
    // holds a colon, which parse_u32 refuses.
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto validity = parse_u32(text.substr(0, colon));
    auto uid = parse_u32(text.substr(colon + 1));
    if (!validity || !uid) return std::nullopt;
    return MessageId{*validity, *uid};
}

std::int64_t unix_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // Milliseconds since 1970; a clock set before that gives 0 instead of a negative time.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// ---------------------------------------------------------------------------------------------
// Encrypted values

namespace {

// The size of a blob whose encrypted text is empty; a shorter one cannot hold both nonce and tag.
constexpr std::size_t min_blob = crypto::nonce_size + crypto::tag_size;

// The reader refuses deeper nesting, so a deeper value would be stored but never read back.
bool readable_depth(const Json& root) {
    constexpr int limit = codec::detail::TextReader::max_depth;
    // An explicit stack replaces recursion, so a deeply nested value cannot exhaust the call
    // stack.
    std::vector<std::pair<const Json*, int>> pending{{&root, 0}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        // Each array or object counts as a level, even an empty one: a bare number has depth 0, []
        // has 1 and [[1]] has 2.
        if (depth + 1 > limit) return false;
        for (const Json& child : *value) pending.push_back({&child, depth + 1});
    }
    return true;
}

// The store's name and the label are authenticated but not kept in the blob. The reader must
// rebuild the same text, so a value moved to another store name, message or part does not open.
std::string associated_data(const MailStore& store, std::string_view label) {
    std::string aad = store.name;
    aad += ':';
    aad += label;
    return aad;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

const crypto::Key& ValueSealer::key_of(const MailStore& store, crypto::Key& key) {
    // A key of the wrong length is not copied, as it would not fit the fixed-size buffer; encrypt
    // then refuses to work.
    if (store.key.size() == key_size) std::copy(store.key.begin(), store.key.end(), key.data());
    return key;
}

// key_of fills key_ while sealer_ is being initialised, so key_ must stay declared before sealer_.
// The store is held by reference and has to outlive this object.
ValueSealer::ValueSealer(const MailStore& store)
    : store_(store), sealer_(key_of(store, key_)) {}

Result<std::vector<std::uint8_t>> ValueSealer::encrypt(std::string_view label, const Json& value) {
    if (!readable_depth(value)) return fail(std::string(sentences::bad_value));
    SecretBytes plain;
    plain.reserve(1024);  // a preview fits; growing a wiped buffer step by step costs more
    codec::write_json(value, plain);

    // The blob starts as the nonce alone, drawn afresh for each value, because AES-GCM loses its
    // protection when a nonce repeats under one key.
    std::vector<std::uint8_t> blob(crypto::nonce_size);
    if (!crypto::fill_random(blob).ok()) return fail(std::string(sentences::not_encrypted));
    // The constructor cannot report an error, so a wrong key length surfaces here, before anything
    // is sealed.
    if (store_.key.size() != key_size) return fail(std::string(sentences::bad_key));

    std::vector<std::uint8_t> sealed;
    sealed.reserve(plain.size() + crypto::tag_size);
    std::string aad = associated_data(store_, label);
    if (!sealer_.seal(std::span(blob).first(crypto::nonce_size), plain, bytes_of(aad), sealed))
        return fail(std::string(sentences::not_encrypted));
    // The nonce stays in front and the sealed bytes follow; decrypt_store_value cuts the blob at
    // the same place.
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
}

Result<std::vector<std::uint8_t>> encrypt_store_value(const MailStore& store,
                                                      std::string_view label, const Json& value) {
    // Sets the key up again on each call, so a loop over many values should keep one ValueSealer.
    ValueSealer sealer(store);
    return sealer.encrypt(label, value);
}

Result<Json> decrypt_store_value(const MailStore& store, std::string_view label,
                                 std::span<const std::uint8_t> blob) {
    // Must precede the slicing below, since taking the first nonce_size bytes of a shorter span is
    // undefined.
    if (blob.size() < min_blob) return fail(std::string(sentences::damaged_entry));
    if (store.key.size() != key_size) return fail(std::string(sentences::bad_key));

    crypto::Key key;
    std::copy(store.key.begin(), store.key.end(), key.data());
    std::string aad = associated_data(store, label);
    SecretBytes plain;
    // Fails alike for a wrong key, altered bytes or a label other than the one used for sealing.
    if (!crypto::aes_gcm_open(key, blob.first(crypto::nonce_size), blob.subspan(crypto::nonce_size),
                              bytes_of(aad), plain))
        return fail(std::string(sentences::not_decrypted));
    auto value = codec::read_json<Json>(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    // Reached when the bytes were authentic but are not JSON the reader accepts, which is reported
    // apart from a failed decryption.
    if (!value) return fail(std::string(sentences::damaged_data));
    return std::move(value).value();
}

}  // namespace quill::mail_store
