#include "platform/mime/mime.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>

namespace quill::platform::mime {

namespace {

std::once_flag init_once;
GMimeParserOptions* shared_options = nullptr;

// Reads a GMime stream from its start to its end into a callback, in small pieces.
template <class Sink>
bool read_stream(GMimeStream* stream, Sink&& sink) {
    if (g_mime_stream_reset(stream) == -1) return false;
    std::array<char, 8192> buffer;
    for (;;) {
        ssize_t n = g_mime_stream_read(stream, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) return true;
        if (!sink(buffer.data(), static_cast<std::size_t>(n))) return false;
    }
}

std::string take_bytes(GMimeStream* memory) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory));
    if (!array || array->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

bool is_base64_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Strict base64 over a stream of encoded text: white space is skipped, everything else must be
// the standard alphabet with correct "=" padding at the very end. Decodes in fixed pieces of
// whole quantums so that neither side needs more than a small buffer.
class StrictBase64 {
  public:
    // Feeds encoded text; false once the input is known to be malformed.
    template <class Out>
    bool feed(const char* data, std::size_t size, Out&& out) {
        for (std::size_t i = 0; i < size; ++i) {
            char c = data[i];
            if (is_base64_space(c)) continue;
            if (ended_) return false;  // text after the padding
            pending_[pending_size_++] = c;
            if (pending_size_ == pending_.size()) {
                if (!decode_pending(out, /*last=*/false)) return false;
            }
        }
        return true;
    }

    template <class Out>
    bool finish(Out&& out) {
        return decode_pending(out, /*last=*/true);
    }

  private:
    template <class Out>
    bool decode_pending(Out& out, bool last) {
        if (pending_size_ == 0) return true;
        if (pending_size_ % 4 != 0) return false;
        // Padding may only close the whole text; a full piece that ends in "=" is the end.
        bool padded = pending_[pending_size_ - 1] == '=';
        if (padded && !last) ended_ = true;
        std::array<unsigned char, kPiece / 4 * 3> decoded;
        std::size_t decoded_size = 0;
        const char* end = nullptr;
        if (sodium_base642bin(decoded.data(), decoded.size(), pending_.data(), pending_size_,
                              nullptr, &decoded_size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
            end != pending_.data() + pending_size_) {
            return false;
        }
        pending_size_ = 0;
        return out(reinterpret_cast<const char*>(decoded.data()), decoded_size);
    }

    static constexpr std::size_t kPiece = 4096;
    std::array<char, kPiece> pending_;
    std::size_t pending_size_ = 0;
    bool ended_ = false;
};

// Whether the part's own header lines end in CR LF, as in mail from an IMAP server. A digest's
// entry has no header lines of its own; its enclosed message's lines tell.
bool uses_crlf(GMimeObject* object) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    if ((!headers || g_mime_header_list_get_count(headers) == 0) && GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        headers = inner ? g_mime_object_get_header_list(GMIME_OBJECT(inner)) : nullptr;
    }
    if (!headers || g_mime_header_list_get_count(headers) == 0) return false;
    const char* raw = g_mime_header_get_raw_value(g_mime_header_list_get_header_at(headers, 0));
    std::size_t length = raw ? std::strlen(raw) : 0;
    return length >= 2 && raw[length - 2] == '\r' && raw[length - 1] == '\n';
}

// Whether the serialised body ends with a multipart's closing delimiter and no epilogue.
bool ends_without_epilogue(GMimeObject* object) {
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        object = message ? g_mime_message_get_mime_part(message) : nullptr;
    }
    return object && GMIME_IS_MULTIPART(object) &&
           g_mime_multipart_get_epilogue(GMIME_MULTIPART(object)) == nullptr;
}

