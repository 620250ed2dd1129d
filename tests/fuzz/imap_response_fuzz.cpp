// Feeds arbitrary bytes to the IMAP response parser in pieces and runs every decoder on what comes
// out: nothing may crash, hang or read out of bounds, whatever a server sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/imap/decode.hpp"
#include "platform/imap/parser.hpp"

using namespace quill::platform::imap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size, so that framing across reads is exercised too.
    std::size_t piece = 1 + data[0] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    ResponseParser parser;
    Reply reply;
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        if (!parser.feed(bytes.substr(i, piece))) break;
        while (auto r = parser.next()) {
            (void)r->name();
            (void)r->number();
            (void)capabilities_of(*r);
            reply.untagged.push_back(std::move(*r));
        }
    }
    (void)list_entries(reply);
    (void)status_entries(reply);
    (void)mailbox_state(reply);
    (void)search_uids(reply);
    (void)append_uid(reply);
    auto fetched = fetch_data(std::move(reply));
    if (fetched) {
        for (const auto& f : *fetched) {
            (void)f.body("HEADER");
            (void)f.has_flag("\\Seen");
        }
    }
    return 0;
}
