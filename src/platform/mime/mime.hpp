// Our thin layer over GMime: one-time library set-up, owning handles, and the transfer decoding
// with the stricter checks that sizes and downloads of attachments need.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform::mime {

struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};

template <class T>
using Owned = std::unique_ptr<T, GObjectUnref>;

// Initialises GMime once per process, from whichever thread comes first; further calls wait
// for that set-up and then return. Every function here calls it itself.
void ensure_initialized();

// The parser settings shared by all parses: lenient RFC 2047 and parameter decoding, and
// undeclared 8-bit header text read as UTF-8, else Windows-1252.
GMimeParserOptions* parser_options();

// Parses raw message bytes; nothing when GMime cannot make a message of them (no bytes). A
// header block without its blank line ends at the first line that is not a header field, which
// starts the body; bytes without any header field are all body. One leading mbox separator line
// ("From " and no colon) is skipped.
Owned<GMimeMessage> parse_message(std::string_view raw);

// The MIME type of a part as "type/subtype" in ASCII lower case, without parameters;
// "text/plain" for a Content-Type that does not parse.
std::string mime_type(GMimeObject* part);

// A parameter of the Content-Type or of the Content-Disposition; nothing when absent. A
// parameter that is present with an empty value gives the empty text.
std::optional<std::string> content_type_parameter(GMimeObject* part, const char* name);
std::optional<std::string> disposition_parameter(GMimeObject* part, const char* name);

// The first header of that name on this object (names compared without case), unfolded and
// with encoded words resolved; nothing when absent.
std::optional<std::string> header_value(GMimeObject* object, const char* name);

// The content of a part with the transfer encoding removed as GMime does it (lenient), for
// text that is shown. Nothing when the part carries no content.
std::optional<std::string> lenient_content(GMimePart* part);

// The content of a part with the transfer encoding removed by the strict rules: base64 must be
// well formed once white space is skipped, quoted-printable is decoded, every other encoding
// is taken as it stands. Multiparts and attached messages give their serialised body.
// Nothing when the content does not decode.
std::optional<std::string> strict_content(GMimeObject* part);

// Bytes decoded from quoted-printable by the same decoder as the mail bodies above (lenient:
// a malformed "=" sequence passes through as it stands).
std::string decode_quoted_printable_bytes(std::string_view encoded);

// The length strict_content would have, counted through a small fixed buffer.
std::optional<std::uint64_t> strict_content_size(GMimeObject* part);

// The size of a part as it stands in the message: its own header lines, the blank line and its
// still-encoded body (for an attached message, that message as it is written back out).
std::uint64_t raw_size(GMimeObject* part);

}  // namespace quill::platform::mime
