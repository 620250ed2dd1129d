// The embedding space, the search key and search-index.json: its plaintext codec and the
// encryption through the shared envelope.
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "assistant/semantic.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/text/uuid.hpp"
#include "profile/account_id.hpp"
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
        float element = 0;
        if (!read_element(in, element)) return false;
        out.push_back(element);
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

// Upper bounds, so that the plaintext buffer never grows (and moves) while it is written: a
// string may grow sixfold by escapes, a float needs at most 15 characters.
std::size_t text_bound(std::string_view text) {
    return text.size() * 6 + 2;
}

std::size_t plaintext_bound(const Index& index) {
    std::size_t total = 128 + text_bound(index.space.model) + text_bound(index.space.version);
    for (const auto& [key, entry] : index.entries) {
        const Document& d = entry.document;
        total += 160 + text_bound(key) + text_bound(d.summary) + text_bound(d.account_id) +
                 text_bound(d.message_id) + text_bound(d.content_hash) + text_bound(d.subject) +
                 text_bound(d.folder) + text_bound(d.source_id) + entry.vector.size() * 16;
    }
    return total;
}

}  // namespace

// ---- Space ----------------------------------------------------------------------------------

bool space_is_valid(const Space& space) {
    return !app_store::trim_white_space(space.model).empty() &&
           !app_store::trim_white_space(space.version).empty() && space.dimensions >= 1 &&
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
    SecretBytes out;
    out.reserve(plaintext_bound(index));
    TextWriter<SecretBytes> w(out);
    w.raw(std::string_view("{\"space\":"));
    codec::write_json(index.space, out);
    w.raw(std::string_view(",\"entries\":{"));
    bool first = true;
    for (const auto& [key, entry] : index.entries) {
        if (!first) w.raw(',');
        first = false;
        w.string(key);
        w.raw(std::string_view(":{\"document\":"));
        codec::write_json(entry.document, out);
        w.raw(std::string_view(",\"vector\":["));
        for (std::size_t i = 0; i < entry.vector.size(); ++i) {
            const float x = entry.vector[i];
            if (!std::isfinite(x)) return fail("Speichern fehlgeschlagen.");
            char buffer[32];
            std::size_t length = 0;
            if (i > 0) buffer[length++] = ',';
            // Shortest text that reads back as the same float.
            auto end = std::to_chars(buffer + length, buffer + sizeof buffer, x).ptr;
            w.raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
        }
        w.raw(std::string_view("]}"));
    }
    w.raw(std::string_view("}}"));
    return out;
}

// ---- The file -------------------------------------------------------------------------------

std::filesystem::path search_index_path(const AppState& state) {
    return state.data_dir / index_file_name;
}

Result<SecretString> ensure_search_key(const AppState& state) {
    {
        auto guard = QUILL_TRY(lib::lock_area(*state.store, lib::sentences::store_locked));
        if (*guard && !(*guard)->data.search_key.empty()) return (*guard)->data.search_key;
    }
    // Two callers that both found none: the second finds the first one's key in its copy.
    return app_store::update_store(state, [](records::Data& copy) -> Result<SecretString> {
        if (copy.search_key.empty()) copy.search_key = new_search_key();
        return copy.search_key;
    });
}

Result<Index> load_search_index(const AppState& state, std::string_view api_key) {
    const std::filesystem::path path = search_index_path(state);
    files::FileSystem& fs = files::system_files();
    if (!fs.exists(path) && !fs.exists(files::sibling(path, "bak"))) {
        Space space = embedding_space(api_key);
        if (!space_is_valid(space))
            return fail("Modell, Version und Dimension des Embeddings fehlen.");
        return Index{std::move(space), {}};
    }
    const SecretString key = QUILL_TRY(ensure_search_key(state));
    // A full index is hundreds of megabytes: the file's text goes as soon as it is read.
    auto plaintext = envelope::open_owned(QUILL_TRY(files::read_file_or_backup(path)), key.view());
    if (!plaintext) return std::move(plaintext).take_error();
    auto index = read_index_json(as_text(*plaintext));
    if (!index) return envelope::store_corrupt_error(index.error());
    return index;
}

Result<void> save_search_index(const std::filesystem::path& path, const Index& index,
                               const SecretString& key) {
    if (envelope::count_characters(key.view()) < 8)
        return fail("Das App-Passwort braucht mindestens 8 Zeichen.");
    std::string sealed;
    {
        const SecretBytes plaintext = QUILL_TRY(write_index_json(index));
        sealed = QUILL_TRY(envelope::seal(key.view(), plaintext));
    }  // the plaintext is wiped and released before the file is written
    return files::write_file_atomic(path, sealed);
}

}  // namespace quill::semantic
