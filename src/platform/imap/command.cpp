/*
 * Turns typed IMAP commands into the Wire that Client::execute sends. Each wire() feeds its words
 * and values in order to a CommandBuilder, which appends to the last of its texts; a literal
 * closes that text with its "{n}" marker and opens a new one, so there is one more text than
 * literals. A refused value only sets a flag, the chain runs on, and finish() turns the flag into
 * a failure. Literals are views, so the command's strings must outlive the Wire.
 */
#include "platform/imap/command.hpp"

namespace quill::platform::imap {

namespace {

constexpr const char* refused_sentence = "Der Wert kann nicht an den IMAP-Server gesendet werden.";

bool printable_ascii(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

}  // namespace

// Only the texts are wiped; literals are views of bytes that belong to someone else.
Wire::~Wire() {
    if (!secret) return;
    for (auto& t : texts) crypto::wipe_string(t);
}

bool sendable(std::string_view bytes) {
    for (unsigned char c : bytes)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

// Does not check for CR, LF or NUL, so string() calls sendable() first. The value a"b goes out as
// "a\"b".
std::string quoted(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    for (char c : bytes) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// An empty list gives an empty text, which word() refuses, so a command without UIDs fails before
// it is sent.
std::string uid_set(const std::vector<std::uint32_t>& uids) {
    std::string out;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(uids[i]);
    }
    return out;
}

// Looks only at the end of the last text and the start of the next piece. The pieces OR, (, A, ),
// (, B, ) become "OR (A) (B)".
void CommandBuilder::space_before(std::string_view next) {
    std::string& t = texts_.back();
    bool line_start = texts_.size() == 1 && t.empty();
    // A literal's line continues right after its bytes; the space goes there as in " {n}".
    bool after_literal = texts_.size() > 1 && t.empty();
    if (line_start) return;
    if (!after_literal && !t.empty() && t.back() == '(') return;
    if (!next.empty() && next.front() == ')') return;
    t.push_back(' ');
}

CommandBuilder& CommandBuilder::word(std::string_view text) {
    if (text.empty() || !printable_ascii(text)) {
        refused_ = true;
        return *this;
    }
    space_before(text);
    texts_.back().append(text);
    return *this;
}

CommandBuilder& CommandBuilder::string(std::string_view bytes) {
    if (!sendable(bytes)) {
        refused_ = true;
        return *this;
    }
    // A tab or an 8-bit byte passes sendable() but not this test. "Entwürfe" in UTF-8 becomes the
    // marker {9}, since the length counts bytes, not characters.
    if (!printable_ascii(bytes)) return literal(bytes);
    // The opening quote is passed instead of the value, so a value that starts with ")" still gets
    // its space.
    space_before("\"");
    texts_.back().append(quoted(bytes));
    return *this;
}

CommandBuilder& CommandBuilder::literal(std::string_view bytes) {
    space_before("{");
    std::string& t = texts_.back();
    t.push_back('{');
    t.append(std::to_string(bytes.size()));
    t.push_back('}');
    literals_.push_back(bytes);
    // What follows the literal goes into this new text; it stays empty when the literal is the
    // last piece.
    texts_.emplace_back();
    return *this;
}

CommandBuilder& CommandBuilder::secret() {
    secret_ = true;
    return *this;
}

Result<Wire> CommandBuilder::finish() {
    Wire wire;
    wire.secret = secret_;
    wire.texts = std::move(texts_);
    wire.literals = std::move(literals_);
    // Restores the one empty text that space_before() and the next piece rely on, as back() needs
    // an element.
    texts_ = {std::string()};
    literals_.clear();
    // A refused value must not leave a half-built credential line behind.
    if (refused_) return fail(refused_sentence);
    return wire;
}

SearchCriteria& SearchCriteria::key(std::string_view fixed_text) {
    pieces_.push_back({false, std::string(fixed_text)});
    return *this;
}

SearchCriteria& SearchCriteria::value(std::string_view outside_text) {
    pieces_.push_back({true, std::string(outside_text)});
    return *this;
}

SearchCriteria& SearchCriteria::open() {
    return key("(");
}
SearchCriteria& SearchCriteria::close() {
    return key(")");
}

// Literals point into the pieces of this object, so the criteria must stay alive and unchanged
// until the Wire is sent.
void SearchCriteria::append_to(CommandBuilder& builder) const {
    for (const auto& p : pieces_) {
        if (p.is_value)
            builder.string(p.text);
        else
            builder.word(p.text);
    }
}

Result<Wire> Capability::wire() const {
    return CommandBuilder().word("CAPABILITY").finish();
}
Result<Wire> Namespace::wire() const {
    return CommandBuilder().word("NAMESPACE").finish();
}
Result<Wire> Noop::wire() const {
    return CommandBuilder().word("NOOP").finish();
}
Result<Wire> Logout::wire() const {
    return CommandBuilder().word("LOGOUT").finish();
}
Result<Wire> Idle::wire() const {
    return CommandBuilder().word("IDLE").finish();
}

Result<Wire> Login::wire() const {
    return CommandBuilder().secret().word("LOGIN").string(username).string(password).finish();
}

Result<Wire> Authenticate::wire() const {
    return CommandBuilder().word("AUTHENTICATE").word(mechanism).finish();
}

Result<Wire> List::wire() const {
    CommandBuilder b;
    b.word("LIST").string(reference);
    // A lone wildcard goes out bare, as in LIST "" *; other patterns take the quoted or literal
    // path of a value.
    if (pattern == "*" || pattern == "%")
        b.word(pattern);
    else
        b.string(pattern);
    return b.finish();
}

Result<Wire> StatusCommand::wire() const {
    return CommandBuilder().word("STATUS").string(mailbox).word(items).finish();
}

Result<Wire> Select::wire() const {
    return CommandBuilder().word(read_only ? "EXAMINE" : "SELECT").string(mailbox).finish();
}

Result<Wire> UidSearch::wire() const {
    CommandBuilder b;
    b.word("UID SEARCH");
    criteria->append_to(b);
    return b.finish();
}

Result<Wire> UidFetch::wire() const {
    return CommandBuilder().word("UID FETCH").word(set).word(items).finish();
}

Result<Wire> UidStore::wire() const {
    return CommandBuilder().word("UID STORE").word(set).word(action).word(flags).finish();
}

Result<Wire> UidMove::wire() const {
    return CommandBuilder().word("UID MOVE").word(set).string(mailbox).finish();
}

Result<Wire> UidCopy::wire() const {
    return CommandBuilder().word("UID COPY").word(set).string(mailbox).finish();
}

Result<Wire> UidExpunge::wire() const {
    return CommandBuilder().word("UID EXPUNGE").word(set).finish();
}

Result<Wire> Append::wire() const {
    // The message skips the sendable() check: its length is announced first, so CR and LF in it
    // cannot end the command line.
    return CommandBuilder().word("APPEND").string(mailbox).word(flags).literal(message).finish();
}

}  // namespace quill::platform::imap
