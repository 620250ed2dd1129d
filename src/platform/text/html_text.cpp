/*
 * Renders HTML as wrapped plain text: libxml2 builds a tree, a Renderer walks it and collects
 * finished lines, and finish() joins them. Text first gathers in inline_ with its white space
 * collapsed, is flushed when a block begins or ends, and is then broken into lines that
 * emit_line() starts with the quotation and list marks in force. Open elements sit on a stack of
 * frames, and their marks on a second stack that must rise and fall with it. Blank lines between
 * paragraphs are only requested and are written by the next line of text, so several requests give
 * one blank line. Links are numbered as they close and listed at the end. A Renderer serves one
 * document: render() first, then finish() once.
 */
#include "platform/text/html_text.hpp"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quill::platform::text {

namespace {

// add_text() drops control characters, so one of these in inline_ can only come from cell_gap().
constexpr char kCellGap = '\x1f';  // stands between table cells until lines are laid out
constexpr std::string_view kCellGapText = "  ";

std::once_flag xml_once;

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Decodes one code point at offset; malformed bytes give U+FFFD and advance by one.
UChar32 next_code_point(std::string_view text, std::size_t& offset) {
    // U8_NEXT reads the first byte without checking the length, so offset must be below
    // text.size().
    const auto* s = reinterpret_cast<const uint8_t*>(text.data() + offset);
    // No UTF-8 sequence is longer than four bytes, and the limit keeps the cast to 32 bits
    // harmless for long texts.
    int32_t length = static_cast<int32_t>(std::min<std::size_t>(text.size() - offset, 4));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    offset += static_cast<std::size_t>(std::max<int32_t>(i, 1));
    return c < 0 ? 0xFFFD : c;
}

// Appends nothing when c cannot be encoded, such as a surrogate, because U8_APPEND then sets
// error.
void append_code_point(std::string& out, UChar32 c) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, 4, c, error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// Columns on a fixed-width display: a combining accent or a zero width joiner takes 0, a wide or
// fullwidth East Asian character 2, the rest 1. Two wide emoji around a joiner therefore count 2 +
// 0 + 2 = 4.
std::size_t code_point_columns(UChar32 c) {
    int8_t type = u_charType(c);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
    int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return (width == U_EA_WIDE || width == U_EA_FULLWIDTH) ? 2 : 1;
}

// The no-break space counts as ordinary white space here, so runs of it used as padding shrink to
// one blank, at which a line may also break.
bool is_collapsible_space(UChar32 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0xA0;
}

// Characters that take no place and carry nothing for a reader of plain text.
bool is_dropped(UChar32 c) {
    // Tab, line feed and carriage return fall in this range too, so a caller must deal with white
    // space before asking.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return true;
    return c == 0x200B || c == 0x2060 || c == 0xFEFF || c == 0x00AD || c == 0x180E;
}

// Joiners are kept inside words (emoji sequences, scripts that need them).
bool is_joiner(UChar32 c) {
    return c == 0x200C || c == 0x200D || c == 0x034F;
}

// A joiner joins only between two characters; at the edge of a word it is padding.
std::string_view strip_joiners(std::string_view word) {
    for (;;) {
        std::size_t offset = 0;
        if (word.empty() || !is_joiner(next_code_point(word, offset))) break;
        word.remove_prefix(offset);
    }
    while (!word.empty()) {
        // Steps back over continuation bytes (10xxxxxx) to the lead byte: a final U+200D is E2 80
        // 8D, so the walk passes 8D and 80 and stops on E2.
        std::size_t start = word.size();
        do {
            --start;
        } while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80);
        std::size_t offset = start;
        if (!is_joiner(next_code_point(word, offset))) break;
        word.remove_suffix(word.size() - start);
    }
    return word;
}

