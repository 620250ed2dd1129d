// The semantic index: the one embedding space of the program, the index of embedded mail pieces
// with its encrypted file search-index.json, and the operations on an index held in memory
// (insert, remove, count, ranked search).
//
// The file is not sealed with the app password but with the profile's own `search_key`, so a
// password change leaves it readable. The file is the only truth: a load answers from the copy
// in memory of the last load or save only while the file is provably the one that copy was read
// from or written as (see load_search_index), else it reads and decrypts the whole file; each
// save writes the whole index. The callers serialise loads and saves by holding
// `AppState::semantic_state` (lock order: semantic_state, then the store); the status, which
// may load without it, finds a save of this process under way and waits for its end.
//
// A change goes: load_search_index, a copy of its index changed by the in-memory operations,
// ensure_search_key, save_search_index(search_index_path(state), std::move(copy), key). Search
// and status only load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/record_codec.hpp"

namespace quill::semantic {

using app::AppState;
using platform::crypto::SecretBytes;
using platform::crypto::SecretString;

// ---- The embedding space --------------------------------------------------------------------

inline constexpr std::string_view embedding_model = "Qwen/Qwen3-Embedding-0.6B";
inline constexpr std::uint64_t embedding_dimensions = 1024;
inline constexpr std::string_view space_version_prefix = "mail-embedding-v1:";

// The space every stored and every query vector belongs to.
struct Space {
    std::string model;
    std::string version;
    std::uint64_t dimensions = 0;

    bool operator==(const Space&) const = default;
};

constexpr auto codec_form(codec::Tag<Space>) {
    using namespace codec;
    return record("Space", skip_unknown, required("model", &Space::model),
                  required("version", &Space::version), required("dimensions", &Space::dimensions));
}

// Model and version not blank (Unicode white space), 1 to 8,192 dimensions.
bool space_is_valid(const Space& space);

// The model, "mail-embedding-v1:" and the SHA-256 of the API key in hexadecimal, 1024: another
// key gives another space. Cannot fail.
Space embedding_space(std::string_view api_key);

// ---- The index ------------------------------------------------------------------------------

inline constexpr std::size_t index_capacity = 50'000;  // entries of all accounts together
inline constexpr std::size_t max_hits = 20;

// The facts of one embedded piece of a mail.
struct Document {
    std::string summary;       // from the mail's analysis; may be empty
    std::uint64_t chunk = 0;   // the piece's number within the mail's text, from 0
    std::string account_id;    // never empty in an index
    std::string message_id;    // the mail's stable id; never empty in an index
    std::string content_hash;  // 64 hexadecimal digits; never empty in an index
    std::string subject;
    std::string folder;
    std::string source_id;  // "<uidvalidity>:<uid>" in that folder

    bool operator==(const Document&) const = default;
};

constexpr auto codec_form(codec::Tag<Document>) {
    using namespace codec;
    using D = Document;
    return record("Document", skip_unknown, required("summary", &D::summary),
                  required("chunk", &D::chunk), required("account_id", &D::account_id),
                  required("message_id", &D::message_id),
                  required("content_hash", &D::content_hash), required("subject", &D::subject),
                  required("folder", &D::folder), required("source_id", &D::source_id));
}

using Vector = std::vector<float>;

// One embedded piece. (The mail-list cache has a record of its own named Entry.)
struct Entry {
    Document document;
    Vector vector;  // unit length once stored by index_insert

    bool operator==(const Entry&) const = default;
};

struct Index {
    Space space;
    std::map<std::string, Entry> entries;  // by entry_key, walked in byte order of the keys

    bool operator==(const Index&) const = default;
};

// The compact JSON array ["account_id","message_id",chunk] with the index's own string escapes:
// '"' and '\' escaped, \b \t \n \f \r, other characters below 32 as \u00XX (lower-case), every
// other byte as it is. All pieces of one mail share the prefix before the chunk number.
std::string entry_key(std::string_view account_id, std::string_view message_id,
                      std::uint64_t chunk);

// An index as a load gives it: shared with the copy in memory and never changed, so that what
// is worked out from it once holds for as long as it lives.
class LoadedIndex {
  public:
    explicit LoadedIndex(Index index) : index_(std::move(index)) {}
    const Index& index() const { return index_; }
    // count_indexed_messages of the account, worked out at the first question.
    std::size_t indexed_messages(std::string_view account_id) const;
    // The account's pieces in key order, gathered at the first search of the account.
    const std::vector<const Entry*>& pieces_of(std::string_view account_id) const;

