// What the server says, as the parser hands it on: tagged and untagged responses and continuation
// requests, their bracketed response codes and the data values of untagged responses. Every text
// is the server's bytes as they came (8-bit and literal contents unchanged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform::imap {

// One data item: an atom (numbers and flags included), a string (quoted or literal), NIL or a
// parenthesised list.
struct Value {
    enum class Type : std::uint8_t { atom, string, nil, list };
    Type type = Type::atom;
    bool literal = false;  // a string that came as a literal
    std::string bytes;     // atom text or string content
    std::vector<Value> items;

    bool is_atom() const { return type == Type::atom; }
    bool is_string() const { return type == Type::string; }
    bool is_nil() const { return type == Type::nil; }
    bool is_list() const { return type == Type::list; }
    // An atom equal to the word, ignoring ASCII case.
    bool is_atom(std::string_view word) const;
    // The bytes of an atom or a string (IMAP's astring).
    std::optional<std::string_view> astring() const;
    // An atom that is an unsigned decimal number within the range (no sign, no other character).
    std::optional<std::uint32_t> number32() const;
    std::optional<std::uint64_t> number64() const;
};

enum class Kind : std::uint8_t { tagged, untagged, continuation };
enum class Status : std::uint8_t { none, ok, no, bad, bye, preauth };

struct Response {
    Kind kind = Kind::untagged;
    std::string tag;               // tagged responses only
    Status status = Status::none;  // status responses (tagged, and untagged OK/NO/BAD/BYE/PREAUTH)
    std::vector<Value> code;       // the bracketed response code, split into values
    std::string text;              // the human text of a status response or continuation
    std::vector<Value> data;       // untagged data: e.g. [7, FETCH, (...)] or [CAPABILITY, ...]
    // The leading numbers of a SEARCH response, which are not repeated in `data`.
    std::vector<std::uint32_t> numbers;
    std::string line;  // the whole line of a status response or continuation

    bool is_status() const { return status != Status::none; }
    // The name of untagged data ("FETCH", "LIST", ...), upper-cased; for "* 7 EXISTS" the word
    // after the number. Empty for status responses and continuations.
    std::string name() const;
    // The number in front of "* 7 EXISTS" or "* 7 FETCH".
    std::optional<std::uint32_t> number() const;
    // The code's first word, upper-cased ("UIDVALIDITY", "CAPABILITY", ...).
    std::string code_name() const;
};

std::string upper_ascii(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace quill::platform::imap
