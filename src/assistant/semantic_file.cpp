// The embedding space, the search key and search-index.json: its plaintext codec and the
// encryption through the shared envelope.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "assistant/semantic.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/os/file_watch.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/text/uuid.hpp"
#include "platform/text/white_space.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "profile/files.hpp"

namespace quill::semantic {

namespace {

using codec::detail::Codec;
using codec::detail::Number;
using codec::detail::TextReader;
using codec::detail::TextWriter;

constexpr std::string_view index_file_name = "search-index.json";
constexpr std::uint64_t max_dimensions = 8'192;

// Half a unit in the last place above FLT_MAX: from here on a double rounds to infinity.
const double float_overflow_limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);

SecretString new_search_key() {
    std::string first = platform::text::new_uuid_v4();
    std::string second = platform::text::new_uuid_v4();
    SecretString key(first);
    key.append(second);
    platform::crypto::wipe_string(first);
    platform::crypto::wipe_string(second);
    return key;
}

std::string_view as_text(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- Reading --------------------------------------------------------------------------------

// Any JSON number, taken as a double and rounded to the nearest float; one that would round to
// infinity is refused, since a stored vector is finite.
bool read_element(TextReader& in, float& out) {
    in.ws();
    int c = in.peek();
    if (c != '-' && (c < '0' || c > '9')) return in.invalid_type("f32");
    const std::size_t at = in.position();
    Number n;
    if (!in.number(n)) return false;
    // A negative integer of value 0 was written "-0": as a double it keeps its sign, which
    // decides between a score of +0 and -0.
    const double d = n.kind == Number::floating ? n.f
                     : n.kind == Number::signed_integer
                         ? (n.i == 0 ? -0.0 : static_cast<double>(n.i))
                         : static_cast<double>(n.u);
    const double magnitude = std::fabs(d);
    if (!(magnitude < float_overflow_limit)) return in.fail_at(at, "number out of range for f32");
    constexpr float largest = std::numeric_limits<float>::max();
    // Between FLT_MAX and the limit the nearest float is FLT_MAX; the cast is not defined there.
    if (magnitude > largest)
        out = d > 0 ? largest : -largest;
    else
        out = static_cast<float>(d);
    return true;
}

// One number in exactly the JSON grammar at p, as read_element reads it; false, with nothing
// taken, for anything else (which read_element then reads or refuses with its own text).
bool plain_element(const char*& p, const char* end, Vector& out) {
    auto digit = [&](const char* q) { return q < end && *q >= '0' && *q <= '9'; };
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (!digit(q)) return false;
    if (*q == '0') {
        if (digit(++q)) return false;
    } else {
        while (digit(q)) ++q;
    }
    if (q < end && *q == '.') {
        if (!digit(++q)) return false;
        while (digit(q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (!digit(q)) return false;
        while (digit(q)) ++q;
    }
    // Correctly rounded, as the integer and decimal forms of read_element are.
    double d = 0;
    const auto result = std::from_chars(p, q, d);
    if (result.ec != std::errc() || result.ptr != q) return false;
    const double magnitude = std::fabs(d);
    if (!(magnitude < float_overflow_limit)) return false;
    constexpr float largest = std::numeric_limits<float>::max();
    out.push_back(magnitude > largest ? (d > 0 ? largest : -largest) : static_cast<float>(d));
    p = q;
    return true;
}

// As many elements as are written as the writer writes them ("1,-0.5,2e-07]"), straight from
// the text. Stops before an element it does not take, after one that a separator of another form
// follows, or after the closing bracket.
enum class Stop { at_element, after_element, closed };

Stop plain_elements(TextReader& in, Vector& out) {
    const std::string_view text = in.remaining();
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* p = start;
    for (;;) {
        if (!plain_element(p, end, out)) {
            in.skip(static_cast<std::size_t>(p - start));
            return Stop::at_element;
        }
        if (p + 1 < end && *p == ',' && (p[1] == '-' || (p[1] >= '0' && p[1] <= '9'))) {
            ++p;
            continue;
        }
        if (p < end && *p == ']') {
            in.skip(static_cast<std::size_t>(p + 1 - start));
            return Stop::closed;
        }
        in.skip(static_cast<std::size_t>(p - start));
        return Stop::after_element;
    }
}

bool read_vector(TextReader& in, Vector& out, std::size_t expected) {
    in.ws();
    if (in.peek() != '[') return in.invalid_type("a sequence");
    in.bump();
    if (!in.enter()) return false;
    out.clear();
    out.reserve(expected);
    bool more = false;
    if (!in.array_first(more)) return false;
    while (more) {
        const Stop stop = plain_elements(in, out);
        if (stop == Stop::closed) break;
        if (stop == Stop::at_element) {
            float element = 0;
            if (!read_element(in, element)) return false;
            out.push_back(element);
        }
        if (!in.array_next(more)) return false;
    }
    in.leave();
    return true;
}

// A record of two required members, from an object (any order, unknown members skipped, a
// repeated member refused before its colon) or from an array of exactly the two values.
// `member(i)` reads member i at the reader's position.
template <class ReadMember>
bool read_pair(TextReader& in, std::string_view name, std::string_view first,
               std::string_view second, ReadMember&& member) {
    in.ws();
    int c = in.peek();
    if (c == '{') {
        in.bump();
        if (!in.enter()) return false;
        bool seen[2] = {false, false};
        bool more = false;
        if (!in.object_first(more)) return false;
        std::string key;
        while (more) {
            const std::size_t at = in.position();
            if (!in.string(key)) return false;
            const int i = key == first ? 0 : key == second ? 1 : -1;
            if (i < 0) {
                if (!in.colon() || !in.skip_value()) return false;
            } else {
                if (seen[i]) return in.fail_at(at, "duplicate field `" + key + "`");
                if (!in.colon() || !member(i)) return false;
                seen[i] = true;
            }
            if (!in.object_next(more)) return false;
        }
        in.leave();
        if (!seen[0]) return in.fail("missing field `" + std::string(first) + "`");
        if (!seen[1]) return in.fail("missing field `" + std::string(second) + "`");
        return true;
    }
    if (c == '[') {
        in.bump();
        if (!in.enter()) return false;
        const std::string short_array = "expected struct " + std::string(name) + " with 2 elements";
        for (int i = 0; i < 2; ++i) {
            in.ws();
            if (in.peek() == ']')
                return in.fail("invalid length " + std::to_string(i) + ", " + short_array);
            if (i > 0 && !in.array_comma()) return false;
            if (!member(i)) return false;
        }
        if (!in.array_close()) return false;
        in.leave();
        return true;
    }
    return in.invalid_type("struct " + std::string(name));
}

bool read_entry(TextReader& in, Entry& out, std::size_t dimensions) {
    return read_pair(in, "Entry", "document", "vector", [&](int i) {
        return i == 0 ? Codec<Document>::read_text(in, out.document)
                      : read_vector(in, out.vector, dimensions);
    });
}

bool read_entries(TextReader& in, std::map<std::string, Entry>& out, std::size_t dimensions) {
    in.ws();
    if (in.peek() != '{') return in.invalid_type("a map");
    in.bump();
    if (!in.enter()) return false;
    out.clear();
    bool more = false;
    if (!in.object_first(more)) return false;
    while (more) {
        std::string key;
        if (!in.string(key) || !in.colon()) return false;
        Entry entry;
        if (!read_entry(in, entry, dimensions)) return false;
        // The writer sorts the keys, so the hint is right for every entry of an intact file. A
        // repeated key: the later entry wins.
        out.insert_or_assign(out.end(), std::move(key), std::move(entry));
        if (!in.object_next(more)) return false;
    }
    in.leave();
    return true;
}

// ---- Writing --------------------------------------------------------------------------------

// The one finite float whose shortest text ("7.038531e-26", as std::to_chars writes it) does not
// read back under the reading rule: as a double it lies so close to the midpoint to its
// neighbour that rounding to float goes the other way. Found by trying every float; eight digits
// read back.
constexpr std::uint32_t double_rounding_trap = 0x15ae43fd;

// Writes the element at p (room for 16 characters) and answers the end.
char* write_element(char* p, float x) {
    if ((std::bit_cast<std::uint32_t>(x) & 0x7fff'ffffu) == double_rounding_trap)
        return std::to_chars(p, p + 16, x, std::chars_format::scientific, 7).ptr;
    return std::to_chars(p, p + 16, x).ptr;
}

bool all_finite(const Index& index) {
    for (const auto& [key, entry] : index.entries) {
        std::uint32_t infinite = 0;
        for (float x : entry.vector)
            infinite |= (std::bit_cast<std::uint32_t>(x) & 0x7f80'0000u) == 0x7f80'0000u;
        if (infinite) return false;
    }
    return true;
}

// The text of `entries`' members from `first` to `last`, each but the index's first after a
// comma, appended to `out`.
template <class Out, class It>
void write_entries(It first, It last, bool leading_comma, Out& out) {
    TextWriter<Out> w(out);
    for (It it = first; it != last; ++it) {
        const auto& [key, entry] = **it;
        if (leading_comma || it != first) w.raw(',');
        w.string(key);
        w.raw(std::string_view(":{\"document\":"));
        codec::write_json(entry.document, out);
        w.raw(std::string_view(",\"vector\":["));
        const std::size_t at = out.size();
        out.resize(at + entry.vector.size() * 17);
        char* p = reinterpret_cast<char*>(out.data()) + at;
        for (std::size_t i = 0; i < entry.vector.size(); ++i) {
            if (i > 0) *p++ = ',';
            p = write_element(p, entry.vector[i]);
        }
        out.resize(static_cast<std::size_t>(p - reinterpret_cast<char*>(out.data())));
        w.raw(std::string_view("]}"));
    }
}

using Item = const std::pair<const std::string, Entry>*;

// The plaintext in pieces of about a megabyte, in order, to `take`; at the cap most of the time
// goes into the shortest texts of 51 million floats, so a few threads write pieces ahead while
// the caller's `take` seals and writes the earlier ones. False when `take` refuses a piece.
bool write_plaintext_pieces(const Index& index,
                            const std::function<bool(const SecretBytes&)>& take) {
    SecretBytes head;
    {
        TextWriter<SecretBytes> w(head);
        w.raw(std::string_view("{\"space\":"));
        codec::write_json(index.space, head);
        w.raw(std::string_view(",\"entries\":{"));
    }
    if (!take(head)) return false;
    std::vector<Item> items;
    items.reserve(index.entries.size());
    for (const auto& item : index.entries) items.push_back(&item);

    constexpr std::size_t per_piece = 64;  // entries: about 0.8 MB of text at 1,024 dimensions
    const std::size_t pieces = (items.size() + per_piece - 1) / per_piece;
    auto write_piece = [&](std::size_t n, SecretBytes& out) {
        out.clear();
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(n * per_piece);
        const auto last = items.begin() +
                          static_cast<std::ptrdiff_t>(std::min(items.size(), (n + 1) * per_piece));
        write_entries(first, last, n > 0, out);
    };

    const std::size_t helpers =
        std::min<std::size_t>(platform::runtime::burst_helpers(), pieces / 2);
    bool taken = true;
    if (helpers == 0) {
        SecretBytes piece;
        for (std::size_t n = 0; n < pieces && taken; ++n) {
            write_piece(n, piece);
            taken = take(piece);
        }
    } else {
        // Piece n is written by helper n % helpers into slot n % slots, once the caller has taken
        // the piece that held the slot before.
        const std::size_t slots = 2 * helpers;
        std::vector<SecretBytes> slot(slots);
        std::vector<std::size_t> ready(slots, SIZE_MAX);  // the piece a slot holds
        std::size_t next_taken = 0;
        bool stop = false;
        std::mutex mutex;
        std::condition_variable changed;
        auto helper = [&](std::size_t h) {
            for (std::size_t n = h; n < pieces; n += helpers) {
                {
                    std::unique_lock hold(mutex);
                    changed.wait(hold, [&] { return stop || n < next_taken + slots; });
                    if (stop) return;
                }
                write_piece(n, slot[n % slots]);
                {
                    std::lock_guard hold(mutex);
                    ready[n % slots] = n;
                }
                changed.notify_all();
            }
        };
        std::vector<std::thread> threads;
        for (std::size_t h = 0; h < helpers; ++h) threads.emplace_back(helper, h);
        for (std::size_t n = 0; n < pieces && taken; ++n) {
            {
                std::unique_lock hold(mutex);
                changed.wait(hold, [&] { return ready[n % slots] == n; });
            }
            taken = take(slot[n % slots]);
            {
                std::lock_guard hold(mutex);
                ready[n % slots] = SIZE_MAX;
                next_taken = n + 1;
                stop = !taken;
            }
            changed.notify_all();
        }
        for (std::thread& t : threads) t.join();
    }
    if (!taken) return false;
    SecretBytes tail;
    TextWriter<SecretBytes>(tail).raw(std::string_view("}}"));
    return take(tail);
}

// Whether a load gives every text of the index back as it is: the writer replaces bytes that
// are not UTF-8, so a string holding one reads back otherwise.
bool texts_read_back(const Index& index) {
    auto valid = [](std::string_view text) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        for (std::size_t i = 0; i < text.size();) {
            if (bytes[i] < 0x80) {
                ++i;
                continue;
            }
            const std::size_t n = codec::detail::utf8_sequence(bytes + i, text.size() - i);
            if (n == 0) return false;
            i += n;
        }
        return true;
    };
    if (!valid(index.space.model) || !valid(index.space.version)) return false;
    for (const auto& [key, entry] : index.entries) {
        const Document& d = entry.document;
        for (std::string_view t : {std::string_view(key), std::string_view(d.summary),
                                   std::string_view(d.account_id), std::string_view(d.message_id),
                                   std::string_view(d.content_hash), std::string_view(d.subject),
                                   std::string_view(d.folder), std::string_view(d.source_id)})
            if (!valid(t)) return false;
    }
    return true;
}

// ---- The copy in memory ---------------------------------------------------------------------

// What tells one file from another without reading it.
struct FileState {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
    off_t size = 0;
    std::int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
    std::string head, tail;  // the first and last bytes

    bool operator==(const FileState&) const = default;
};

constexpr std::size_t head_bytes = 128;
constexpr std::size_t tail_bytes = 64;

std::string head_of(std::string_view bytes) {
    return std::string(bytes.substr(0, head_bytes));
}
std::string tail_of(std::string_view bytes) {
    return std::string(bytes.substr(bytes.size() - std::min(bytes.size(), tail_bytes)));
}

// Opening the file makes a network file system check its attributes with the server, so the
// state is the server's, not a cached one.
std::optional<FileState> observe(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    std::optional<FileState> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        FileState f{st.st_dev,
                    st.st_ino,
                    st.st_nlink,
                    st.st_size,
                    st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec,
                    st.st_ctim.tv_sec,
                    st.st_ctim.tv_nsec,
                    {},
                    {}};
        const auto size = static_cast<std::size_t>(st.st_size);
        auto read_at = [&](std::string& into, std::size_t at, std::size_t n) {
            into.resize(n);
            return ::pread(fd, into.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        };
        const std::size_t tail_n = std::min(size, tail_bytes);
        if (read_at(f.head, 0, std::min(size, head_bytes)) &&
            read_at(f.tail, size - tail_n, tail_n))
            out = std::move(f);
    }
    ::close(fd);
    return out;
}

using KeyHash = std::array<std::uint8_t, 32>;

KeyHash key_hash(const SecretString& key) {
    KeyHash out;
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(key.data()), key.size());
    return out;
}

std::string path_key(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal().string();
}

struct Copy {
    std::string path;
    KeyHash key;
    FileState file;
    std::unique_ptr<platform::os::FileWatch> watch;
    std::shared_ptr<const LoadedIndex> index;
};

// One file's copy at a time: the program has one data folder.
struct CopyStore {
    std::mutex mutex;
    std::condition_variable saved;
    std::optional<Copy> copy;
    std::string saving;  // the path of a save of this process under way
    std::mutex reading;  // one full read at a time: two would hold the file twice
};

// Never destroyed: a blocking job may still load while the program ends.
CopyStore& copies() {
    static CopyStore* store = new CopyStore;
    return *store;
}

// Whether the copy is still the file's, under the store's mutex. A stale copy goes at once.
bool still_valid(CopyStore& store) {
    Copy& c = *store.copy;
    const auto seen = c.watch->take();
    const auto now = observe(c.path);
    if (!seen.any() && now && *now == c.file) return true;
    store.copy.reset();
    return false;
}

Result<Index> read_index(const SecretString& key, std::string bytes) {
    // A full index is hundreds of megabytes: the file's text goes as soon as it is decrypted.
    auto plaintext = envelope::open_owned(std::move(bytes), key.view());
    if (!plaintext) return std::move(plaintext).take_error();
    auto index = read_index_json(as_text(*plaintext));
    if (!index) return envelope::store_corrupt_error(index.error());
    return index;
}

#ifndef NDEBUG
// Debug builds (the tests') check every answer of the copy against a fresh read of the file,
// unless the file has changed since the copy was checked.
void check_against_file(const std::filesystem::path& path, const SecretString& key,
                        const Index& copy, const FileState& file) {
    if (observe(path) != file) return;
    auto bytes = files::read_file_or_backup(path);
    if (!bytes) return;
    auto fresh = read_index(key, std::move(bytes).value());
    if (observe(path) == file && !(fresh.ok() && fresh.value() == copy)) {
        std::fprintf(stderr, "search index: the copy in memory differs from %s\n", path.c_str());
        std::abort();
    }
}
#endif

}  // namespace

// ---- Space ----------------------------------------------------------------------------------

bool space_is_valid(const Space& space) {
    return !platform::text::trim_white_space(space.model).empty() &&
           !platform::text::trim_white_space(space.version).empty() && space.dimensions >= 1 &&
           space.dimensions <= max_dimensions;
}

Space embedding_space(std::string_view api_key) {
    return Space{std::string(embedding_model),
                 std::string(space_version_prefix) + platform::crypto::sha256_hex(api_key),
                 embedding_dimensions};
}

// ---- Codec ----------------------------------------------------------------------------------

Result<Index> read_index_json(std::string_view text) {
    TextReader in(text);
    Index index;
    const bool ok = read_pair(in, "Index", "space", "entries", [&](int i) {
        if (i == 0) return Codec<Space>::read_text(in, index.space);
        // The vectors of an index have the space's length; before the space is known, the
        // program's own length is the best guess for reserving.
        std::uint64_t expected = index.space.dimensions;
        if (expected == 0 || expected > max_dimensions) expected = embedding_dimensions;
        return read_entries(in, index.entries, static_cast<std::size_t>(expected));
    });
    if (!ok || !in.finish()) return fail(in.error_text());
    return index;
}

Result<SecretBytes> write_index_json(const Index& index) {
    if (!all_finite(index)) return fail("Speichern fehlgeschlagen.");
    SecretBytes out;
    write_plaintext_pieces(index, [&](const SecretBytes& piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
    return out;
}

// ---- The file -------------------------------------------------------------------------------

std::filesystem::path search_index_path(const AppState& state) {
    return state.data_dir / index_file_name;
}

Result<SecretString> ensure_search_key(const AppState& state) {
    {
        auto guard = QUILL_TRY(app::lock_area(*state.store, app::sentences::store_locked));
        if (*guard && !(*guard)->data.search_key.empty()) return (*guard)->data.search_key;
    }
    // Two callers that both found none: the second finds the first one's key in its copy.
    return app_store::update_store(state, [](records::Data& copy) -> Result<SecretString> {
        if (copy.search_key.empty()) copy.search_key = new_search_key();
        return copy.search_key;
    });
}

Result<std::shared_ptr<const LoadedIndex>> load_search_index(const AppState& state,
                                                             std::string_view api_key) {
    const std::filesystem::path path = search_index_path(state);
    if (!files::target_or_backup_exists(path)) {
        Space space = embedding_space(api_key);
        if (!space_is_valid(space))
            return fail("Modell, Version und Dimension des Embeddings fehlen.");
        return std::make_shared<const LoadedIndex>(Index{std::move(space), {}});
    }
    const SecretString key = QUILL_TRY(ensure_search_key(state));
    const KeyHash hash = key_hash(key);
    const std::string where = path_key(path);
    CopyStore& store = copies();

    FileState checked;
    auto from_copy = [&]() -> std::shared_ptr<const LoadedIndex> {
        std::unique_lock hold(store.mutex);
        for (;;) {
            const bool mine = store.copy && store.copy->path == where;
            if (mine && store.copy->key == hash && still_valid(store)) {
                checked = store.copy->file;
                return store.copy->index;
            }
            // A save of this process replaces the file now: its copy comes with its end.
            if (store.saving != where) return nullptr;
            store.saved.wait(hold);
        }
    };
    if (auto copy = from_copy()) {
#ifndef NDEBUG
        check_against_file(path, key, copy->index(), checked);
#endif
        return copy;
    }

    std::lock_guard one_read(store.reading);
    if (auto copy = from_copy()) return copy;  // read meanwhile by another caller
    auto watch = platform::os::FileWatch::start(path);
    const auto before = observe(path);
    std::string bytes = QUILL_TRY(files::read_file_or_backup(path));
    const auto after = observe(path);
    // Kept only when the bytes are the file's, and the file did not change while it was read.
    const bool keep = watch && before && after && *before == *after && before->links == 1 &&
                      static_cast<off_t>(bytes.size()) == before->size &&
                      head_of(bytes) == before->head && tail_of(bytes) == before->tail;
    auto index = std::make_shared<const LoadedIndex>(QUILL_TRY(read_index(key, std::move(bytes))));
    if (keep && !watch->take().any()) {
        std::lock_guard hold(store.mutex);
        if (store.saving.empty()) store.copy = Copy{where, hash, *before, std::move(watch), index};
    }
    return index;
}

Result<void> save_search_index(const std::filesystem::path& path, Index index,
                               const SecretString& key) {
    if (envelope::count_characters(key.view()) < 8)
        return fail("Das App-Passwort braucht mindestens 8 Zeichen.");
    if (!all_finite(index)) return fail("Speichern fehlgeschlagen.");
    auto sealing = QUILL_TRY(envelope::Sealing::start(key.view()));

    CopyStore& store = copies();
    const std::string where = path_key(path);
    {
        std::lock_guard hold(store.mutex);
        store.saving = where;
    }
    // The envelope's text goes to the file in pieces of about a megabyte; its first and last
    // bytes are kept to recognise the file afterwards.
    std::string head, tail;
    std::size_t written = 0;
    std::unique_ptr<platform::os::FileWatch> watch;
    std::optional<FileState> temporary;
    auto produce = [&](const files::PieceWriter& write) -> Result<void> {
        std::string text;
        auto put = [&](bool last) {
            if (text.size() < (1u << 20) && !last) return true;
            if (head.size() < head_bytes)
                head += std::string_view(text).substr(0, head_bytes - head.size());
            tail = text.size() >= tail_bytes ? tail_of(text) : tail_of(tail + text);
            written += text.size();
            const bool ok = write(text);
            text.clear();
            return ok;
        };
        bool cipher_ok = true;
        const bool all = write_plaintext_pieces(index, [&](const SecretBytes& piece) {
            cipher_ok = sealing->add(piece, text);
            return cipher_ok && put(false);
        });
        if (!cipher_ok) return fail("Verschlüsselung fehlgeschlagen.");
        if (!all) return fail("Speichern fehlgeschlagen.");
        if (!sealing->finish(text)) return fail("Verschlüsselung fehlgeschlagen.");
        if (!put(true)) return fail("Speichern fehlgeschlagen.");
        return {};
    };
    auto saved = files::write_file_atomic_streamed(path, produce, files::system_files(),
                                                   [&](const std::filesystem::path& tmp) {
                                                       // Watched from before it takes the target's
                                                       // place: the one move seen then is that.
                                                       watch = platform::os::FileWatch::start(tmp);
                                                       temporary = observe(tmp);
                                                   });

    // The copy of the file is this index, as a load of what was written gives it back.
    std::optional<Copy> copy;
    if (saved.ok() && watch && temporary && texts_read_back(index)) {
        const auto seen = watch->take();
        const auto now = observe(path);
        if (seen.moves == 1 && seen.others == 0 && !seen.lost && now && now->links == 1 &&
            now->device == temporary->device && now->inode == temporary->inode &&
            static_cast<std::size_t>(now->size) == written && now->head == head &&
            now->tail == tail)
            copy = Copy{where, key_hash(key), *now, std::move(watch),
                        std::make_shared<const LoadedIndex>(std::move(index))};
    }
#ifndef NDEBUG
    if (copy) check_against_file(path, key, copy->index->index(), copy->file);
#endif
    {
        std::lock_guard hold(store.mutex);
        store.copy = std::move(copy);
        store.saving.clear();
    }
    store.saved.notify_all();
    return saved;
}

std::size_t LoadedIndex::indexed_messages(std::string_view account_id) const {
    std::lock_guard hold(mutex_);
    auto found = counts_.find(account_id);
    if (found != counts_.end()) return found->second;
    const std::size_t n = count_indexed_messages(index_, account_id);
    counts_.emplace(std::string(account_id), n);
    return n;
}

}  // namespace quill::semantic