// Cuts only the blank U+0020, not tabs or cell gaps. The result is a view into the caller's text
// and must not outlive it.
std::string_view rtrim(std::string_view text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return rtrim(text);
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences survive and the length does not
// change.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The layout role of an element. With skip the whole subtree is left out; with other the element
// has no effect of its own, but its children are still walked.
enum class Tag {
    other,
    skip,
    inline_break,
    block,
    paragraph,
    heading,
    pre,
    blockquote,
    list_unordered,
    list_ordered,
    list_item,
    definition_term,
    definition_description,
    table,
    row,
    cell,
    rule,
    image,
    link,
};

// Expects the name in lower case. Unknown elements become Tag::other, so their text still reaches
// the reader. The keys view string literals, which live as long as the static map.
Tag classify(std::string_view name) {
    static const std::unordered_map<std::string_view, Tag> tags = {
        {"head", Tag::skip},
        {"script", Tag::skip},
        {"style", Tag::skip},
        {"template", Tag::skip},
        {"title", Tag::skip},
        {"svg", Tag::skip},
        {"math", Tag::skip},
        {"select", Tag::skip},
        {"datalist", Tag::skip},
        {"iframe", Tag::skip},
        {"object", Tag::skip},
        {"noframes", Tag::skip},
        {"meta", Tag::skip},
        {"link", Tag::skip},
        {"base", Tag::skip},
        {"br", Tag::inline_break},
        {"div", Tag::block},
        {"section", Tag::block},
        {"article", Tag::block},
        {"header", Tag::block},
        {"footer", Tag::block},
        {"main", Tag::block},
        {"nav", Tag::block},
        {"aside", Tag::block},
        {"center", Tag::block},
        {"form", Tag::block},
        {"figcaption", Tag::block},
        {"caption", Tag::block},
        {"legend", Tag::block},
        {"summary", Tag::block},
        {"option", Tag::block},
        {"html", Tag::block},
        {"body", Tag::block},
        {"hgroup", Tag::block},
        {"tbody", Tag::block},
        {"thead", Tag::block},
        {"tfoot", Tag::block},
        {"p", Tag::paragraph},
        {"address", Tag::paragraph},
        {"figure", Tag::paragraph},
        {"fieldset", Tag::paragraph},
        {"details", Tag::paragraph},
        {"dl", Tag::paragraph},
        {"h1", Tag::heading},
        {"h2", Tag::heading},
        {"h3", Tag::heading},
        {"h4", Tag::heading},
        {"h5", Tag::heading},
        {"h6", Tag::heading},
        {"pre", Tag::pre},
        {"listing", Tag::pre},
        {"xmp", Tag::pre},
        {"plaintext", Tag::pre},
        {"blockquote", Tag::blockquote},
        {"ul", Tag::list_unordered},
        {"menu", Tag::list_unordered},
        {"dir", Tag::list_unordered},
        {"ol", Tag::list_ordered},
        {"li", Tag::list_item},
        {"dt", Tag::definition_term},
        {"dd", Tag::definition_description},
        {"table", Tag::table},
        {"tr", Tag::row},
        {"td", Tag::cell},
        {"th", Tag::cell},
        {"hr", Tag::rule},
        {"img", Tag::image},
        {"a", Tag::link},
    };
    auto found = tags.find(name);
    return found == tags.end() ? Tag::other : found->second;
}

// xmlGetProp returns a copy that the caller must release with xmlFree. A missing attribute gives
// nothing, an empty one an empty string.
std::optional<std::string> attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) return std::nullopt;
    std::string result(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return result;
}

// Takes an optional sign and one to nine digits, with blanks around them allowed: " -5 " gives -5,
// while "3a", "+" and a number of ten digits give nothing.
std::optional<long long> integer_attribute(xmlNode* node, const char* name) {
    auto value = attribute(node, name);
    if (!value) return std::nullopt;
    std::string_view text = trim(*value);
    if (text.empty()) return std::nullopt;
    bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 9) return std::nullopt;  // keeps markers short
    long long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return negative ? -number : number;
}

