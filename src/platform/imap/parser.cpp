/*
 * Turns the byte stream of an IMAP server into Response values in two stages. feed collects bytes
 * into lines and counted literals; a line without a literal marker completes the response, which
 * parse_response then splits up, and the result waits in a queue until next takes it. The pieces
 * keep a fixed pairing: literal i lies between text i and text i + 1, and the Tokenizer relies on
 * this when it steps from one text to the next. Status lines and continuation requests stay mostly
 * text, while other untagged data becomes a tree of values.
 */
#include "platform/imap/parser.hpp"

#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace quill::platform::imap {

namespace {

constexpr const char* malformed_sentence = "Der Server hat eine ungültige IMAP-Antwort gesendet.";

// The whole word must match, in any case: "ok" counts, "OKAY" does not. status may be null when
// only the yes or no matters, and it is left untouched when the word is no status.
bool is_status_word(std::string_view word, Status* status) {
    struct Entry {
        const char* word;
        Status status;
    };
    static const Entry entries[] = {{"OK", Status::ok},
                                    {"NO", Status::no},
                                    {"BAD", Status::bad},
                                    {"BYE", Status::bye},
                                    {"PREAUTH", Status::preauth}};
    for (const auto& e : entries) {
        if (equal_ignoring_ascii_case(word, e.word)) {
            if (status) *status = e.status;
            return true;
        }
    }
    return false;
}

// Whether the first line of a response is a status response or a continuation request: those
// end at their line break, and a "{5}" at their end is plain text, not a literal.
bool line_is_text_only(std::string_view line) {
    // A bare "+" has no space, so this test must come before the search for one, which would take
    // the line for data.
    if (!line.empty() && line.front() == '+') return true;
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view rest = line.substr(space + 1);
    std::size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    return is_status_word(word, nullptr);
}

// "{123}" or "~{123}" (or with "+") at the end of a line: the size of the literal that follows.
enum class Marker { none, literal, bad };
// In "* 1 FETCH (BODY[] {310}" the last "{" opens the marker and digits is "310". A line that ends
// in "}" without a usable number between the braces is bad rather than none, which makes feed
// refuse it.
Marker literal_marker(std::string_view line, std::uint64_t* size) {
    if (line.empty() || line.back() != '}') return Marker::none;
    std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return Marker::none;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    // Ten digits are enough for 4294967295, the largest 32-bit size, and keep n far below the
    // 64-bit limit, so the sum below cannot overflow. 4294967296 passes here and fails the range
    // check.
    if (digits.empty() || digits.size() > 10) return Marker::bad;
    std::uint64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return Marker::bad;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > std::numeric_limits<std::uint32_t>::max()) return Marker::bad;
    *size = n;
    return Marker::literal;
}

// In a response code "]" is the closing bracket, so it ends an atom only there. Bytes from 0x80 up
// are no stop, so 8-bit atoms pass.
bool is_atom_stop(unsigned char c, bool in_code) {
    return c <= 0x20 || c == 0x7f || c == '(' || c == ')' || c == '"' || c == '{' ||
           (in_code && c == ']');
}

// Splits the data part of a response (several line texts with literals between them) into
// values, with an explicit stack instead of recursion so that nesting costs no native stack.
class Tokenizer {
  public:
    Tokenizer(std::vector<std::string>& texts, std::vector<std::string>& literals,
              std::size_t segment, std::size_t pos)
        : texts_(texts), literals_(literals), seg_(segment), pos_(pos) {}

