// The serializer and one small type per command. Each type knows its exact text; any value that
// comes from outside (a mailbox name, a user name, a search text) goes out as a quoted string, or
// as a literal when it holds 8-bit bytes, and a value with CR, LF or NUL is refused: it could
// otherwise end the command line and start another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"

namespace quill::platform::imap {

// A command as it goes on the wire, without its tag: line texts with literals between them. Every
// text but the last ends in a literal marker "{n}"; the client waits for the server's go-ahead
// before it sends the literal. A literal is a view into the command that built it.
struct Wire {
    std::vector<std::string> texts;
    std::vector<std::string_view> literals;
    bool secret = false;  // wiped after sending (credentials)
    ~Wire();
    Wire() = default;
    Wire(Wire&&) = default;
    Wire& operator=(Wire&&) = default;
};

// Builds a command line piece by piece, with one space between pieces (none after "(" or before
// ")"), and remembers the first refused value.
class CommandBuilder {
  public:
    // A fixed protocol text of our own code (command names, item lists, flags, sets).
    CommandBuilder& word(std::string_view text);
    // A value from outside: quoted, or a literal when it holds bytes outside printable ASCII.
    CommandBuilder& string(std::string_view bytes);
    // Always a literal (message bytes of APPEND).
    CommandBuilder& literal(std::string_view bytes);
    CommandBuilder& secret();
    Result<Wire> finish();

  private:
    void space_before(std::string_view next);
    std::vector<std::string> texts_{std::string()};
    std::vector<std::string_view> literals_;
    bool secret_ = false;
    bool refused_ = false;
};

// The quoted form of a value: backslash and double quote escaped, enclosed in double quotes.
std::string quoted(std::string_view bytes);
// Whether a value can be sent at all (no CR, LF or NUL).
bool sendable(std::string_view bytes);

// A UID set: the UIDs in decimal joined by "," in the order given, duplicates kept.
std::string uid_set(const std::vector<std::uint32_t>& uids);

// Search criteria made of fixed keys of our code and values from outside, e.g.
//   SearchCriteria().key("UNDELETED").key("TEXT").value(query)
class SearchCriteria {
  public:
    SearchCriteria& key(std::string_view fixed_text);
    SearchCriteria& value(std::string_view outside_text);
    // "(" and ")" around a group, written without inner spaces: "OR (A) (B)".
    SearchCriteria& open();
    SearchCriteria& close();
    void append_to(CommandBuilder& builder) const;

  private:
    struct Piece {
        bool is_value;
        std::string text;
    };
    std::vector<Piece> pieces_;
};

// The commands. Each names the untagged responses that belong to its answer (space-separated);
// anything else that arrives meanwhile goes to the session's queue of unsolicited responses.
struct Capability {
    static constexpr std::string_view claims = "CAPABILITY";
    Result<Wire> wire() const;
};
struct Namespace {
    static constexpr std::string_view claims = "NAMESPACE";
    Result<Wire> wire() const;
};
struct Noop {
    static constexpr std::string_view claims = "";
    Result<Wire> wire() const;
};
struct Logout {
    static constexpr std::string_view claims = "";
    Result<Wire> wire() const;
};
struct Login {
    static constexpr std::string_view claims = "CAPABILITY";
    std::string_view username;
    std::string_view password;
    Result<Wire> wire() const;
};
struct Authenticate {
    static constexpr std::string_view claims = "CAPABILITY";
    std::string_view mechanism;  // a fixed word such as "XOAUTH2"
    Result<Wire> wire() const;
};
struct List {
    static constexpr std::string_view claims = "LIST";
    std::string_view reference;  // "" in all our uses
    std::string_view pattern;    // "*": sent as the bare wildcard
    Result<Wire> wire() const;
};
struct StatusCommand {
    static constexpr std::string_view claims = "STATUS";
    std::string_view mailbox;
    std::string_view items;  // "(UNSEEN)"
    Result<Wire> wire() const;
};
struct Select {
    static constexpr std::string_view claims = "FLAGS EXISTS RECENT";
    std::string_view mailbox;
    bool read_only = false;  // EXAMINE
    Result<Wire> wire() const;
};
struct UidSearch {
    static constexpr std::string_view claims = "SEARCH ESEARCH";
    const SearchCriteria* criteria;
    Result<Wire> wire() const;
};
struct UidFetch {
    static constexpr std::string_view claims = "FETCH";
    std::string_view set;    // uid_set() or a range such as "101:*"
    std::string_view items;  // "(UID FLAGS)", "FLAGS", "(UID BODY.PEEK[]<0.1000000>)"
    Result<Wire> wire() const;
};
struct UidStore {
    static constexpr std::string_view claims = "FETCH";
    std::string_view set;
    std::string_view action;  // "+FLAGS.SILENT" or "-FLAGS.SILENT"
    std::string_view flags;   // "(\Seen)"
    Result<Wire> wire() const;
};
struct UidMove {
    static constexpr std::string_view claims = "EXPUNGE VANISHED";
    std::string_view set;
    std::string_view mailbox;
    Result<Wire> wire() const;
};
struct UidCopy {
    static constexpr std::string_view claims = "";
    std::string_view set;
    std::string_view mailbox;
    Result<Wire> wire() const;
};
struct UidExpunge {
    static constexpr std::string_view claims = "EXPUNGE VANISHED";
    std::string_view set;
    Result<Wire> wire() const;
};
struct Append {
    static constexpr std::string_view claims = "";
    std::string_view mailbox;
    std::string_view flags;  // "(\Seen)", "(\Draft)"
    std::string_view message;
    Result<Wire> wire() const;
};
struct Idle {
    static constexpr std::string_view claims = "";
    Result<Wire> wire() const;
};

}  // namespace quill::platform::imap
