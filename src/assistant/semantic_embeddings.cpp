// Embedding requests to Ridgenote and the checks of every part of the reply.
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "assistant/semantic_service.hpp"
#include "platform/text/uuid.hpp"
#include "platform/text/white_space.hpp"

namespace quill::semantic_service {

namespace {

using Json = nlohmann::json;
using semantic::Vector;

constexpr std::string_view bad_texts =
    "Embeddings erlauben 1–16 Texte mit jeweils höchstens 4.000 Zeichen.";
constexpr std::string_view bad_order = "Ungültige Embedding-Reihenfolge.";
constexpr std::string_view bad_dimensions = "Embedding muss 1.024 Dimensionen haben.";
constexpr std::string_view bad_value = "Ungültiger Embedding-Wert.";

// A member of an object; a value that is no object has none.
const Json* member(const Json& value, const char* name) {
    // The guard comes before find, so a reply that is an array, a string or null reads as lacking
    // the member and ends in the caller's own failure sentence.
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// The position an element names in index mode: a JSON integer (not 1.0, not 1e0), not negative,
// below the count.
std::optional<std::size_t> element_index(const Json& element, std::size_t count) {
    const Json* index = member(element, "index");
    if (!index || !index->is_number_integer()) return std::nullopt;
    std::uint64_t position = 0;
    // The parser keeps a non-negative integer as unsigned, so values above the signed 64-bit range
    // arrive here unharmed and fail the range test below instead of wrapping to a negative number.
    if (index->is_number_unsigned()) {
        position = index->get<std::uint64_t>();
    } else {
        const auto signed_position = index->get<std::int64_t>();
        if (signed_position < 0) return std::nullopt;
        position = static_cast<std::uint64_t>(signed_position);
    }
    // Compared at 64 bits before the narrowing cast: with 3 texts, 0 to 2 pass and 3 is refused.
    if (position >= count) return std::nullopt;
    return static_cast<std::size_t>(position);
}

// Takes exactly 1,024 numbers or fails as a whole. The vector is returned as received, not scaled
// to unit length.
Result<Vector> read_embedding(const Json& element) {
    const Json* embedding = member(element, "embedding");
    if (!embedding || !embedding->is_array() || embedding->size() != semantic::embedding_dimensions)
        return fail(std::string(bad_dimensions));
    constexpr double largest = std::numeric_limits<float>::max();
    Vector vector;
    vector.reserve(semantic::embedding_dimensions);
    bool any = false;
    for (const Json& component : *embedding) {
        if (!component.is_number()) return fail(std::string(bad_value));
        const double d = component.get<double>();
        // Checked as a double, because converting a value beyond the float range is undefined. A
        // component such as 1e39 is refused here, not clamped.
        if (!std::isfinite(d) || std::fabs(d) > largest) return fail(std::string(bad_value));
        const float f = static_cast<float>(d);
        // One component above 1e-12 in magnitude is enough. A vector of nothing but zeros or
        // values like 1e-13 has no usable direction and is refused after the loop.
        if (std::fabs(f) > 1e-12f) any = true;
        vector.push_back(f);
    }
    if (!any) return fail("Embedding-Vektor ist leer.");
    return vector;
}

}  // namespace

// Counts from the lead bytes of UTF-8 without decoding: "aä€" is 6 bytes and 3 units.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) == 0x80) continue;  // inside a character
        // Lead bytes from 0xF0 start four-byte characters, which lie beyond U+FFFF and take a
        // surrogate pair in UTF-16.
        units += b >= 0xF0 ? 2 : 1;
    }
    return units;
}

// All or nothing: either one vector per text, in the order of the texts, or a failure without
// partial results.
Result<std::vector<Vector>> request_embeddings(const ridgenote::Config& config,
                                               const std::vector<std::string>& texts,
                                               const ridgenote::KbSeams& seams) {
    // Count, blank texts and length are checked before anything is sent, so one unfit text fails
    // the whole batch without a request.
    if (texts.empty() || texts.size() > max_embedding_texts) return fail(std::string(bad_texts));
    for (const std::string& text : texts)
        if (platform::text::trim_white_space(text).empty() ||
            utf16_length(text) > max_embedding_units)
            return fail(std::string(bad_texts));

    const Json body = {{"model", semantic::embedding_model},
                       {"input", texts},
                       {"inputType", "mail"},
                       {"excludeFromKnowledge", true}};
    auto reply = ridgenote::kb_request(config, "POST", embeddings_path, body,
                                       "corvalis-" + platform::text::new_uuid_v4(), seams);
    if (!reply) return fail("Ridgenote-Embeddings: " + reply.error());
    const Json& value = reply->value;

    const Json* stored = member(value, "stored");
    // Only a literal false passes. A missing member, null, 0 or true all count as unconfirmed.
    if (!stored || !stored->is_boolean() || stored->get<bool>())
        return fail("Ridgenote hat die Verarbeitung ohne Speicherung nicht bestätigt.");
    // The model is optional in the reply, but when present it must be the string asked for, since
    // vectors of another model are not comparable with the stored ones.
    if (const Json* model = member(value, "model");
        model &&
        !(model->is_string() && model->get_ref<const std::string&>() == semantic::embedding_model))
        return fail("Ridgenote hat ein anderes Embedding-Modell geliefert.");
    const Json* data = member(value, "data");
    if (!data || !data->is_array() || data->size() != texts.size())
        return fail("Unvollständige Embedding-Antwort.");

    // One element with an "index" puts every element by its own index.
    bool index_mode = false;
    for (const Json& element : *data)
        if (member(element, "index")) index_mode = true;

    // An empty slot means no element has claimed that text yet, which is how a repeated index is
    // noticed.
    std::vector<std::optional<Vector>> slots(texts.size());
    for (std::size_t position = 0; position < data->size(); ++position) {
        const Json& element = (*data)[position];
        std::size_t slot = position;
        if (index_mode) {
            auto named = element_index(element, texts.size());
            // For two texts, indexes 1, 0 swap the vectors into text order, while 0, 0 fails at
            // the second element. An element without an index fails too once any other has one.
            if (!named || slots[*named]) return fail(std::string(bad_order));
            slot = *named;
        }
        slots[slot] = QUILL_TRY(read_embedding(element));
    }
    std::vector<Vector> vectors;
    vectors.reserve(slots.size());
    for (auto& slot : slots) {
        if (!slot) return fail("Embedding fehlt.");
        vectors.push_back(std::move(*slot));
    }
    return vectors;
}

}  // namespace quill::semantic_service
