// Arbitrary bytes as a winmail.dat: the reader, the property lists of its attributes and the
// hand-back of its attachments, as the attachment reader drives them. Nothing may crash, hang or
// read outside the input, and the reader's promises hold.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "invitations/outlook_tnef.hpp"

namespace {

using namespace quill::outlook_tnef;
using quill::outlook_values::OutlookProperties;

// Calls abort instead of using assert, so the checks also hold in builds with NDEBUG.
void require(bool condition) {
    if (!condition) std::abort();
}

void use_texts(const OutlookProperties& properties, std::uint32_t code_page) {
    for (const auto& [key, property] : properties) {
        require(quill::outlook_values::is_wanted_msg_property(key));
        (void)quill::outlook_values::msg_property_text(properties, key, code_page);
        (void)quill::outlook_values::integer_property(properties, key);
        (void)quill::outlook_values::binary_property_hex(properties, key);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    TnefOpened opened = TnefReader::open(bytes);
    if (!std::holds_alternative<TnefReader>(opened)) return 0;
    TnefReader& reader = std::get<TnefReader>(opened);
    auto code_page = static_cast<std::uint16_t>(reader.code_page());
    quill::invitations::InvitationScan scan;
    AttachmentReader attachments = [](quill::invitations::InvitationScan&, std::string_view data,
                                      std::string_view, std::string_view, std::string_view label,
                                      unsigned depth) {
        // Both calls below pass depth 0, and an attachment must arrive exactly one level deeper.
        require(depth == 1);
        require(!label.empty());
        (void)data.size();
    };
    OutlookProperties message, attachment;
    std::size_t steps = 0;
    for (;;) {
        TnefStep step = reader.next_attribute();
        // The closing step is counted too: 110 bytes hold at most 10 attributes, so at most 11
        // steps, far below the limit.
        require(++steps <= size);  // every attribute takes at least 11 bytes
        // Whatever ends the loop, a failure included, the reader must answer with TnefEnd when
        // asked again.
        if (!std::holds_alternative<TnefAttribute>(step)) {
            require(std::holds_alternative<TnefEnd>(reader.next_attribute()));
            break;
        }
        const TnefAttribute& a = std::get<TnefAttribute>(step);
        // The data must be a view into the input, not a copy. An empty view is exempt because its
        // pointer need not lie there.
        require(a.data.empty() || (a.data.data() >= bytes.data() &&
                                   a.data.data() + a.data.size() <= bytes.data() + bytes.size()));
        if (a.level == TnefLevel::Message && a.kind == message_kind::kMsgProps) {
            (void)read_tnef_property_list(a.data, message);
        } else if (a.level == TnefLevel::Attachment) {
            // This attribute starts a new attachment, so the properties gathered for the previous
            // one are handed over first and then cleared. At the first such attribute the list may
            // still be empty, which read_msg_attachment has to accept.
            if (a.kind == attachment_kind::kAttachRendData) {
                read_msg_attachment(attachment, code_page, "winmail.dat", 0, scan, attachments);
                attachment.clear();
            } else if (a.kind == attachment_kind::kAttachment) {
                (void)read_tnef_property_list(a.data, attachment);
            }
        }
    }
    // No further start marker follows the last attachment, so it is handed over here. The list is
    // not cleared, which lets use_texts check it below.
    read_msg_attachment(attachment, code_page, "winmail.dat", 0, scan, attachments);
    use_texts(message, code_page);
    use_texts(attachment, code_page);
    return 0;
}
