/*
 * Turns parsed server responses into plain results. Most decoders walk the untagged responses of a
 * Reply, pick those with their name and read the values by position. LIST, STATUS, SEARCH and
 * FETCH are strict: one malformed response fails the whole result, while a missing one just gives
 * an empty list. Capabilities, namespace, mailbox state and APPENDUID are lenient and leave out
 * what they cannot read. FETCH decoding moves strings out of the reply, so anything else needed
 * from those responses must be read before it.
 */
#include "platform/imap/decode.hpp"

#include <utility>

namespace quill::platform::imap {

namespace {

constexpr const char* unreadable_sentence = "Die Antwort des IMAP-Servers ist unlesbar.";

// Values that are not atoms are skipped without an error. Callers pass start 1 to step over the
// name in front, or 0 for a bare list such as FLAGS.
std::vector<std::string> atoms_from(const std::vector<Value>& values, std::size_t start) {
    std::vector<std::string> out;
    for (std::size_t i = start; i < values.size(); ++i)
        if (values[i].is_atom()) out.push_back(values[i].bytes);
    return out;
}

// Section text compared without case and with runs of spaces folded: servers echo the header
// list of HEADER.FIELDS in their own spelling.
std::string fold_section(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ') {
            space = true;
            continue;
        }
        // A space is written only once the next character is known, so spaces at either end, after
        // "(" and before ")" vanish. "Header.Fields ( From  To )" becomes "HEADER.FIELDS (FROM
        // TO)".
        if (space && !out.empty() && out.back() != '(' && c != ')') out.push_back(' ');
        space = false;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    }
    return out;
}

}  // namespace

// The response code is looked at before the data, so a greeting such as "* OK [CAPABILITY
// IMAP4rev1 IDLE]" gives "IMAP4rev1" and "IDLE".
std::vector<std::string> capabilities_of(const Response& response) {
    if (response.code_name() == "CAPABILITY") return atoms_from(response.code, 1);
    if (response.name() == "CAPABILITY") return atoms_from(response.data, 1);
    return {};
}

// The first untagged response with a non-empty list wins; the code of the tagged answer is only
// the fallback. An empty result means that no capabilities were announced here, not that the
// server has none.
std::vector<std::string> capabilities_of(const Reply& reply) {
    for (const auto& r : reply.untagged) {
        auto caps = capabilities_of(r);
        if (!caps.empty()) return caps;
    }
    if (!reply.code.empty() && reply.code[0].is_atom("CAPABILITY"))
        return atoms_from(reply.code, 1);
    return {};
}

// Compares whole atoms: "AUTH" does not match "AUTH=XOAUTH2".
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
    for (const auto& c : capabilities)
        if (equal_ignoring_ascii_case(c, name)) return true;
    return false;
}

std::string ListEntry::attribute_text() const {
    std::string out;
    for (const auto& a : attributes) {
        if (!out.empty()) out.push_back(' ');
        out += a;
    }
    return out;
}

// Entries keep the server's order and duplicates. Values after the name, the extended data, are
// ignored.
Result<std::vector<ListEntry>> list_entries(const Reply& reply) {
    std::vector<ListEntry> out;
    for (const auto& r : reply.untagged) {
        if (r.name() != "LIST") continue;
        // * LIST (attributes) delimiter name [extended data]
        if (r.data.size() < 4 || !r.data[1].is_list()) return fail(unreadable_sentence);
        ListEntry e;
        for (const auto& a : r.data[1].items) {
            if (!a.is_atom()) return fail(unreadable_sentence);
            e.attributes.push_back(a.bytes);
        }
        if (r.data[2].is_string() || r.data[2].is_atom())
            e.delimiter = r.data[2].bytes;
        else if (!r.data[2].is_nil())
            return fail(unreadable_sentence);
        auto name = r.data[3].astring();
        if (!name) return fail(unreadable_sentence);
        e.name.assign(*name);
        out.push_back(std::move(e));
    }
    return out;
}

// The first NAMESPACE response decides, even when it is NIL or malformed; later ones are not
// tried.
std::optional<std::string> personal_namespace_of(const Reply& reply) {
    for (const auto& r : reply.untagged) {
        if (r.name() != "NAMESPACE") continue;
        // * NAMESPACE ((prefix delimiter) ...) other shared
        if (r.data.size() < 2 || !r.data[1].is_list() || r.data[1].items.empty()) return {};
        const Value& first = r.data[1].items.front();
        if (!first.is_list() || first.items.empty()) return {};
        auto prefix = first.items.front().astring();
        if (!prefix) return {};
        return std::string(*prefix);
    }
    return {};
}