    // Reads values until the end of the response, or (in_code) until the closing "]".
    Result<std::vector<Value>> values(bool in_code) {
        // stack[0] collects the top-level values and each open "(" adds one vector above it, so
        // the size is always one more than the current depth.
        std::vector<std::vector<Value>> stack(1);
        for (;;) {
            std::string_view t = texts_[seg_];
            while (pos_ < t.size() && t[pos_] == ' ') ++pos_;
            if (pos_ >= t.size()) {
                // A segment only ends early at a literal marker, which is consumed with its data.
                if (seg_ + 1 < texts_.size()) return fail(malformed_sentence);
                // Running out of text is a normal end only for plain data with every list closed;
                // a code has to end at its "]".
                if (in_code || stack.size() != 1) return fail(malformed_sentence);
                return std::move(stack.back());
            }
            unsigned char c = static_cast<unsigned char>(t[pos_]);
            if (c == '(') {
                // With 64 lists open the size is 65, so the 65th nested "(" is refused.
                if (stack.size() > ResponseParser::max_depth) return fail(malformed_sentence);
                stack.emplace_back();
                ++pos_;
                continue;
            }
            if (c == ')') {
                if (stack.size() == 1) return fail(malformed_sentence);
                Value list;
                list.type = Value::Type::list;
                // The items are taken before the pop, and the pop comes before the push so that
                // back() is then the enclosing list: "(a (b))" ends as one list holding a and a
                // list with b.
                list.items = std::move(stack.back());
                stack.pop_back();
                stack.back().push_back(std::move(list));
                ++pos_;
                continue;
            }
            // A "]" inside an open list does not end the code; it falls through to atom(), which
            // can take no byte and fails.
            if (in_code && c == ']' && stack.size() == 1) {
                ++pos_;
                return std::move(stack.back());
            }
            Value v;
            if (c == '"') {
                QUILL_TRY(quoted(v));
            } else if (c == '{' || (c == '~' && pos_ + 1 < t.size() && t[pos_ + 1] == '{')) {
                QUILL_TRY(literal(v));
            } else {
                QUILL_TRY(atom(v, in_code));
            }
            stack.back().push_back(std::move(v));
        }
    }

    std::size_t segment() const { return seg_; }
    std::size_t pos() const { return pos_; }

  private:
    // Copies whole runs between escapes; run marks the first byte not yet copied. For the content
    // a\"b it appends a, then the quote, then b. The string cannot continue in the next text, so a
    // missing closing quote fails at the end of this one.
    Result<void> quoted(Value& v) {
        std::string_view t = texts_[seg_];
        v.type = Value::Type::string;
        ++pos_;
        std::size_t run = pos_;
        for (;;) {
            if (pos_ >= t.size()) return fail(malformed_sentence);
            unsigned char c = static_cast<unsigned char>(t[pos_]);
            if (c == '"') {
                v.bytes.append(t.substr(run, pos_ - run));
                ++pos_;
                return {};
            }
            if (c == '\r' || c == '\n' || c == 0) return fail(malformed_sentence);
            if (c == '\\') {
                if (pos_ + 1 >= t.size() || (t[pos_ + 1] != '\\' && t[pos_ + 1] != '"'))
                    return fail(malformed_sentence);
                v.bytes.append(t.substr(run, pos_ - run));
                v.bytes.push_back(t[pos_ + 1]);
                pos_ += 2;
                run = pos_;
                continue;
            }
            ++pos_;
        }
    }

    // The content belonging to texts_[seg_] is literals_[seg_]. It is moved out, so a response can
    // be tokenized only once. Reading goes on at the start of the next text, which may be just
    // ")".
    Result<void> literal(Value& v) {
        std::string_view t = texts_[seg_];
        // The framing only ends a segment at a literal marker, so the marker runs to its end.
        std::size_t close = t.find('}', pos_);
        if (close == std::string_view::npos || close + 1 != t.size())
            return fail(malformed_sentence);
        if (seg_ >= literals_.size() || seg_ + 1 >= texts_.size()) return fail(malformed_sentence);
        v.type = Value::Type::string;
        v.literal = true;
        v.bytes = std::move(literals_[seg_]);
        ++seg_;
        pos_ = 0;
        return {};
    }

