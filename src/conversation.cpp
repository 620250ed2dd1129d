/*
 * Pulls the bracketed identifiers out of a header value as keys that can be compared byte for
 * byte. One forward pass cuts the value at each "<", tests the piece up to its first ">" and keeps
 * it if it passes and is new.
 */
#include "conversation.hpp"

#include <algorithm>

namespace quill::conversation {

namespace {

bool acceptable(std::string_view candidate) {
    if (candidate.empty() || candidate.size() > 998) return false;
    if (candidate.find('@') == std::string_view::npos) return false;
    return std::all_of(candidate.begin(), candidate.end(), [](char c) {
        return c >= '!' && c <= '~' && c != '"' && c != '<' && c != '>' && c != '\\';
    });
}

}  // namespace

std::vector<std::string> normalize_message_id(std::string_view value) {
    std::vector<std::string> keys;
    std::size_t open = value.find('<');
    while (open != std::string_view::npos && keys.size() < kMaxKeysPerValue) {
        // Cutting at the next "<" keeps an unclosed identifier from swallowing its neighbour:
        // "<a@b <c@d>" yields only "<c@d>", because the first piece holds no ">".
        std::size_t next_open = value.find('<', open + 1);
        std::string_view piece =
            value.substr(open + 1, next_open == std::string_view::npos ? std::string_view::npos
                                                                       : next_open - open - 1);
        std::size_t close = piece.find('>');
        if (close != std::string_view::npos) {
            std::string_view candidate = piece.substr(0, close);
            if (acceptable(candidate)) {
                std::string key = "<" + std::string(candidate) + ">";
                // The linear search stays cheap because the loop stops at kMaxKeysPerValue keys.
                if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                    keys.push_back(std::move(key));
                }
            }
        }
        open = next_open;
    }
    return keys;
}

}  // namespace quill::conversation