Result<std::vector<StatusEntry>> status_entries(const Reply& reply) {
    std::vector<StatusEntry> out;
    for (const auto& r : reply.untagged) {
        if (r.name() != "STATUS") continue;
        if (r.data.size() < 3 || !r.data[2].is_list()) return fail(unreadable_sentence);
        auto name = r.data[1].astring();
        if (!name) return fail(unreadable_sentence);
        StatusEntry e;
        e.mailbox.assign(*name);
        const auto& items = r.data[2].items;
        // Names and numbers alternate, so an even count guarantees that items[i + 1] exists below.
        // "(MESSAGES 12 UNSEEN 3)" gives MESSAGES = 12 and UNSEEN = 3.
        if (items.size() % 2 != 0) return fail(unreadable_sentence);
        for (std::size_t i = 0; i < items.size(); i += 2) {
            auto n = items[i + 1].number64();
            if (!items[i].is_atom() || !n) return fail(unreadable_sentence);
            // Upper-casing the key lets callers look up "UNSEEN" whatever the server's spelling; a
            // repeated name keeps its last number.
            e.items[upper_ascii(items[i].bytes)] = *n;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Never fails: what the server did not send, or sent in unreadable form, stays unset, so callers
// must check each optional before use. When a value comes more than once, the last one counts.
MailboxState mailbox_state(const Reply& reply) {
    MailboxState s;
    // Handles one response code, from an untagged line such as "* OK [UIDVALIDITY 77]" or from the
    // tagged answer. read_only is only ever set here, never cleared.
    auto read_code = [&s](const std::vector<Value>& code) {
        if (code.empty() || !code[0].is_atom()) return;
        if (code[0].is_atom("UIDVALIDITY") && code.size() > 1) s.uidvalidity = code[1].number32();
        if (code[0].is_atom("UIDNEXT") && code.size() > 1) s.uidnext = code[1].number32();
        if (code[0].is_atom("READ-ONLY")) s.read_only = true;
    };
    for (const auto& r : reply.untagged) {
        if (r.is_status()) {
            read_code(r.code);
            continue;
        }
        std::string name = r.name();
        if (name == "EXISTS") s.exists = r.number();
        if (name == "RECENT") s.recent = r.number();
        if (name == "FLAGS" && r.data.size() > 1 && r.data[1].is_list())
            s.flags = atoms_from(r.data[1].items, 0);
    }
    // The tagged answer is read last because it arrives last; its code can carry READ-ONLY.
    read_code(reply.code);
    return s;
}

// Joins the UIDs of all SEARCH responses without sorting them or removing duplicates. Within one
// response, those in numbers come before those in data. A search without hits gives an empty list.
Result<std::vector<std::uint32_t>> search_uids(const Reply& reply) {
    std::vector<std::uint32_t> out;
    for (const auto& r : reply.untagged) {
        if (r.name() != "SEARCH") continue;
        out.insert(out.end(), r.numbers.begin(), r.numbers.end());
        for (std::size_t i = 1; i < r.data.size(); ++i) {
            // A trailing "(MODSEQ n)" of CONDSTORE servers is no UID.
            if (r.data[i].is_list()) continue;
            auto n = r.data[i].number32();
            if (!n) return fail(unreadable_sentence);
            out.push_back(*n);
        }
    }
    return out;
}

// Returns the first match, or null when the section was not sent. The pointer refers into bodies
// and is lost when that vector changes or the FetchData goes away. A body found this way can still
// have no data, for a NIL answer.
const FetchBody* FetchData::body(std::string_view section) const {
    std::string want = fold_section(section);
    for (const auto& b : bodies)
        if (fold_section(b.section) == want) return &b;
    return nullptr;
}

bool FetchData::has_flag(std::string_view flag) const {
    // Without a FLAGS item the flags are unknown, and the answer is false just as for a flag that
    // is not set.
    if (!flags) return false;
    for (const auto& f : *flags)
        if (equal_ignoring_ascii_case(f, flag)) return true;
    return false;
}

// Does not check that the response is a FETCH; the overload for a Reply filters by name first.
// Items are read in pairs and may come in any order, and those not sent stay unset in the result.
Result<FetchData> fetch_data(Response&& r) {
    // * n FETCH (name value name value ...)
    if (r.data.size() != 3 || !r.data[2].is_list()) return fail(unreadable_sentence);
    auto seq = r.data[0].number32();
    if (!seq) return fail(unreadable_sentence);
    FetchData f;
    f.sequence = *seq;
    auto& items = r.data[2].items;
    if (items.size() % 2 != 0) return fail(unreadable_sentence);
    for (std::size_t i = 0; i < items.size(); i += 2) {
        Value& name = items[i];
        Value& value = items[i + 1];
        if (!name.is_atom()) return fail(unreadable_sentence);
        std::string upper = upper_ascii(name.bytes);
        if (upper == "UID") {
            f.uid = value.number32();
            // IMAP UIDs start at 1, so 0 is treated as a broken answer.
            if (!f.uid || *f.uid == 0) return fail(unreadable_sentence);
        } else if (upper == "FLAGS") {
            if (!value.is_list()) return fail(unreadable_sentence);
            f.flags = atoms_from(value.items, 0);
        } else if (upper == "RFC822.SIZE") {
            f.size = value.number64();
            if (!f.size) return fail(unreadable_sentence);
        } else if (upper == "INTERNALDATE") {
            if (!value.is_string()) return fail(unreadable_sentence);
            f.internal_date = std::move(value.bytes);
        } else if ((upper.rfind("BODY[", 0) == 0 || upper.rfind("BINARY[", 0) == 0) &&
                   !value.is_list()) {
            std::size_t open = upper.find('[');
            std::size_t close = upper.find(']');
            if (close == std::string::npos) return fail(unreadable_sentence);
            FetchBody b;
            // The positions come from the upper-cased copy but fit the original too, as changing
            // ASCII case keeps the length. In "BODY[TEXT]<0>" open is 4 and close is 9, which
            // gives the section "TEXT" and the rest "<0>".
            b.section = name.bytes.substr(open + 1, close - open - 1);
            std::string_view rest = std::string_view(name.bytes).substr(close + 1);
            if (!rest.empty()) {
                // The shortest valid form is "<n>" with one digit; "<>" is refused.
                if (rest.size() < 3 || rest.front() != '<' || rest.back() != '>')
                    return fail(unreadable_sentence);
                Value origin;
                origin.bytes.assign(rest.substr(1, rest.size() - 2));
                b.origin = origin.number32();
                if (!b.origin) return fail(unreadable_sentence);
            }
            if (value.is_string())
                b.data = std::move(value.bytes);
            else if (!value.is_nil())
                return fail(unreadable_sentence);
            // A NIL section is stored as well, without data, so callers can tell it from a section
            // that was not sent.
            f.bodies.push_back(std::move(b));
        } else if (upper == "RFC822" || upper == "RFC822.HEADER" || upper == "RFC822.TEXT") {
            FetchBody b;
            // Maps the older item names to the section names of BODY[...], so body("HEADER") finds
            // an RFC822.HEADER answer too.
            b.section = upper == "RFC822" ? "" : (upper == "RFC822.HEADER" ? "HEADER" : "TEXT");
            if (value.is_string()) b.data = std::move(value.bytes);
            f.bodies.push_back(std::move(b));
        }
        // Other items (ENVELOPE, BODYSTRUCTURE, MODSEQ, ...) are not asked for by our commands.
    }
    return f;
}

// Gives one entry per FETCH response: two responses about the same message stay separate, and an
// entry may lack a UID. Its strings are moved, so the reply's FETCH responses are not to be read
// afterwards.
Result<std::vector<FetchData>> fetch_data(Reply&& reply) {
    std::vector<FetchData> out;
    for (auto& r : reply.untagged) {
        if (r.name() != "FETCH") continue;
        out.push_back(QUILL_TRY(fetch_data(std::move(r))));
    }
    return out;
}

// Reads only the code of the tagged answer: "[APPENDUID 77 12]" gives validity 77 and uid 12. No
// result is not a failed APPEND, as servers without UIDPLUS send no such code; success is told by
// the reply's status.
std::optional<AppendUid> append_uid(const Reply& reply) {
    const auto& c = reply.code;
    if (c.size() < 3 || !c[0].is_atom("APPENDUID")) return std::nullopt;
    auto validity = c[1].number32();
    auto uid = c[2].number32();
    if (!validity || !uid) return std::nullopt;
    return AppendUid{*validity, *uid};
}

}  // namespace quill::platform::imap