    // "BODY[TEXT]<0>" comes out as one atom, because after the closing bracket the loop goes on to
    // the next stop.
    Result<void> atom(Value& v, bool in_code) {
        std::string_view t = texts_[seg_];
        std::size_t start = pos_;
        while (pos_ < t.size()) {
            unsigned char c = static_cast<unsigned char>(t[pos_]);
            if (c == '[') {
                // A section such as BODY[HEADER.FIELDS (FROM TO)] belongs to the atom, spaces
                // and parentheses included, up to its closing bracket.
                std::size_t close = t.find(']', pos_);
                if (close == std::string_view::npos) return fail(malformed_sentence);
                for (std::size_t i = pos_; i < close; ++i) {
                    unsigned char s = static_cast<unsigned char>(t[i]);
                    if (s < 0x20 || s == 0x7f) return fail(malformed_sentence);
                }
                pos_ = close + 1;
                continue;
            }
            if (is_atom_stop(c, in_code)) break;
            ++pos_;
        }
        // No byte was taken, as with a control byte at the start. Without this check values()
        // would loop on the same position for ever.
        if (pos_ == start) return fail(malformed_sentence);
        if (pos_ < t.size()) {
            unsigned char c = static_cast<unsigned char>(t[pos_]);
            // A control byte, or "{" glued to an atom, is no separator the grammar knows.
            if (c < 0x20 || c == 0x7f || c == '{' || c == '"') return fail(malformed_sentence);
        }
        v.bytes.assign(t.substr(start, pos_ - start));
        // Only the bare word becomes nil; a quoted "NIL" is read by quoted() and stays a string.
        v.type = equal_ignoring_ascii_case(v.bytes, "NIL") ? Value::Type::nil : Value::Type::atom;
        if (v.is_nil()) v.bytes.clear();
        return {};
    }

    // The caller's vectors must outlive the tokenizer. The texts are only read, so views into them
    // stay valid, while literals_ loses the contents it hands out.
    std::vector<std::string>& texts_;
    std::vector<std::string>& literals_;
    std::size_t seg_;
    std::size_t pos_;
};

// Refuses "+" and "*", which mark continuations and untagged lines, and the 8-bit bytes that
// is_atom_stop lets through.
bool valid_tag(std::string_view tag) {
    if (tag.empty()) return false;
    for (unsigned char c : tag) {
        if (is_atom_stop(c, true) || c == '+' || c == '%' || c == '*' || c == '\\' || c >= 0x80)
            return false;
    }
    return true;
}

}  // namespace

// Only a to z is folded, by the fixed distance of 32 to the capitals, so the locale plays no part
// and bytes from 0x80 up must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool Value::is_atom(std::string_view word) const {
    return type == Type::atom && equal_ignoring_ascii_case(bytes, word);
}

// The view points into bytes and lives only as long as this value stays unchanged. NIL gives
// nullopt, an empty quoted string an empty view.
std::optional<std::string_view> Value::astring() const {
    if (type == Type::atom || type == Type::string) return std::string_view(bytes);
    return std::nullopt;
}

// The largest 64-bit number has twenty digits; from_chars reports an overflow within that length,
// and the end test refuses "12a". A quoted "12" is a string and gives no number.
std::optional<std::uint64_t> Value::number64() const {
    if (type != Type::atom || bytes.empty() || bytes.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), n);
    if (ec != std::errc() || end != bytes.data() + bytes.size()) return std::nullopt;
    return n;
}

std::optional<std::uint32_t> Value::number32() const {
    auto n = number64();
    // The range test comes before the cast, which would turn 4294967296 into 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::string Response::name() const {
    if (kind != Kind::untagged || is_status() || data.empty()) return {};
    // The 64-bit test is wider than number(), so data led by a number above 32 bits still has a
    // name although number() gives nothing.
    if (data[0].number64()) {
        if (data.size() > 1 && data[1].is_atom()) return upper_ascii(data[1].bytes);
        return {};
    }
    if (data[0].is_atom()) return upper_ascii(data[0].bytes);
    return {};
}

