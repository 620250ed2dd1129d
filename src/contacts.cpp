#include "contacts.hpp"

#include "platform/mime/mime.hpp"
#include "platform/text/charset.hpp"

namespace quill::contacts {

namespace {

namespace mime = platform::mime;

void collect(InternetAddressList* list, std::vector<HeaderAddress>& out, int depth) {
    if (!list) return;
    int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* entry = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(entry)) {
            // Groups do not nest in RFC 5322; a broken header is not followed deeper.
            if (depth == 0) {
                collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(entry)), out,
                        depth + 1);
            }
            continue;
        }
        if (!INTERNET_ADDRESS_IS_MAILBOX(entry)) continue;
        const char* name = internet_address_get_name(entry);
        // The ASCII form keeps an internationalised domain as it is written on the wire.
        const char* address =
            internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(entry));
        out.push_back(HeaderAddress{platform::text::valid_utf8(name ? name : ""),
                                    platform::text::valid_utf8(address ? address : "")});
    }
}

}  // namespace

std::vector<HeaderAddress> parse_header_addresses(GMimeObject* headers, const char* name) {
    std::vector<HeaderAddress> result;
    if (!headers) return result;
    mime::ensure_initialized();
    GMimeHeaderList* list = g_mime_object_get_header_list(headers);
    if (!list) return result;
    GMimeHeader* header = g_mime_header_list_get_header(list, name);
    if (!header) return result;
    // The raw value, so that a comma inside an encoded display name stays part of the name.
    const char* raw = g_mime_header_get_raw_value(header);
    if (!raw) return result;
    mime::Owned<InternetAddressList> parsed(
        internet_address_list_parse(mime::parser_options(), raw));
    collect(parsed.get(), result, 0);
    return result;
}

}  // namespace quill::contacts
