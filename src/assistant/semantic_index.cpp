// Operations on an index in memory and the ranking of a search.
//
// Built with -ffp-contract=off (CMakeLists.txt) and never with -ffast-math: a score is a
// single-precision product rounded, then added, in component order, so that the same index and
// query rank the same on every machine; a fused multiply-add or a reordered sum would move ties.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <unordered_set>
#include <utility>

#include "assistant/semantic.hpp"

namespace quill::semantic {

namespace {

constexpr std::string_view model_changed =
    "Das Embedding-Modell hat sich geändert. Der Suchindex muss neu aufgebaut werden.";
constexpr std::string_view invalid_vector = "Ungültiger Embedding-Vektor.";

void append_key_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 8:
                out += "\\b";
                break;
            case 9:
                out += "\\t";
                break;
            case 10:
                out += "\\n";
                break;
            case 12:
                out += "\\f";
                break;
            case 13:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// The IEEE 754 total order of floats as unsigned integers: -NaN < -inf < ... < -0 < +0 < ... <
// +inf < +NaN.
std::uint32_t total_order_key(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    return (bits & 0x8000'0000u) ? ~bits : (bits | 0x8000'0000u);
}

float clamp_score(float sum) {
    if (sum > 1.0f) return 1.0f;
    if (sum < -1.0f) return -1.0f;
    return sum;
}

}  // namespace

std::string entry_key(std::string_view account_id, std::string_view message_id,
                      std::uint64_t chunk) {
    std::string key;
    key.reserve(account_id.size() + message_id.size() + 28);
    key.push_back('[');
    append_key_string(key, account_id);
    key.push_back(',');
    append_key_string(key, message_id);
    key.push_back(',');
    key += std::to_string(chunk);
    key.push_back(']');
    return key;
}

Result<Vector> normalize_vector(Vector vector, std::size_t dimensions) {
    if (vector.size() != dimensions) return fail(std::string(invalid_vector));
    for (float x : vector)
        if (!std::isfinite(x)) return fail(std::string(invalid_vector));
    double sum = 0.0;
    for (float x : vector) {
        const double d = x;
        sum += d * d;
    }
    const double length = std::sqrt(sum);
    if (!(length > 1e-12) || !std::isfinite(length))
        return fail("Embedding-Vektor hat keine gültige Länge.");
    for (float& x : vector) x = static_cast<float>(static_cast<double>(x) / length);
    return vector;
}

Result<void> index_insert(Index& index, const Space& expected, Document document, Vector vector) {
    if (!(index.space == expected)) return fail(std::string(model_changed));
    if (document.account_id.empty() || document.message_id.empty() || document.content_hash.empty())
        return fail("Mailzuordnung für das Embedding fehlt.");
    std::string key = entry_key(document.account_id, document.message_id, document.chunk);
    auto found = index.entries.find(key);
    if (found == index.entries.end() && index.entries.size() >= index_capacity)
        return fail("Der lokale Suchindex ist voll.");
    Vector scaled = QUILL_TRY(
        normalize_vector(std::move(vector), static_cast<std::size_t>(index.space.dimensions)));
    Entry entry{std::move(document), std::move(scaled)};
    if (found != index.entries.end())
        found->second = std::move(entry);
    else
        index.entries.emplace(std::move(key), std::move(entry));
    return {};
}

void remove_message_entries(Index& index, std::string_view account_id,
                            std::string_view message_id) {
    std::erase_if(index.entries, [&](const auto& item) {
        const Document& d = item.second.document;
        return d.account_id == account_id && d.message_id == message_id;
    });
}

std::size_t count_indexed_messages(const Index& index, std::string_view account_id) {
    std::unordered_set<std::string_view> messages;
    std::string_view previous;
    bool any = false;
    for (const auto& [key, entry] : index.entries) {
        const Document& d = entry.document;
        if (d.account_id != account_id) continue;
        // The pieces of a message follow one another in key order: one look-up per message.
        if (!any || d.message_id != previous) messages.insert(d.message_id);
        previous = d.message_id;
        any = true;
    }
    return messages.size();
}

namespace {

// The ranking of search_index over the account's pieces in key order.
std::vector<Hit> rank_pieces(const std::vector<const Entry*>& pieces, const Vector& q) {
    // One piece after the other, each vector read front to back: the scan is bound by reading
    // the vectors from memory. Scoring sixteen pieces side by side over a transposed tile
    // (vectorised, each lane one piece's chain) measured slower than this.
    // Where each vector lies is gathered first, in a loop whose reads do not wait for one
    // another, so that the scan then streams the vectors as a plain loop over them would.
    struct Row {
        const float* data;
        std::size_t length;
    };
    std::vector<Row> rows(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
        rows[i] = {pieces[i]->vector.data(), std::min(pieces[i]->vector.size(), q.size())};
    std::vector<float> scores(pieces.size());
    const float* query = q.data();
    // The dot product over the common length: one chain from -0 in component order per piece.
    // Four pieces of one length go side by side: four chains that do not wait for one another,
    // each summed in the same order as alone, so every score stays the same to the bit.
    std::size_t i = 0;
    for (; i + 4 <= rows.size(); i += 4) {
        const std::size_t length = rows[i].length;
        if (rows[i + 1].length != length || rows[i + 2].length != length ||
            rows[i + 3].length != length)
            break;
        const float* v0 = rows[i].data;
        const float* v1 = rows[i + 1].data;
        const float* v2 = rows[i + 2].data;
        const float* v3 = rows[i + 3].data;
        float s0 = -0.0f, s1 = -0.0f, s2 = -0.0f, s3 = -0.0f;
        for (std::size_t k = 0; k < length; ++k) {
            const float x = query[k];
            s0 += v0[k] * x;
            s1 += v1[k] * x;
            s2 += v2[k] * x;
            s3 += v3[k] * x;
        }
        scores[i] = clamp_score(s0);
        scores[i + 1] = clamp_score(s1);
        scores[i + 2] = clamp_score(s2);
        scores[i + 3] = clamp_score(s3);
    }
    for (; i < rows.size(); ++i) {
        const float* v = rows[i].data;
        float sum = -0.0f;
        for (std::size_t k = 0; k < rows[i].length; ++k) sum += v[k] * query[k];
        scores[i] = clamp_score(sum);
    }

    // The rule: all pieces sorted by score (total order), then message id, then key order;
    // each message's first kept; twenty taken. Only a head of that order is needed: the pieces
    // whose score is at least the k-th best form one, and are sorted alone. Should they hold
    // fewer than twenty messages (pieces of one message side by side at the top), k doubles.
    std::vector<std::uint32_t> orders(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) orders[i] = total_order_key(scores[i]);
    auto ranks_before = [&](std::size_t a, std::size_t b) {
        if (orders[a] != orders[b]) return orders[a] > orders[b];
        const std::string& ma = pieces[a]->document.message_id;
        const std::string& mb = pieces[b]->document.message_id;
        if (ma != mb) return ma < mb;
        return a < b;
    };
    std::vector<std::size_t> kept;
    std::vector<std::uint32_t> selection;
    std::vector<std::size_t> head;
    for (std::size_t k = std::min(pieces.size(), max_hits); k > 0;
         k = std::min(pieces.size(), k * 2)) {
        selection = orders;
        std::nth_element(selection.begin(), selection.begin() + static_cast<std::ptrdiff_t>(k - 1),
                         selection.end(), std::greater<>());
        const std::uint32_t least = selection[k - 1];
        head.clear();
        for (std::size_t i = 0; i < pieces.size(); ++i)
            if (orders[i] >= least) head.push_back(i);
        std::sort(head.begin(), head.end(), ranks_before);
        kept.clear();
        for (std::size_t i : head) {
            if (kept.size() == max_hits) break;
            const std::string& message = pieces[i]->document.message_id;
            const bool seen = std::any_of(kept.begin(), kept.end(), [&](std::size_t piece) {
                return pieces[piece]->document.message_id == message;
            });
            if (!seen) kept.push_back(i);
        }
        if (kept.size() == max_hits || k == pieces.size()) break;
    }

    std::vector<Hit> hits;
    hits.reserve(kept.size());
    for (std::size_t piece : kept) hits.push_back(Hit{pieces[piece]->document, scores[piece]});
    return hits;
}

std::vector<const Entry*> account_pieces(const Index& index, std::string_view account_id) {
    std::vector<const Entry*> pieces;
    for (const auto& [key, entry] : index.entries)
        if (entry.document.account_id == account_id) pieces.push_back(&entry);
    return pieces;
}

}  // namespace

Result<std::vector<Hit>> search_index(const Index& index, const Space& expected,
                                      std::string_view account_id, Vector query) {
    if (!(index.space == expected)) return fail(std::string(model_changed));
    const Vector q = QUILL_TRY(
        normalize_vector(std::move(query), static_cast<std::size_t>(index.space.dimensions)));
    return rank_pieces(account_pieces(index, account_id), q);
}

Result<std::vector<Hit>> search_index(const LoadedIndex& loaded, const Space& expected,
                                      std::string_view account_id, Vector query) {
    const Index& index = loaded.index();
    if (!(index.space == expected)) return fail(std::string(model_changed));
    const Vector q = QUILL_TRY(
        normalize_vector(std::move(query), static_cast<std::size_t>(index.space.dimensions)));
    return rank_pieces(loaded.pieces_of(account_id), q);
}

const std::vector<const Entry*>& LoadedIndex::pieces_of(std::string_view account_id) const {
    std::lock_guard hold(mutex_);
    auto found = pieces_.find(account_id);
    if (found == pieces_.end())
        found = pieces_.emplace(std::string(account_id), account_pieces(index_, account_id)).first;
    return found->second;
}

nlohmann::json collect_search_results(std::vector<Hit> hits) {
    nlohmann::json out = nlohmann::json::array();
    for (Hit& hit : hits) {
        Document& d = hit.document;
        out.push_back(
            {{"messageId", std::move(d.message_id)},
             {"subject", std::move(d.subject)},
             {"summary", std::move(d.summary)},
             {"folder", std::move(d.folder)},
             {"id", std::move(d.source_id)},
             {"score", std::isfinite(hit.score) ? nlohmann::json(static_cast<double>(hit.score))
                                                : nlohmann::json(nullptr)}});
    }
    return out;
}

}  // namespace quill::semantic