  private:
    Index index_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::size_t, std::less<>> counts_;
    mutable std::map<std::string, std::vector<const Entry*>, std::less<>> pieces_;
};

// ---- The file -------------------------------------------------------------------------------

// The data folder joined with "search-index.json".
std::filesystem::path search_index_path(const AppState& state);

// The profile's search key; made (two UUID v4, 72 characters), saved with the profile and
// returned when the profile has none. "App-Speicher ist gesperrt.", "Bitte anmelden oder den
// App-Speicher entsperren." or the profile save's sentence.
Result<SecretString> ensure_search_key(const AppState& state);

// Reads and decrypts the index file (or its "bak" sibling when the file cannot be read). With
// neither present: an empty index of embedding_space(api_key), and no key is made. The stored
// space is returned as it is; comparing it is the job of index_insert and search_index.
//
// The copy in memory of the last load or save of this process answers instead while all of this
// holds, and any doubt means a fresh read: the same path and search key; the same file (device
// and inode, a single name), size, modification and change times to the nanosecond; the same
// first and last bytes (an envelope's salt, nonce and tag, new with every save by anyone); and
// the kernel has reported no write, metadata change, move or deletion of that file since. A read
// of the "bak" sibling, or of a file that changed while it was read, is not kept.
Result<std::shared_ptr<const LoadedIndex>> load_search_index(const AppState& state,
                                                             std::string_view api_key);

// Encrypts the whole index with the key (fresh salt and nonce) and saves it atomically, the text
// made, sealed and written piece by piece. On success the copy in memory becomes this index
// (when a load of the new file gives exactly it back); on failure there is no copy of the file.
// "Das App-Passwort braucht mindestens 8 Zeichen." for a key of fewer than 8 characters.
Result<void> save_search_index(const std::filesystem::path& path, Index index,
                               const SecretString& key);

// The plaintext of the file: compact JSON, members in declaration order, entries by key, every
// vector element as the shortest text that reads back as the same float under the reading rule
// (as a double, then rounded). Fails ("Speichern fehlgeschlagen.") only for an element that is
// not finite, which JSON cannot hold.
Result<SecretBytes> write_index_json(const Index& index);

// The plaintext read straight into the records, without a value tree: object or array form of
// each record, unknown members skipped, a repeated member or a missing one refused, a repeated
// entry key replacing the earlier entry, vector elements of any JSON number form rounded to
// float. The failure is the reader's own text; load_search_index shows its sentence instead.
Result<Index> read_index_json(std::string_view text);

// ---- Operations on an index in memory -------------------------------------------------------

// The vector scaled to unit length (norm in double precision, components rounded back to float).
// "Ungültiger Embedding-Vektor." for another length or a component that is not finite,
// "Embedding-Vektor hat keine gültige Länge." for a norm not above 1e-12.
Result<Vector> normalize_vector(Vector vector, std::size_t dimensions);

// Puts the piece under its entry key, replacing an entry of the same key. The index must be of
// the expected space, the document must name account, message and content hash, and a new key
// needs room below index_capacity. The index changes only on success.
Result<void> index_insert(Index& index, const Space& expected, Document document, Vector vector);

// Removes every piece of that message of that account.
void remove_message_entries(Index& index, std::string_view account_id, std::string_view message_id);

// Distinct messages of the account.
std::size_t count_indexed_messages(const Index& index, std::string_view account_id);

struct Hit {
    Document document;
    float score = 0;  // in [-1, 1]
};

// The account's best max_hits messages for the query, one hit (its best piece) per message,
// best first. Scores are single-precision dot products summed from -0 in component order;
// ties in the IEEE total order of the scores go by message id ascending.
Result<std::vector<Hit>> search_index(const Index& index, const Space& expected,
                                      std::string_view account_id, Vector query);
// The same on a loaded index, whose account pieces are gathered once.
Result<std::vector<Hit>> search_index(const LoadedIndex& index, const Space& expected,
                                      std::string_view account_id, Vector query);

// [{"messageId","subject","summary","folder","id","score"}, ...] in the given order; a score
// that is not finite is null.
nlohmann::json collect_search_results(std::vector<Hit> hits);

}  // namespace quill::semantic