// Runs the strict decoding of a part's content into a sink.
template <class Sink>
bool decode_strict(GMimeObject* object, Sink&& sink) {
    if (!GMIME_IS_PART(object)) {
        // Multiparts and attached messages: their body as GMime writes it back out, with the
        // line ends the message came with, so that the bytes match the original.
        GMimeFormatOptions* format = g_mime_format_options_clone(nullptr);
        g_mime_format_options_set_newline_format(
            format, uses_crlf(object) ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
        Owned<GMimeStream> memory(g_mime_stream_mem_new());
        ssize_t written = g_mime_object_write_content_to_stream(object, format, memory.get());
        g_mime_format_options_free(format);
        if (written < 0) return false;
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
        if (!array || array->len == 0) return true;
        std::size_t length = array->len;
        // GMime ends a closing delimiter that had nothing after it with a line end; in the
        // message that line end belongs to the boundary that follows.
        if (ends_without_epilogue(object)) {
            if (length >= 2 && array->data[length - 2] == '\r' && array->data[length - 1] == '\n') {
                length -= 2;
            } else if (length >= 1 && array->data[length - 1] == '\n') {
                length -= 1;
            }
        }
        return sink(reinterpret_cast<const char*>(array->data), length);
    }
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (!content) return true;  // a part without a body has empty content
    GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
    if (!stream) return true;
    switch (g_mime_data_wrapper_get_encoding(content)) {
        case GMIME_CONTENT_ENCODING_BASE64: {
            StrictBase64 decoder;
            return read_stream(stream,
                               [&](const char* data, std::size_t size) {
                                   return decoder.feed(data, size, sink);
                               }) &&
                   decoder.finish(sink);
        }
        case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE: {
            int state = 0;
            guint32 save = 0;
            std::array<unsigned char, 8192 + 4> decoded;
            return read_stream(stream, [&](const char* data, std::size_t size) {
                std::size_t n =
                    g_mime_encoding_quoted_decode_step(reinterpret_cast<const unsigned char*>(data),
                                                       size, decoded.data(), &state, &save);
                return sink(reinterpret_cast<const char*>(decoded.data()), n);
            });
        }
        default:
            return read_stream(stream, sink);
    }
}

std::optional<std::string> present(const char* value) {
    if (!value) return std::nullopt;
    return std::string(value);
}

bool is_field_name_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126 && c != ':';
}

// A header field line: a name of printable ASCII, optional blanks (obsolete syntax), a colon.
bool is_field_line(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_field_name_char(line[i])) ++i;
    if (i == 0) return false;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i < line.size() && line[i] == ':';
}

// Where the body starts in a header block that ends without its blank line: the offset of the
// first line that is neither a header field nor the folded rest of one. Nothing when the block
// ends properly or the bytes hold header fields only.
std::optional<std::size_t> missing_blank_line_at(std::string_view raw) {
    std::size_t at = 0;
    while (at < raw.size()) {
        std::size_t newline = raw.find('\n', at);
        std::size_t end = newline == std::string_view::npos ? raw.size() : newline;
        std::string_view line = raw.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return std::nullopt;  // the blank line
        bool folded = at > 0 && (line.front() == ' ' || line.front() == '\t');
        if (!folded && !is_field_line(line)) return at;
        if (newline == std::string_view::npos) return std::nullopt;
        at = newline + 1;
    }
    return std::nullopt;
}

// The length of a leading mbox separator line ("From sender date", as mail saved from an mbox
// archive keeps it) with its line end; 0 when the bytes start otherwise. A field written in the
// obsolete form "From : ..." is a header, not a separator.
std::size_t separator_line_length(std::string_view raw) {
    if (!raw.starts_with("From ")) return 0;
    std::size_t newline = raw.find('\n');
    std::string_view line = raw.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_field_line(line)) return 0;
    return newline == std::string_view::npos ? raw.size() : newline + 1;
}

// The bytes GMime is given: RFC 5322 readers are lenient where a careless program left out the
// blank line after the header fields (or wrote none at all), so the first line that is not a
// field starts the body instead of being dropped or failing the whole message.
std::string with_header_end(std::string_view raw, std::size_t body_start) {
    std::string_view before = raw.substr(0, body_start);
    // The inserted line end is written as the message's first line ends.
    std::size_t first_end = raw.find('\n');
    bool crlf = first_end != std::string_view::npos && first_end > 0 && raw[first_end - 1] == '\r';
    std::string out;
    out.reserve(raw.size() + 2);
    out.append(before);
    out.append(crlf ? "\r\n" : "\n");
    out.append(raw.substr(body_start));
    return out;
}