std::optional<std::uint32_t> Response::number() const {
    if (kind != Kind::untagged || is_status() || data.empty()) return std::nullopt;
    return data[0].number32();
}

std::string Response::code_name() const {
    if (code.empty() || !code[0].is_atom()) return {};
    return upper_ascii(code[0].bytes);
}

Result<Response> parse_response(std::vector<std::string> texts, std::vector<std::string> literals) {
    if (texts.empty()) return fail(malformed_sentence);
    Response r;
    std::string_view first = texts[0];
    if (!first.empty() && first.front() == '+') {
        if (texts.size() != 1) return fail(malformed_sentence);
        r.kind = Kind::continuation;
        std::string_view text = first.substr(1);
        if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        r.text.assign(text);
        r.line.assign(first);
        return r;
    }
    std::size_t space = first.find(' ');
    if (space == std::string_view::npos || space == 0) return fail(malformed_sentence);
    std::string_view tag = first.substr(0, space);
    if (tag == "*") {
        r.kind = Kind::untagged;
    } else if (valid_tag(tag)) {
        r.kind = Kind::tagged;
        r.tag.assign(tag);
    } else {
        return fail(malformed_sentence);
    }
    std::size_t word_start = space + 1;
    std::size_t word_end = first.find(' ', word_start);
    if (word_end == std::string_view::npos) word_end = first.size();
    std::string_view word = first.substr(word_start, word_end - word_start);
    Status status = Status::none;
    if (is_status_word(word, &status)) {
        if (texts.size() != 1) return fail(malformed_sentence);
        // BYE and PREAUTH exist only as untagged responses, so "A1 BYE" is refused.
        if (r.kind == Kind::tagged && status != Status::ok && status != Status::no &&
            status != Status::bad)
            return fail(malformed_sentence);
        r.status = status;
        r.line.assign(first);
        // In "* OK [UIDVALIDITY 3] hi" rest is 5, the position of "[", and the tokenizer starts at
        // 6. It stops at 20, just after "]"; the space is skipped and the text is "hi".
        std::size_t rest = word_end < first.size() ? word_end + 1 : first.size();
        if (rest < first.size() && first[rest] == '[') {
            std::vector<std::string> code_texts{std::string(first)};
            std::vector<std::string> none;
            Tokenizer tokens(code_texts, none, 0, rest + 1);
            auto code = tokens.values(true);
            if (code) {
                r.code = std::move(code).value();
                rest = tokens.pos();
                if (rest < first.size() && first[rest] == ' ') ++rest;
            }
            // An unreadable code stays part of the text: it is the server's prose, not data.
        }
        r.text.assign(first.substr(rest));
        // feed has already refused these bytes; the test covers direct calls of parse_response.
        for (unsigned char c : r.text)
            if (c == 0 || c == '\r' || c == '\n') return fail(malformed_sentence);
        return r;
    }
    if (r.kind == Kind::tagged) return fail(malformed_sentence);
    std::size_t data_from = space + 1;
    if (equal_ignoring_ascii_case(word, "SEARCH")) {
        // A search can name every message of a large folder: its leading numbers go straight
        // into a compact list instead of one value each. Whatever follows them (a MODSEQ list,
        // or anything a plain number is not) is read as always.
        Value name;
        name.bytes.assign(word);
        r.data.push_back(std::move(name));
        std::size_t pos = word_end;
        for (;;) {
            std::size_t at = pos;
            while (at < first.size() && first[at] == ' ') ++at;
            std::size_t end = at;
            while (end < first.size() && first[end] >= '0' && first[end] <= '9') ++end;
            // Stops at the first item that is not a plain number and leaves pos before it, so the
            // tokenizer reads it whole: "* SEARCH 4 9 (MODSEQ 12)" gives numbers 4 and 9 and the
            // data SEARCH and (MODSEQ 12).
            if (end == at || end - at > 10 || (end < first.size() && first[end] != ' ')) break;
            std::uint64_t n = 0;
            std::from_chars(first.data() + at, first.data() + end, n);
            // 5000000000 has ten digits but does not fit into 32 bits; it and everything after it
            // go into data.
            if (n > std::numeric_limits<std::uint32_t>::max()) break;
            r.numbers.push_back(static_cast<std::uint32_t>(n));
            pos = end;
        }
        data_from = pos;
    }
    Tokenizer tokens(texts, literals, 0, data_from);
    auto values = QUILL_TRY(tokens.values(false));
    if (r.data.empty())
        r.data = std::move(values);
    else
        std::move(values.begin(), values.end(), std::back_inserter(r.data));
    if (r.data.empty()) return fail(malformed_sentence);
    return r;
}