// The address a link mark refers to, or nothing for links a reader cannot follow.
std::optional<std::string> followable(std::string_view href) {
    std::string_view target = trim(href);
    std::string lower = lower_ascii(target);
    // Schemes are compared in lower case, but the target is returned as written, since the rest of
    // it may depend on case. A bare scheme with nothing after it is refused, as are relative
    // targets and fragments.
    for (std::string_view scheme : {"http://", "https://", "ftp://", "mailto:"}) {
        if (lower.rfind(scheme, 0) == 0 && lower.size() > scheme.size()) return std::string(target);
    }
    return std::nullopt;
}

// A link whose text already shows its target needs no mark.
bool text_shows_target(std::string_view text, std::string_view target) {
    std::string t = lower_ascii(trim(text));
    std::string u = lower_ascii(target);
    auto strip = [](std::string& s, std::string_view prefix) {
        if (s.rfind(prefix, 0) == 0) s.erase(0, prefix.size());
    };
    for (std::string* s : {&t, &u}) {
        strip(*s, "mailto:");
        strip(*s, "https://");
        strip(*s, "http://");
        strip(*s, "ftp://");
        strip(*s, "www.");
        while (!s->empty() && s->back() == '/') s->pop_back();
    }
    // The scheme is already gone from u, so the original target is asked. Only mail targets lose
    // their query: "mailto:office?subject=Hi" compares as "office", whereas the query of a web
    // target stays part of the comparison.
    if (auto query = u.find('?'); query != std::string::npos && target.size() >= 7 &&
                                  lower_ascii(target.substr(0, 7)) == "mailto:") {
        u.erase(query);
    }
    return t == u;
}

// One level of quotation or indentation; a line starts with all levels joined from the outermost
// in. For a list item numbered 12, first is "12. " and rest is four blanks.
struct Prefix {
    std::string first;  // on the first line written under it (a list marker)
    std::string rest;   // on every later line
    bool used = false;
};

// State of one open element, pushed by enter() and popped by leave().
struct Frame {
    Tag tag = Tag::other;
    // False when push_prefix() refused the level; leave() must then not pop, or it would remove
    // the mark of an outer element.
    bool pushed_prefix = false;
    // lists
    bool ordered = false;
    long long next_number = 1;
    // rows
    int cells = 0;
    // links
    std::optional<std::string> target;
    // The words inside the link without marks, used on closing to decide whether the link needs a
    // mark.
    std::string link_text;
};

class Renderer {
  public:
    // A width of 0 becomes 1, so there is room for at least one column.
    explicit Renderer(std::size_t width) : width_(std::max<std::size_t>(width, 1)) {}

    // Walks depth first over the parent and sibling pointers instead of by recursion, so deep
    // nesting uses no call stack. Each node for which enter() returned true gets exactly one
    // leave(), after its children.
    void render(xmlNode* root) {
        xmlNode* node = root;
        while (node) {
            bool descend = enter(node);
            if (descend && node->children) {
                node = node->children;
                continue;
            }
            // Climbs from a finished node until one has a next sibling. A node that enter() turned
            // down has no frame, so it gets no leave().
            while (node) {
                if (descend) leave(node);
                descend = true;  // every ancestor was descended into
                // Tested before the sibling, so the walk never goes beyond root.
                if (node == root) {
                    node = nullptr;
                    break;
                }
                if (node->next) {
                    node = node->next;
                    break;
                }
                node = node->parent;
            }
        }
    }

    std::string finish() {
        flush();
        if (!links_.empty()) {
            // Sets the link list apart by an unquoted blank line and writes it without marks. If
            // no text was written before it, emit_line() drops the request.
            pending_blank_ = true;
            pending_blank_prefix_.clear();
            prefixes_.clear();
            for (std::size_t i = 0; i < links_.size(); ++i) {
                wrap_words("[" + std::to_string(i + 1) + "] " + links_[i]);
            }
        }
        // Blank lines at either end are cut, for example those left by line breaks at the end of a
        // message. The result has no final newline.
        std::size_t begin = 0;
        std::size_t end = lines_.size();
        while (begin < end && blank_[begin]) ++begin;
        while (end > begin && blank_[end - 1]) --end;
        std::string out;
        for (std::size_t i = begin; i < end; ++i) {
            if (i > begin) out.push_back('\n');
            out.append(lines_[i]);
        }
        return out;
    }

