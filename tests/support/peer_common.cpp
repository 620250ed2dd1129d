/*
 * Locates the peers' files in the source tree, fills their templates and checks text before it
 * goes onto one line of a config.
 */
#include "support/peer_common.hpp"

namespace quill::test {

std::filesystem::path peer_file(const std::string& relative) {
    return std::filesystem::path(QUILL_SOURCE_DIR) / "tests/peers" / relative;
}

Result<std::string> fill_template(std::string text,
                                  const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [key, value] : values) {
        const std::string placeholder = "@" + key + "@";
        // The search goes on behind the inserted value, so a value holding its own placeholder
        // cannot loop forever; keys later in the list do see it.
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    auto open = text.find('@');
    while (open != std::string::npos) {
        auto close = text.find('@', open + 1);
        if (close == std::string::npos) break;
        bool placeholder = close > open + 1;
        for (auto i = open + 1; i < close && placeholder; ++i)
            placeholder = (text[i] >= 'A' && text[i] <= 'Z') || text[i] == '_';
        if (placeholder)
            return fail("template placeholder left unfilled: " +
                        text.substr(open, close - open + 1));
        // The closing @ may open the next placeholder: in "a@b @PORT@" the pair "@b @" is passed
        // over, and its second @ starts @PORT@, which fails.
        open = text.find('@', close);
    }
    return text;
}

bool single_line_without(const std::string& text, const std::string& forbidden) {
    for (char c : text)
        if (c == '\n' || c == '\r' || c == '\0' || forbidden.find(c) != std::string::npos)
            return false;
    return true;
}

}  // namespace quill::test
