// Decoders from responses to results: capabilities, LIST, STATUS, SELECT/EXAMINE, SEARCH and
// FETCH. Mailbox names and body sections stay the server's raw bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imap/response.hpp"
#include "platform/result.hpp"

namespace quill::platform::imap {

// The outcome of one command: its tagged status and the untagged responses that belong to it.
struct Reply {
    Status status = Status::none;
    std::vector<Value> code;
    std::string text;
    std::vector<Response> untagged;
    bool ok() const { return status == Status::ok; }
};

// Capabilities from "* CAPABILITY ..." responses or a "[CAPABILITY ...]" code, as given.
std::vector<std::string> capabilities_of(const Reply& reply);
std::vector<std::string> capabilities_of(const Response& response);
// A capability atom, compared without ASCII case ("IDLE", "MOVE", "UIDPLUS", "AUTH=XOAUTH2").
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name);

struct ListEntry {
    std::vector<std::string> attributes;   // as given: "\HasNoChildren", "\Sent", ...
    std::optional<std::string> delimiter;  // none for NIL
    std::string name;                      // raw bytes, never decoded from modified UTF-7

    // The attributes as one text with single spaces between them.
    std::string attribute_text() const;
};
Result<std::vector<ListEntry>> list_entries(const Reply& reply);

// The prefix of the first personal namespace of a NAMESPACE answer: in
// "* NAMESPACE (("INBOX." ".")) NIL NIL" it is "INBOX."; none for NIL or no answer.
std::optional<std::string> personal_namespace_of(const Reply& reply);

struct StatusEntry {
    std::string mailbox;
    std::map<std::string, std::uint64_t> items;  // upper-cased names: "UNSEEN", "MESSAGES", ...
};
Result<std::vector<StatusEntry>> status_entries(const Reply& reply);

struct MailboxState {
    std::optional<std::uint32_t> exists;
    std::optional<std::uint32_t> recent;
    std::optional<std::uint32_t> uidvalidity;
    std::optional<std::uint32_t> uidnext;
    std::vector<std::string> flags;
    bool read_only = false;
};
MailboxState mailbox_state(const Reply& reply);

Result<std::vector<std::uint32_t>> search_uids(const Reply& reply);

// One body section of a FETCH answer: "BODY[HEADER]", "BODY[TEXT]<0>", "BODY[]<1000000>".
struct FetchBody {
    std::string section;                  // between the brackets, as the server wrote it
    std::optional<std::uint32_t> origin;  // the "<n>" of a partial answer
    std::optional<std::string> data;      // none for NIL
};

struct FetchData {
    std::uint32_t sequence = 0;
    std::optional<std::uint32_t> uid;
    std::optional<std::vector<std::string>> flags;
    std::optional<std::uint64_t> size;  // RFC822.SIZE
    std::optional<std::string> internal_date;
    std::vector<FetchBody> bodies;

    // The body whose section equals the given one, ignoring ASCII case and runs of spaces.
    const FetchBody* body(std::string_view section) const;
    bool has_flag(std::string_view flag) const;
};
// The FETCH responses of a reply, in order. Consumes the literal contents.
Result<std::vector<FetchData>> fetch_data(Reply&& reply);
Result<FetchData> fetch_data(Response&& response);

// The first "[APPENDUID validity uid]" of an APPEND answer (UIDPLUS).
struct AppendUid {
    std::uint32_t validity = 0;
    std::uint32_t uid = 0;
};
std::optional<AppendUid> append_uid(const Reply& reply);

}  // namespace quill::platform::imap