// Whether a Content-Type value starts with a media type GMime can have read ("type/subtype",
// after white space and comments); GMime gives "application/octet-stream" for one that does
// not parse.
bool starts_with_media_type(std::string_view value) {
    std::size_t i = 0;
    auto skip_cfws = [&] {
        for (;;) {
            while (i < value.size() &&
                   (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n'))
                ++i;
            if (i >= value.size() || value[i] != '(') return;
            int depth = 0;
            for (; i < value.size(); ++i) {
                if (value[i] == '\\') {
                    ++i;
                } else if (value[i] == '(') {
                    ++depth;
                } else if (value[i] == ')' && --depth == 0) {
                    ++i;
                    break;
                }
            }
        }
    };
    auto token = [&] {
        static constexpr std::string_view specials = "()<>@,;:\\\"/[]?=";
        std::size_t start = i;
        while (i < value.size() && static_cast<unsigned char>(value[i]) > 32 &&
               static_cast<unsigned char>(value[i]) < 127 &&
               specials.find(value[i]) == std::string_view::npos)
            ++i;
        return i > start;
    };
    skip_cfws();
    if (!token()) return false;
    skip_cfws();
    if (i >= value.size() || value[i] != '/') return false;
    ++i;
    skip_cfws();
    return token();
}

}  // namespace

void ensure_initialized() {
    std::call_once(init_once, [] {
        g_mime_init();
        shared_options = g_mime_parser_options_new();
        const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
        g_mime_parser_options_set_fallback_charsets(shared_options, fallback);
        g_mime_parser_options_set_rfc2047_compliance_mode(shared_options,
                                                          GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_parameter_compliance_mode(shared_options,
                                                            GMIME_RFC_COMPLIANCE_LOOSE);
        g_mime_parser_options_set_address_compliance_mode(shared_options,
                                                          GMIME_RFC_COMPLIANCE_LOOSE);
    });
}

GMimeParserOptions* parser_options() {
    ensure_initialized();
    return shared_options;
}

Owned<GMimeMessage> parse_message(std::string_view raw) {
    ensure_initialized();
    // The separator is no part of the message: left in, it would end the header block at once.
    raw.remove_prefix(separator_line_length(raw));
    if (raw.empty()) return nullptr;
    std::string mended;
    if (auto body_start = missing_blank_line_at(raw)) {
        mended = with_header_end(raw, *body_start);
        raw = mended;
    }
    Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    Owned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return Owned<GMimeMessage>(g_mime_parser_construct_message(parser.get(), shared_options));
}

std::string mime_type(GMimeObject* part) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (!type) return "text/plain";
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    std::string result = std::string(media ? media : "") + "/" + (sub ? sub : "");
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // RFC 2045 5.2: a Content-Type that does not parse ("text" alone, say) means text/plain.
    if (result == "application/octet-stream") {
        std::optional<std::string> declared = header_value(part, "Content-Type");
        if (declared && !starts_with_media_type(*declared)) return "text/plain";
    }
    return result;
}

std::optional<std::string> content_type_parameter(GMimeObject* part, const char* name) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (!type) return std::nullopt;
    return present(g_mime_content_type_get_parameter(type, name));
}

std::optional<std::string> disposition_parameter(GMimeObject* part, const char* name) {
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
    if (!disposition) return std::nullopt;
    return present(g_mime_content_disposition_get_parameter(disposition, name));
}

std::optional<std::string> header_value(GMimeObject* object, const char* name) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    if (!headers) return std::nullopt;
    GMimeHeader* header = g_mime_header_list_get_header(headers, name);
    if (!header) return std::nullopt;
    return present(g_mime_header_get_value(header));
}

std::optional<std::string> lenient_content(GMimePart* part) {
    ensure_initialized();
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return std::nullopt;
    Owned<GMimeStream> memory(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, memory.get()) < 0) return std::nullopt;
    return take_bytes(memory.get());
}

std::optional<std::string> strict_content(GMimeObject* part) {
    ensure_initialized();
    std::string result;
    bool ok = decode_strict(part, [&](const char* data, std::size_t size) {
        result.append(data, size);
        return true;
    });
    if (!ok) return std::nullopt;
    return result;
}

std::string decode_quoted_printable_bytes(std::string_view encoded) {
    ensure_initialized();
    std::string out;
    int state = 0;
    guint32 save = 0;
    std::array<unsigned char, 8192 + 4> decoded;
    for (std::size_t offset = 0; offset < encoded.size(); offset += 8192) {
        std::size_t size = std::min<std::size_t>(8192, encoded.size() - offset);
        std::size_t n = g_mime_encoding_quoted_decode_step(
            reinterpret_cast<const unsigned char*>(encoded.data() + offset), size, decoded.data(),
            &state, &save);
        out.append(reinterpret_cast<const char*>(decoded.data()), n);
    }
    return out;
}

std::optional<std::uint64_t> strict_content_size(GMimeObject* part) {
    ensure_initialized();
    std::uint64_t total = 0;
    bool ok = decode_strict(part, [&](const char*, std::size_t size) {
        total += size;
        return true;
    });
    if (!ok) return std::nullopt;
    return total;
}

std::uint64_t raw_size(GMimeObject* part) {
    ensure_initialized();
    std::uint64_t size = 0;
    bool crlf = false;
    GMimeHeaderList* headers = g_mime_object_get_header_list(part);
    int count = headers ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        const char* raw = g_mime_header_get_raw_value(header);
        std::size_t length = raw ? std::strlen(raw) : 0;
        // the raw value runs from after the colon to its line end, folding included
        size += (name ? std::strlen(name) : 0) + 1 + length;
        crlf = length >= 2 && raw[length - 2] == '\r' && raw[length - 1] == '\n';
    }
    if (count > 0) size += crlf ? 2 : 1;
    if (GMIME_IS_PART(part)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
        gint64 length = stream ? g_mime_stream_length(stream) : 0;
        if (length > 0) size += static_cast<std::uint64_t>(length);
        return size;
    }
    Owned<GMimeStream> counter(g_mime_stream_null_new());
    ssize_t written = g_mime_object_write_content_to_stream(part, nullptr, counter.get());
    if (written > 0) size += static_cast<std::uint64_t>(written);
    return size;
}

}  // namespace quill::platform::mime