  private:
    // Returns whether the node's children are to be walked (and leave() to be called).
    bool enter(xmlNode* node) {
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content) add_text(reinterpret_cast<const char*>(node->content));
            return false;
        }
        // Comments, processing instructions and other node types end here and leave no trace in
        // the text.
        if (node->type != XML_ELEMENT_NODE || !node->name) return false;
        Tag tag = classify(lower_ascii(reinterpret_cast<const char*>(node->name)));
        if (tag == Tag::skip) return false;
        Frame frame;
        frame.tag = tag;
        switch (tag) {
            case Tag::inline_break:
                // Only adds a newline to inline_; the text before and after the break stays in one
                // piece until the next flush.
                hard_break();
                break;
            case Tag::block:
            case Tag::row:
            case Tag::definition_term:
                // Ends the current line without asking for a blank one. flush() does nothing when
                // no text is waiting, so nested blocks add no empty lines.
                flush();
                break;
            case Tag::paragraph:
            case Tag::heading:
            case Tag::table:
                paragraph_break();
                break;
            case Tag::pre:
                paragraph_break();
                ++pre_depth_;
                break;
            case Tag::blockquote:
                paragraph_break();
                // The break comes first: it writes the waiting text under the old marks and
                // requests the blank line without the new "> ".
                frame.pushed_prefix = push_prefix("> ", "> ");
                break;
            case Tag::list_unordered:
            case Tag::list_ordered:
                // A list nested in an item follows the item's text directly; only a list outside
                // items is set off by blank lines.
                if (inside_list_item()) {
                    flush();
                } else {
                    paragraph_break();
                }
                frame.ordered = tag == Tag::list_ordered;
                frame.next_number =
                    frame.ordered ? integer_attribute(node, "start").value_or(1) : 1;
                break;
            case Tag::list_item: {
                flush();
                std::string marker = "- ";
                // Items of an unordered list, and items outside a list, keep the dash.
                if (Frame* list = innermost_list(); list && list->ordered) {
                    // A value restarts the count: value="7" gives "7. " and the next item "8. ".
                    if (auto value = integer_attribute(node, "value")) list->next_number = *value;
                    marker = std::to_string(list->next_number) + ". ";
                    if (list->next_number < 999999999) ++list->next_number;
                }
                // The later lines are indented by the marker's width, so wrapped text lines up:
                // four blanks below "10. ". The marker is written with the first line of text, so
                // an item without text shows none, though its number is used up.
                frame.pushed_prefix = push_prefix(marker, std::string(marker.size(), ' '));
                break;
            }
            case Tag::definition_description:
                flush();
                frame.pushed_prefix = push_prefix("  ", "  ");
                break;
            case Tag::cell:
                // The cells of a row share inline_ and are wrapped as one run of text. The gap
                // goes before the second and later cells; a cell with no row around it gets none.
                if (Frame* row = innermost(Tag::row)) {
                    if (row->cells++ > 0) cell_gap();
                }
                break;
            case Tag::rule:
                paragraph_break();
                // Written straight to the lines, which keeps the order because the paragraph break
                // has just emptied inline_.
                wrap_words("---");
                paragraph_break();
                break;
            case Tag::image:
                // The alternative text is treated as words of the page, so a linked image can earn
                // its link a mark.
                if (auto alt = attribute(node, "alt")) add_text(*alt);
                break;
            case Tag::link:
                if (auto href = attribute(node, "href")) frame.target = followable(*href);
                break;
            case Tag::other:
            case Tag::skip:
                break;
        }
        // Pushed only after the switch, so the lookups above see the ancestors and not the element
        // itself.
        frames_.push_back(std::move(frame));
        return true;
    }

    void leave(xmlNode* node) {
        if (node->type != XML_ELEMENT_NODE || frames_.empty()) return;
        // Popped before the switch, so innermost(Tag::link) below finds the enclosing link and not
        // this one.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        switch (frame.tag) {
            case Tag::block:
            case Tag::row:
            case Tag::definition_term:
                flush();
                break;
            case Tag::paragraph:
            case Tag::heading:
            case Tag::table:
                paragraph_break();
                break;
            case Tag::pre:
                flush();
                --pre_depth_;
                paragraph_break();
                break;
            case Tag::blockquote:
                // The order matters: the last quoted text needs the mark still in place, while the
                // blank line after it must be requested once the mark is gone.
                flush();
                pop_prefix(frame);
                paragraph_break();
                break;
            case Tag::list_unordered:
            case Tag::list_ordered:
                if (inside_list_item()) {
                    flush();
                } else {
                    paragraph_break();
                }
                break;
            case Tag::list_item:
            case Tag::definition_description:
                // The item's last text must be written before its indentation, or its still unused
                // marker, is popped.
                flush();
                pop_prefix(frame);
                break;
            case Tag::link:
                // A link without visible words gets no mark and does not appear in the list.
                if (frame.target && !trim(frame.link_text).empty() &&
                    !text_shows_target(frame.link_text, *frame.target)) {
                    add_raw("[" + std::to_string(link_number(*frame.target)) + "]");
                }
                // The link's words also belong to an enclosing link, if any.
                if (Frame* outer = innermost(Tag::link)) outer->link_text += frame.link_text;
                break;
            default:
                break;
        }
    }

    // The pointer refers into frames_ and is valid only until the next push or pop.
    Frame* innermost(Tag tag) {
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            if (it->tag == tag) return &*it;
        }
        return nullptr;
    }

    Frame* innermost_list() {
        for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
            if (it->tag == Tag::list_ordered || it->tag == Tag::list_unordered) return &*it;
        }
        return nullptr;
    }

    bool inside_list_item() { return innermost(Tag::list_item) != nullptr; }

    std::size_t link_number(const std::string& target) {
        // Number n belongs to links_[n - 1]. For a known target emplace() changes nothing, so
        // repeated links share one number and one entry.
        auto [found, added] = link_numbers_.emplace(target, links_.size() + 1);
        if (added) links_.push_back(target);
        return found->second;
    }

    // Deep nesting keeps its marks but stops indenting, so lines keep room for text.
    bool push_prefix(std::string first, std::string rest) {
        std::size_t current = 0;
        for (const Prefix& p : prefixes_) current += p.rest.size();
        // Indentation may take half the width. With width 40 the limit is 20: ten "> " levels fit
        // (18 + 2 = 20) and the eleventh is refused. A list marker is still written once, but the
        // lines below it get no further indent. Sizes in bytes serve as columns because these
        // marks are ASCII.
        if (current + rest.size() > width_ / 2) {
            if (first == rest) return false;
            rest.clear();
        }
        prefixes_.push_back(Prefix{std::move(first), std::move(rest), false});
        return true;
    }

    void pop_prefix(const Frame& frame) {
        if (frame.pushed_prefix && !prefixes_.empty()) prefixes_.pop_back();
    }

    // The line start for blank lines. It leaves Prefix::used alone, so a blank line neither shows
    // nor uses up a list marker.
    std::string rest_prefix() const {
        std::string prefix;
        for (const Prefix& p : prefixes_) prefix += p.rest;
        return prefix;
    }

    // Inline text -------------------------------------------------------------------------

    void add_text(std::string_view text) {
        std::string added;
        std::size_t offset = 0;
        if (pre_depth_ > 0) {
            // Starts from the column reached by earlier text nodes, so a tab after inline markup
            // still meets its tab stop.
            std::size_t column = inline_column_;
            while (offset < text.size()) {
                UChar32 c = next_code_point(text, offset);
                if (c == '\r') {
                    // A CR LF pair counts as one line end, a lone CR as another.
                    if (offset < text.size() && text[offset] == '\n') ++offset;
                    c = '\n';
                }
                if (c == '\n') {
                    added.push_back('\n');
                    column = 0;
                } else if (c == '\t') {
                    // Fills up to the next multiple of 8: at column 3 this adds 5 blanks, at
                    // column 8 a full 8.
                    std::size_t spaces = 8 - column % 8;
                    added.append(spaces, ' ');
                    column += spaces;
                } else if (c == 0xA0) {
                    added.push_back(' ');
                    ++column;
                } else if (!is_dropped(c)) {
                    append_code_point(added, c);
                    column += code_point_columns(c);
                }
            }
            // Makes flush() keep inner blanks and cut by columns. flush() clears it, so later text
            // inside the same element has to set it again.
            inline_pre_ = true;
            append_inline(added);
            return;
        }
        // Remembers white space until a character follows, so a run gives one blank. Dropped
        // characters do not reset it: blank, U+200B, blank is still one.
        bool space = false;
        while (offset < text.size()) {
            UChar32 c = next_code_point(text, offset);
            if (is_collapsible_space(c)) {
                space = true;
                continue;
            }
            if (is_dropped(c)) continue;
            if (space) {
                added.push_back(' ');
                space = false;
            }
            append_code_point(added, c);
        }
        // A blank at the end is kept, since the next text node may go on with another word.
        if (space) added.push_back(' ');
        // Collapse against what is already there.
        if (!added.empty() && added.front() == ' ') {
            // An empty inline_ counts as the start of a line, where a leading blank vanishes. "a "
            // followed by " b" gives "a b".
            char last = inline_.empty() ? '\n' : inline_.back();
            if (last == ' ' || last == '\n' || last == kCellGap) added.erase(0, 1);
        }
        append_inline(added);
    }

    void append_inline(const std::string& added) {
        inline_ += added;
        track_column(added);
        // Only the innermost link collects; an enclosing one receives it when that closes.
        if (Frame* link = innermost(Tag::link)) link->link_text += added;
    }

    // Text that is not collapsed (marks of links).
    void add_raw(const std::string& text) {
        // Leaves link_text alone, so the mark of an inner link does not count as words of an outer
        // one.
        inline_ += text;
        track_column(text);
    }

    // Keeps the column at the end of the inline text, for tab stops in preformatted text.
    void track_column(std::string_view added) {
        std::size_t newline = added.rfind('\n');
        // Only what follows the last newline counts: "ab\ncd" sets the column to 2, while "cd"
        // alone adds 2.
        if (newline == std::string_view::npos) {
            inline_column_ += text_columns(added);
        } else {
            inline_column_ = text_columns(added.substr(newline + 1));
        }
    }

    void hard_break() {
        while (!inline_.empty() && inline_.back() == ' ' && pre_depth_ == 0) inline_.pop_back();
        inline_.push_back('\n');
        inline_column_ = 0;
    }

    void cell_gap() {
        while (!inline_.empty() && inline_.back() == ' ') inline_.pop_back();
        // No gap at the start of a line or after another gap, so the cells "a", "" and "b" are
        // separated once.
        if (!inline_.empty() && inline_.back() != '\n' && inline_.back() != kCellGap) {
            inline_.push_back(kCellGap);
            inline_column_ += kCellGapText.size();
        }
    }

    // Blocks and lines --------------------------------------------------------------------

    void paragraph_break() {
        flush();
        // At the top there is nothing to set a blank line apart from.
        if (lines_.empty()) return;
        // Of several requests, the outermost wins: a blank line after a quotation is not quoted.
        std::string prefix(rtrim(rest_prefix()));
        // At the end of a quotation the inner paragraph asks with ">" and then the quotation
        // itself with an empty prefix; the shorter one replaces the first.
        if (!pending_blank_ || prefix.size() < pending_blank_prefix_.size()) {
            pending_blank_prefix_ = std::move(prefix);
        }
        pending_blank_ = true;
    }

    void flush() {
        if (inline_.empty()) return;
        std::string text;
        // Empties inline_ for the text to come; the segments below are views into text, which must
        // stay unchanged until they are written.
        text.swap(inline_);
        inline_column_ = 0;
        bool pre = inline_pre_;
        inline_pre_ = false;
        // A final newline closes the last line instead of opening an empty one: "a\n" gives one
        // line, "a\n\n" gives that line and a blank one.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::size_t start = 0;
        std::vector<std::string_view> segments;
        std::string_view all = text;
        for (;;) {
            std::size_t newline = all.find('\n', start);
            segments.push_back(all.substr(start, newline == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : newline - start));
            if (newline == std::string_view::npos) break;
            start = newline + 1;
        }
        for (std::string_view segment : segments) {
            if (pre) {
                hard_wrap(segment);
            } else if (trim(segment).empty()) {
                explicit_blank();
            } else {
                wrap_words(segment);
            }
        }
    }

    // Columns left beside the marks of the next line. The answer changes once a first marker has
    // been used, so callers ask again after each emit_line(). At least 1 is returned, which keeps
    // the wrapping loops moving.
    std::size_t available() const {
        std::size_t used = 0;
        for (const Prefix& p : prefixes_) used += text_columns(p.used ? p.rest : p.first);
        return width_ > used ? width_ - used : 1;
    }

    void wrap_words(std::string_view segment) {
        std::string line;
        std::size_t line_columns = 0;
        std::string_view separator;
        std::size_t offset = 0;
        bool first_word = true;
        while (offset <= segment.size()) {
            // Splits at a blank or at a cell gap, so a row may also be wrapped between two cells.
            std::size_t end = segment.find_first_of(std::string_view(" \x1f", 2), offset);
            if (end == std::string_view::npos) end = segment.size();
            std::string_view word = strip_joiners(segment.substr(offset, end - offset));
            std::string_view next_separator;
            if (end < segment.size()) {
                next_separator = segment[end] == kCellGap ? kCellGapText : std::string_view(" ");
            }
            if (!word.empty()) {
                std::size_t avail = available();
                std::size_t columns = text_columns(word);
                std::size_t gap = first_word ? 0 : text_columns(separator);
                // With 16 columns available, a line of 10, a one-column separator and a word of 5
                // just fit. When a word does not fit, its separator is dropped with the line
                // break.
                if (!line.empty() && line_columns + gap + columns <= avail) {
                    line.append(separator);
                    line.append(word);
                    line_columns += gap + columns;
                } else {
                    if (!line.empty()) {
                        emit_line(line);
                        line.clear();
                        line_columns = 0;
                        avail = available();
                    }
                    std::string_view rest = word;
                    std::size_t rest_columns = columns;
                    // A word wider than the line is cut: 25 columns with 10 available give 10, 10
                    // and 5, and the last piece stays open for the next word.
                    while (rest_columns > avail) {
                        Cut cut = columns_prefix(rest, avail);
                        emit_line(rest.substr(0, cut.bytes));
                        rest.remove_prefix(cut.bytes);
                        rest_columns -= cut.columns;
                        avail = available();
                    }
                    line.assign(rest);
                    line_columns = rest_columns;
                }
                first_word = false;
                separator = next_separator;
            } else if (!first_word && next_separator.size() > separator.size()) {
                separator = next_separator;  // a cell gap wins over a blank
            }
            if (end >= segment.size()) break;
            offset = end + 1;
        }
        if (!line.empty()) emit_line(line);
    }

    // Breaks preformatted text only where it exceeds the width, even inside a word, and keeps the
    // blanks within it.
    void hard_wrap(std::string_view segment) {
        std::string_view rest = rtrim(segment);
        if (rest.empty()) {
            explicit_blank();
            return;
        }
        // Counted once and then reduced by each cut, so a long line is not measured again for
        // every piece.
        std::size_t rest_columns = text_columns(rest);
        while (!rest.empty()) {
            std::size_t avail = available();
            Cut cut =
                rest_columns > avail ? columns_prefix(rest, avail) : Cut{rest.size(), rest_columns};
            emit_line(rest.substr(0, cut.bytes));
            rest.remove_prefix(cut.bytes);
            rest_columns -= cut.columns;
        }
    }

    struct Cut {
        std::size_t bytes;
        std::size_t columns;
    };

    // The longest start of text that fits in `columns` (at least one character).
    static Cut columns_prefix(std::string_view text, std::size_t columns) {
        std::size_t offset = 0;
        std::size_t used = 0;
        while (offset < text.size()) {
            std::size_t before = offset;
            UChar32 c = next_code_point(text, offset);
            std::size_t w = code_point_columns(c);
            // The first character is taken even if it is too wide, or the callers would loop
            // forever: a two-column character with 1 column available yields 2. Combining marks
            // add 0 and so stay with their base character.
            if (used + w > columns && before > 0) return Cut{before, used};
            used += w;
        }
        return Cut{offset, used};
    }

    void emit_line(std::string_view content) {
        if (pending_blank_) {
            // A requested blank line is written only between text; at the top or after another
            // blank line it is dropped.
            if (!lines_.empty() && !blank_.back()) push_line(pending_blank_prefix_, true);
            pending_blank_ = false;
        }
        std::string line;
        // All unused markers go on the same line: a quotation that opens a list item starts with
        // "- > " and continues with "  > ".
        for (Prefix& p : prefixes_) {
            line += p.used ? p.rest : p.first;
            p.used = true;
        }
        line.append(content);
        push_line(std::string(rtrim(line)), false);
    }

    void explicit_blank() {
        // Several empty lines in a row shrink to one, and none is written at the top.
        if (lines_.empty() || blank_.back()) return;
        // The line written here also meets a waiting request, which would otherwise remain set.
        pending_blank_ = false;
        push_line(std::string(rtrim(rest_prefix())), true);
    }

    // The one place that adds lines, so lines_ and blank_ keep the same length. The flag is needed
    // because a blank line inside a quotation holds ">" and is not an empty string.
    void push_line(std::string line, bool blank) {
        lines_.push_back(std::move(line));
        blank_.push_back(blank);
    }

    std::size_t width_;
    std::vector<std::string> lines_;
    std::vector<bool> blank_;
    // Text of the current block not yet broken into lines; it may hold newlines and cell gaps.
    std::string inline_;
    // Column at the end of inline_, counted without the quotation and list marks.
    std::size_t inline_column_ = 0;
    bool inline_pre_ = false;
    int pre_depth_ = 0;
    std::vector<Prefix> prefixes_;
    std::vector<Frame> frames_;
    bool pending_blank_ = false;
    std::string pending_blank_prefix_;
    std::vector<std::string> links_;
    std::unordered_map<std::string, std::size_t> link_numbers_;
};

}  // namespace

