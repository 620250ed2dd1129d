// Operations on an index in memory and the ranking of a search.
//
// Built with -ffp-contract=off (CMakeLists.txt) and never with -ffast-math: a score is a
// single-precision product rounded, then added, in component order, so that the same index and
// query rank the same on every machine; a fused multiply-add or a reordered sum would move ties.
#include <algorithm>
#include <bit>
#include <cmath>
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

// The dot product over the common length: one chain from -0 in component order.
float score(const Vector& stored, const Vector& query) {
    const std::size_t n = std::min(stored.size(), query.size());
    float sum = -0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += stored[i] * query[i];
    return clamp_score(sum);
}

// The scores of `pieces` into `scores`. A single chain of additions cannot be vectorised
// without reordering it, so sixteen pieces are summed side by side instead: each lane is one
// piece's chain from -0 in component order, exactly as `score` sums it, over a small tile that
// holds a stretch of the sixteen vectors transposed. A group with a shorter vector is scored
// one by one.
void score_pieces(const std::vector<const Entry*>& pieces, const Vector& query, float* scores) {
    constexpr std::size_t lanes = 16;
    constexpr std::size_t stretch = 64;
    const std::size_t n = query.size();
    const float* q = query.data();
    alignas(64) float tile[stretch][lanes];
    for (std::size_t first = 0; first < pieces.size(); first += lanes) {
        const std::size_t count = std::min(lanes, pieces.size() - first);
        bool whole = count == lanes;
        for (std::size_t j = 0; whole && j < lanes; ++j)
            whole = pieces[first + j]->vector.size() >= n;
        if (!whole) {
            for (std::size_t j = 0; j < count; ++j)
                scores[first + j] = score(pieces[first + j]->vector, query);
            continue;
        }
        const float* rows[lanes];
        for (std::size_t j = 0; j < lanes; ++j) rows[j] = pieces[first + j]->vector.data();
        float sum[lanes];
        for (float& x : sum) x = -0.0f;
        for (std::size_t at = 0; at < n; at += stretch) {
            const std::size_t width = std::min(stretch, n - at);
            for (std::size_t j = 0; j < lanes; ++j)
                for (std::size_t k = 0; k < width; ++k) tile[k][j] = rows[j][at + k];
            for (std::size_t k = 0; k < width; ++k) {
                const float factor = q[at + k];
                for (std::size_t j = 0; j < lanes; ++j) sum[j] += tile[k][j] * factor;
            }
        }
        for (std::size_t j = 0; j < lanes; ++j) scores[first + j] = clamp_score(sum[j]);
    }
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

Result<std::vector<Hit>> search_index(const Index& index, const Space& expected,
                                      std::string_view account_id, Vector query) {
    if (!(index.space == expected)) return fail(std::string(model_changed));
    const Vector q = QUILL_TRY(
        normalize_vector(std::move(query), static_cast<std::size_t>(index.space.dimensions)));

    // The account's pieces in key order, and their scores.
    std::vector<const Entry*> pieces;
    for (const auto& [key, entry] : index.entries)
        if (entry.document.account_id == account_id) pieces.push_back(&entry);
    std::vector<float> scores(pieces.size());
    score_pieces(pieces, q, scores.data());

    // Sorting every piece stably and keeping each message's first is the same as keeping each
    // message's best piece (the earliest in key order among equal scores) and sorting those. The
    // pieces of a message follow one another in key order, so the best of each such run is found
    // in one walk; a message whose pieces lie apart (a file whose keys do not match its
    // documents) has several runs, of which the ranking's first is the best and the others are
    // skipped.
    struct Run {
        std::uint32_t order;  // total_order_key of the best piece's score
        std::size_t piece;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::uint32_t order = total_order_key(scores[i]);
        if (i == 0 || pieces[i]->document.message_id != pieces[i - 1]->document.message_id)
            runs.push_back({order, i});
        else if (order > runs.back().order)
            runs.back() = {order, i};
    }
    auto ranks_before = [&](const Run& a, const Run& b) {
        if (a.order != b.order) return a.order > b.order;
        const std::string& ma = pieces[a.piece]->document.message_id;
        const std::string& mb = pieces[b.piece]->document.message_id;
        if (ma != mb) return ma < mb;
        return a.piece < b.piece;
    };
    std::vector<std::size_t> kept;
    for (std::size_t selected = std::min(runs.size(), max_hits);;
         selected = std::min(runs.size(), selected * 2)) {
        std::partial_sort(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(selected),
                          runs.end(), ranks_before);
        kept.clear();
        for (std::size_t r = 0; r < selected && kept.size() < max_hits; ++r) {
            const std::string& message = pieces[runs[r].piece]->document.message_id;
            const bool seen = std::any_of(kept.begin(), kept.end(), [&](std::size_t piece) {
                return pieces[piece]->document.message_id == message;
            });
            if (!seen) kept.push_back(runs[r].piece);
        }
        if (kept.size() == max_hits || selected == runs.size()) break;
    }

    std::vector<Hit> hits;
    hits.reserve(kept.size());
    for (std::size_t piece : kept) hits.push_back(Hit{pieces[piece]->document, scores[piece]});
    return hits;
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