// Drops the unfinished response but keeps ready_, so responses completed before the bad bytes can
// still be taken with next.
Result<void> ResponseParser::refuse() {
    failed_ = true;
    texts_.clear();
    literals_.clear();
    current_.clear();
    return fail(malformed_sentence);
}

// The texts_ test matters right after a literal's last byte, when state_ is line again and
// current_ is still empty.
bool ResponseParser::partial() const {
    return state_ == State::literal || !current_.empty() || !texts_.empty();
}

Result<void> ResponseParser::feed(std::string_view bytes) {
    if (failed_) return fail(malformed_sentence);
    while (!bytes.empty()) {
        if (state_ == State::literal) {
            std::size_t take = literal_left_ < bytes.size()
                                   ? static_cast<std::size_t>(literal_left_)
                                   : bytes.size();
            literals_.back().append(bytes.data(), take);
            literal_left_ -= take;
            bytes.remove_prefix(take);
            if (literal_left_ == 0) state_ = State::line;
            continue;
        }
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        std::size_t take =
            nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data()) + 1
               : bytes.size();
        // Counts every line of the response, line breaks included, but no literal bytes. The check
        // comes before the append so that current_ cannot grow past the bound.
        text_bytes_ += take;
        if (text_bytes_ > max_text_bytes) return refuse();
        current_.append(bytes.data(), take);
        bytes.remove_prefix(take);
        // Without a line feed the input is used up and current_ keeps the partial line, so CR and
        // LF may arrive in separate calls.
        if (!nl) continue;
        // A complete line: it must end in CR LF and carry no other CR, LF or NUL.
        if (current_.size() < 2 || current_[current_.size() - 2] != '\r') return refuse();
        current_.resize(current_.size() - 2);
        if (current_.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return refuse();
        // Decided once, by the first line; lines that follow a literal keep the answer.
        if (texts_.empty()) line_may_have_literals_ = !line_is_text_only(current_);
        std::uint64_t size = 0;
        Marker marker = line_may_have_literals_ ? literal_marker(current_, &size) : Marker::none;
        if (marker == Marker::bad) return refuse();
        texts_.push_back(std::move(current_));
        current_.clear();
        if (marker == Marker::literal) {
            // The entry exists before its content arrives, so literals_.back() is the one being
            // filled. With size 0 it stays empty and the next byte already belongs to the
            // following line.
            literals_.emplace_back();
            literal_left_ = size;
            state_ = size > 0 ? State::literal : State::line;
            continue;
        }
        QUILL_TRY(finish_response());
    }
    return {};
}

// The moved-from vectors are cleared to put them in a known state for the next response. A parse
// error goes through refuse(), so that it also stops the parser.
Result<void> ResponseParser::finish_response() {
    auto parsed = parse_response(std::move(texts_), std::move(literals_));
    texts_.clear();
    literals_.clear();
    text_bytes_ = 0;
    if (!parsed) return refuse();
    ready_.push_back(std::move(parsed).value());
    return {};
}

// One feed can complete several responses; they come out in order of arrival, and nullopt means
// the queue is empty.
std::optional<Response> ResponseParser::next() {
    if (ready_.empty()) return std::nullopt;
    Response r = std::move(ready_.front());
    ready_.pop_front();
    return r;
}

}  // namespace quill::platform::imap