// Each ASCII byte counts as one column, control characters included, so text with newlines has to
// be split first. A malformed byte counts as the one column of U+FFFD.
std::size_t text_columns(std::string_view utf8) {
    std::size_t columns = 0;
    std::size_t offset = 0;
    while (offset < utf8.size()) {
        unsigned char byte = static_cast<unsigned char>(utf8[offset]);
        if (byte < 0x80) {
            ++offset;
            ++columns;
            continue;
        }
        columns += code_point_columns(next_code_point(utf8, offset));
    }
    return columns;
}

// Blank input, or a document without a root element, is a success with an empty string; only
// oversized input or a parser that returns no document is an error.
Result<std::string> html_to_plain_text(std::string_view html, std::size_t width) {
    if (trim(html).empty()) return std::string();
    // htmlReadMemory takes the size as an int, so a larger value would not survive the cast below.
    if (html.size() > static_cast<std::size_t>(INT_MAX)) {
        return fail("Der HTML-Text ist zu groß.");
    }
    std::call_once(xml_once, [] { xmlInitParser(); });
    // No network, no error output, and keep going on broken markup as mail needs.
    int options = HTML_PARSE_NONET | HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                  HTML_PARSE_NOWARNING | HTML_PARSE_COMPACT;
    // The encoding is given explicitly and takes precedence over a charset declared in the markup,
    // so html must already be UTF-8.
    std::unique_ptr<xmlDoc, DocFree> doc(
        htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
    if (!doc) return fail("Der HTML-Text konnte nicht gelesen werden.");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return std::string();
    Renderer renderer(width);
    renderer.render(root);
    return renderer.finish();
}

}  // namespace quill::platform::text
