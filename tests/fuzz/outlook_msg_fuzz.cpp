// Arbitrary bytes as an attached Outlook item: the compound file, its property streams, named
// properties, attachments and embedded messages. Attached .msg files are read again one level
// deeper, as the attachment reader does. Nothing may crash or hang.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "invitations/outlook_msg.hpp"

namespace {

using namespace quill::outlook_msg;

void require(bool condition) {
    if (!condition) std::abort();
}

OutlookHooks hooks() {
    OutlookHooks h;
    h.item = [](quill::invitations::InvitationScan&,
                const quill::outlook_values::OutlookProperties& properties, std::string_view,
                std::string_view, std::uint16_t code_page, std::string_view label,
                std::string_view format) {
        require(format == "MSG" && !label.empty());
        for (const auto& [key, property] : properties) {
            require(quill::outlook_values::is_wanted_msg_property(key));
            (void)quill::outlook_values::msg_property_text(properties, key, code_page);
        }
    };
    h.attachment = [](quill::invitations::InvitationScan& scan, std::string_view data,
                      std::string_view, std::string_view, std::string_view label, unsigned depth) {
        require(depth <= kMaxMsgDepth + 1);
        if (data.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") && depth <= kMaxMsgDepth) {
            open_outlook_msg(scan, data, label, depth, hooks());
        }
    };
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    quill::invitations::InvitationScan scan;
    open_outlook_msg(scan, bytes, "Mailinhalt \u203A einladung.msg", 0, hooks());
    require(scan.issues.size() <= quill::invitations::kMaxIssues);
    return 0;
}
