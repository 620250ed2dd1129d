// Arbitrary bytes as the MAPI property list of an attMsgProps or attAttachment attribute.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "invitations/outlook_tnef.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    quill::outlook_values::OutlookProperties properties;
    (void)quill::outlook_tnef::read_tnef_property_list(bytes, properties);
    // The read's result is ignored above, so properties stored before a failed read are checked
    // too.
    for (const auto& [key, property] : properties) {
        if (!quill::outlook_values::is_wanted_msg_property(key)) std::abort();
        // A stored value may not be longer than the whole input.
        if (property.value.size() > size) std::abort();
        // The input names no code page here, so each key is tried under all five.
        for (std::uint32_t page : {1252u, 65001u, 932u, 50225u, 437u}) {
            (void)quill::outlook_values::msg_property_text(properties, key, page);
        }
    }
    return 0;
}
