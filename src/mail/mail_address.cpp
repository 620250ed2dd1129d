/*
 * Parses mail addresses strictly: a text matches completely or is refused. parse_mailbox_list cuts
 * at commas outside quotes and angle brackets and hands each trimmed, non-blank entry to
 * parse_mailbox, which finds the address, checks it with is_addr_spec and unquotes the name with
 * parse_phrase. The helpers work on bytes; outside a bracketed address literal, bytes from 0x80 up
 * pass, so UTF-8 needs no decoding.
 */
#include "mail/mail_address.hpp"

#include <cstring>

namespace quill::mail {
namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool is_atext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 (RFC 6532)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating zero of the set, so c != 0 keeps a NUL byte from counting
    // as an allowed character.
    return std::strchr("!#$%&'*+-/=?^_`{|}~", static_cast<char>(c)) != nullptr && c != 0;
}

bool is_dot_atom(std::string_view text) {
    // Dots may stand only between atoms: "a.b" passes; ".a", "a." and "a..b" do not.
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    char previous = 0;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '.') {
            if (previous == '.') return false;
        } else if (!is_atext(c)) {
            return false;
        }
        previous = ch;
    }
    return true;
}

// '"' then printable characters, escaped quotes and backslashes, then '"'.
bool is_quoted_string(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (is_control(c)) return false;
        if (c == '"') return false;
        if (c == '\\') {
            // An escape must leave room for the closing quote. In a text of just quote, backslash,
            // quote, the backslash would use up the last quote, so it is refused.
            if (i + 2 >= text.size()) return false;
            ++i;
            if (is_control(static_cast<unsigned char>(text[i]))) return false;
        }
    }
    return true;
}

bool is_label_char(unsigned char c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '-';
}

bool is_domain(std::string_view text) {
    if (text.empty()) return false;
    if (text.front() == '[') {
        if (text.size() < 3 || text.back() != ']') return false;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c <= 0x20 || c >= 0x7F || c == '[' || c == ']' || c == '\\') return false;
        }
        return true;
    }
    std::size_t start = 0;
    // The <= lets a trailing dot produce one more, empty label: for "a.b." start reaches 4, the
    // length, and the label is refused. For "a.b" start goes from 2 to 4, past the length, and the
    // loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view label = text.substr(start, end - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_label_char(static_cast<unsigned char>(c))) return false;
        start = end + 1;
    }
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A display name: atoms (dots allowed, as older mail writes "J. Doe") and quoted strings with
// spaces between them. The words are joined by single spaces, quotes and escapes removed.
std::optional<std::string> parse_phrase(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_space(text[i])) {
            ++i;
            continue;
        }
        if (!out.empty()) out += ' ';
        if (text[i] == '"') {
            std::size_t j = i + 1;
            std::string word;
            bool closed = false;
            while (j < text.size()) {
                char c = text[j];
                if (c == '\\' && j + 1 < text.size()) {
                    word += text[j + 1];
                    j += 2;
                    continue;
                }
                if (c == '"') {
                    closed = true;
                    ++j;
                    break;
                }
                word += c;
                ++j;
            }
            if (!closed) return std::nullopt;
            out += word;
            i = j;
            continue;
        }
        std::size_t j = i;
        // A quote ends an atom even without a space before it, so J."Doe" gives the two words "J.
        // Doe".
        while (j < text.size() && !is_space(text[j]) && text[j] != '"') {
            auto c = static_cast<unsigned char>(text[j]);
            if (!is_atext(c) && c != '.') return std::nullopt;
            ++j;
        }
        out.append(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::optional<Mailbox> parse_mailbox(std::string_view text) {
    if (text.empty() || text.back() != '>') {
        if (!is_addr_spec(text)) return std::nullopt;
        return Mailbox{std::string(), std::string(text)};
    }
    // The "<" that opens the address: the first one outside a quoted name.
    bool quoted = false;
    std::size_t open = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Skipping the character after a backslash keeps an escaped quote from ending the quoted
        // name.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '<') {
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view address = text.substr(open + 1, text.size() - open - 2);
    if (!is_addr_spec(address)) return std::nullopt;
    auto name = parse_phrase(trim_spaces(text.substr(0, open)));
    if (!name) return std::nullopt;
    return Mailbox{std::move(*name), std::string(address)};
}

}  // namespace

bool is_addr_spec(std::string_view text) {
    // The last "@" separates the parts because a quoted local part may contain one and a domain
    // may not. In "a@b@c" the local part becomes "a@b", which is neither a dot-atom nor quoted.
    std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return false;
    std::string_view local = text.substr(0, at);
    std::string_view domain = text.substr(at + 1);
    if (!is_dot_atom(local) && !is_quoted_string(local)) return false;
    return is_domain(domain);
}

std::optional<std::vector<Mailbox>> parse_mailbox_list(std::string_view text) {
    // A tab is let through because is_space treats it as a blank between words.
    for (char c : text)
        if (is_control(static_cast<unsigned char>(c)) && c != '\t') return std::nullopt;
    std::vector<Mailbox> out;
    bool quoted = false;
    bool angle = false;
    std::size_t start = 0;
    // The extra step at i == text.size() closes the last entry in the same way as a comma does.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        bool end = i == text.size();
        if (!end) {
            char c = text[i];
            if (quoted) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    quoted = false;
                continue;
            }
            if (c == '"' && !angle) {
                quoted = true;
                continue;
            }
            if (c == '<') angle = true;
            if (c == '>') angle = false;
            if (c != ',' || angle) continue;
        }
        std::string_view entry = trim_spaces(text.substr(start, std::min(i, text.size()) - start));
        if (!entry.empty()) {
            auto mailbox = parse_mailbox(entry);
            if (!mailbox) return std::nullopt;
            out.push_back(std::move(*mailbox));
        }
        start = i + 1;
    }
    // With an open quote the loop ends without closing the last entry, so this test is what
    // refuses the list.
    if (quoted || out.empty()) return std::nullopt;
    return out;
}

std::string header_safe(std::string_view text) {
    std::string out(text);
    // One byte replaces one byte, so the length stays the same; UTF-8 bytes are left alone.
    for (char& c : out)
        if (is_control(static_cast<unsigned char>(c))) c = ' ';
    return out;
}

}  // namespace quill::mail
