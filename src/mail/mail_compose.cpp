/*
 * Turns a composer payload and an account into the finished bytes of a MIME message, together with
 * the envelope sender and recipients. build_message reads and checks the payload, sets the
 * headers, and then picks one of three body shapes: a single text part, a text and HTML
 * alternative, or a mixed part with attachments. mixed_part checks and decodes the attachments,
 * using parse_media_type for their types, and format writes the GMime tree out. The first failing
 * check ends the build with its sentence. GMime must be initialized before its objects are
 * created, which build_message does first.
 */
#include "mail/mail_compose.hpp"

#include <unicode/utf8.h>

#include <cstring>
#include <optional>
#include <utility>

#include "mail/conversation.hpp"
#include "mail/mail_address.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/random.hpp"
#include "platform/mime/mime.hpp"
#include "platform/text/white_space.hpp"
#include "profile/json_member.hpp"

namespace quill::mail {
namespace {

using nlohmann::json;
using platform::mime::Owned;

// A missing member and one of another type both read as empty, so a numeric "subject" gives an
// empty subject instead of an error.
std::string string_member(const json& object, const char* name) {
    const json* value = find_member(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool blank(std::string_view text) {
    return platform::text::trim_white_space(text).empty();
}

// Text parts go out in their canonical form, with CR LF line ends.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            out += "\r\n";
            // CR LF counts as one line end, so the LF is skipped. "a\nb\rc\r\nd" comes out with
            // three CR LF pairs, while "\n\r" gives two.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// Counts UTF-8 characters by leaving out continuation bytes, those of the form 10xxxxxx: "ü" has
// two bytes and counts as one.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

bool ascii_only(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

void set_content(GMimePart* part, std::string_view bytes, bool base64) {
    // The memory stream copies the buffer, so callers may pass a view of a temporary, as text_part
    // does with the result of crlf_lines.
    Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Owned<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    // The content must be set before the best encoding is asked for, because GMime scans the
    // part's content to choose it. The part keeps its own reference to the wrapper.
    g_mime_part_set_content(part, wrapper.get());
    g_mime_part_set_content_encoding(
        part, base64 ? GMIME_CONTENT_ENCODING_BASE64
                     : g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
}

// A text part in UTF-8, transfer-encoded as GMime finds best for 7-bit transport.
Owned<GMimePart> text_part(const char* subtype, std::string_view text) {
    Owned<GMimePart> part(g_mime_part_new_with_type("text", subtype));
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
    set_content(part.get(), crlf_lines(text), false);
    return part;
}

// The lower bound also keeps out NUL, which strchr would otherwise find as the end of the set.
// Bytes from 0x80 up are no token characters either.
bool is_token_char(unsigned char c) {
    return c > 0x20 && c < 0x7F &&
           std::strchr("()<>@,;:\\\"/[]?=", static_cast<char>(c)) == nullptr;
}

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Every C0 and C1 control character (and DEL) of a UTF-8 text.
bool has_control_character(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c >= 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) return true;
    }
    return false;
}

// Takes the member as find_member returned it, so a null pointer is allowed. mixed_part later
// reads the name as a string without asking again and depends on this check.
Result<void> check_file_name(const json* name) {
    if (!name || !name->is_string()) return fail("Dateiname fehlt.");
    const std::string& text = name->get_ref<const std::string&>();
    if (blank(text) || text.size() > max_attachment_name_bytes || has_control_character(text) ||
        text.find('/') != std::string::npos || text.find('\\') != std::string::npos)
        return fail("Ungültiger Dateiname.");
    return {};
}

struct Attachment {
    std::string name;
    MediaType type;
    platform::crypto::SecretBytes bytes;
};

// The domain goes into a Message-ID, so an address literal in brackets or an international name
// with non-ASCII bytes is replaced by "localhost".
std::string message_id_domain(std::string_view address) {
    std::string_view domain = address.substr(address.rfind('@') + 1);
    if (domain.empty() || domain.front() == '[' || !ascii_only(domain)) return "localhost";
    return std::string(domain);
}

// Writes 16 random bytes as 32 hex digits, high half first, so 0xA7 becomes "a7". Without random
// bytes the build fails rather than using a guessable or repeated ID. The angle brackets are left
// to GMime, which adds them when the ID is set.
Result<std::string> new_message_id(std::string_view sender) {
    std::uint8_t random[16];
    if (!platform::crypto::fill_random(random))
        return fail("Die Nachricht konnte nicht erstellt werden.");
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    for (std::uint8_t b : random) {
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    return id + "@" + message_id_domain(sender);
}

// The list belongs to the message. It takes its own reference to the new mailbox, so the one held
// here is given up at the end.
void add_mailbox(InternetAddressList* list, const std::string& name, const std::string& address) {
    std::string safe = header_safe(name);
    InternetAddress* mailbox = internet_address_mailbox_new(safe.c_str(), address.c_str());
    internet_address_set_charset(mailbox, "utf-8");
    internet_address_list_add(list, mailbox);
    g_object_unref(mailbox);
}

Result<std::string> format(GMimeMessage* message, const char* failure) {
    // Cloning null gives a copy of the default options, so the CR LF setting stays local to this
    // call. The copy is freed before the result is tested, so the failure path does not leak it.
    GMimeFormatOptions* options = g_mime_format_options_clone(nullptr);
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    Owned<GMimeStream> out(g_mime_stream_mem_new());
    gint64 written = g_mime_object_write_to_stream(GMIME_OBJECT(message), options, out.get());
    g_mime_format_options_free(options);
    if (written < 0) return fail(failure);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    if (!array) return fail(failure);
    // The byte array belongs to the stream, which is released on return, so the bytes are copied
    // out here.
    return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

// The multipart/mixed body: the text (or the alternative) first, then the attachments in order,
// each checked before it is decoded and the decoded sizes summed.
Result<Owned<GMimeMultipart>> mixed_part(GMimeObject* first, const json* attachments) {
    // A null pointer or a JSON null counts as no attachments, and the result then holds only the
    // first part.
    std::size_t count = attachments && attachments->is_array() ? attachments->size() : 0;
    if (count > max_attachments) return fail("Höchstens 20 Anhänge pro Nachricht.");
    Owned<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), first);
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const json& element = (*attachments)[k];
        const json* name = find_member(element, "name");
        QUILL_TRY(check_file_name(name));
        const json* data = find_member(element, "base64");
        if (!data || !data->is_string()) return fail("Anhangdaten fehlen.");
        const std::string& encoded = data->get_ref<const std::string&>();
        // The text cannot have more characters than bytes, so the slower count runs only when the
        // byte size is already over the limit. Testing before decoding also spares the memory for
        // an oversized attachment.
        if (encoded.size() > max_base64_characters && characters(encoded) > max_base64_characters)
            return fail("Anhänge dürfen zusammen höchstens 18 MB groß sein.");
        auto bytes = platform::crypto::base64_decode(encoded);
        if (!bytes) return fail("Anhang ist beschädigt.");
        // The sum is tested after each attachment, so the loop stops at the one that crosses the
        // limit: with the 18 MB named in the message, 10 MB passes and a following 9 MB is
        // refused.
        total += bytes->size();
        if (total > max_attachment_bytes)
            return fail("Anhänge dürfen zusammen höchstens 18 MB groß sein.");
        // Only a missing or non-string type falls back to application/octet-stream. An empty
        // string is still parsed and then refused.
        const json* type = find_member(element, "contentType");
        MediaType media = QUILL_TRY(parse_media_type(
            type && type->is_string() ? type->get_ref<const std::string&>()
                                      : std::string_view("application/octet-stream")));

        Owned<GMimePart> part(g_mime_part_new_with_type(media.type.c_str(), media.subtype.c_str()));
        GMimeObject* object = GMIME_OBJECT(part.get());
        for (const auto& [key, value] : media.parameters)
            g_mime_object_set_content_type_parameter(object, key.c_str(), value.c_str());
        const std::string& file_name = name->get_ref<const std::string&>();
        Owned<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
        g_mime_content_disposition_set_disposition(disposition.get(), GMIME_DISPOSITION_ATTACHMENT);
        g_mime_content_disposition_set_parameter(disposition.get(), "filename", file_name.c_str());
        g_mime_object_set_content_disposition(object, disposition.get());
        // Set after the parameters from the payload, so a "name" among them is replaced by the
        // checked file name. The name is given twice because some mail programs read it here and
        // not from the disposition.
        g_mime_object_set_content_type_parameter(object, "name", file_name.c_str());
        // Attachments keep their exact bytes: no line ends are changed, and base64 is forced
        // whatever the content is.
        set_content(part.get(),
                    std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                    true);
        g_mime_multipart_add(mixed.get(), object);
    }
    return mixed;
}

}  // namespace

// Reads from left to right with one position i that both lambdas advance. No space is allowed
// around "/" or "=", so "text /plain" is refused. text/plain; charset="a\"b" gives type text,
// subtype plain and a charset value of a"b. Parameters keep their order, and a repeated name is
// kept as well.
Result<MediaType> parse_media_type(std::string_view text) {
    auto refused = [] { return fail("Ungültiger Dateityp."); };
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && is_space(text[i])) ++i;
    };
    auto token = [&]() -> std::string {
        std::size_t start = i;
        while (i < text.size() && is_token_char(static_cast<unsigned char>(text[i]))) ++i;
        return std::string(text.substr(start, i - start));
    };
    MediaType out;
    skip_space();
    out.type = token();
    if (out.type.empty() || i >= text.size() || text[i] != '/') return refused();
    ++i;
    out.subtype = token();
    if (out.subtype.empty()) return refused();
    for (;;) {
        skip_space();
        if (i == text.size()) break;
        if (text[i] != ';') return refused();
        ++i;
        skip_space();
        if (i == text.size()) break;  // a trailing ";" as many programs write it
        std::string name = token();
        if (name.empty() || i >= text.size() || text[i] != '=') return refused();
        ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    // A backslash as the last character has nothing to escape, and reading on
                    // would go past the end.
                    if (i >= text.size()) return refused();
                    c = text[i++];
                }
                value += c;
            }
            // A quoted value may hold nearly any character, so control characters are tested for
            // here; a bare token cannot contain them. An empty quoted value is accepted, an empty
            // bare one is not.
            if (!closed || has_control_character(value)) return refused();
        } else {
            value = token();
            if (value.empty()) return refused();
        }
        out.parameters.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// A draft differs from a message to be sent only in that it may have no recipients; all other
// checks and limits are the same.
Result<BuiltMessage> build_message(const records::AccountConfig& account, const json& payload,
                                   bool draft) {
    platform::mime::ensure_initialized();
    BuiltMessage built;

    // Later steps rely on this: the Message-ID takes its domain from what follows the "@".
    if (!is_addr_spec(account.email)) return fail("Ungültiger Absender.");
    built.sender = account.email;
    std::string subject = string_member(payload, "subject");

    std::vector<Mailbox> to;
    std::vector<Mailbox> cc;
    std::string to_text = string_member(payload, "to");
    if (blank(to_text)) {
        if (!draft) return fail("Bitte gib mindestens einen Empfänger an.");
    } else {
        // Text that is present must parse, even in a draft. A field with only commas is not blank
        // but yields no mailbox, so it is refused as invalid.
        auto list = parse_mailbox_list(to_text);
        if (!list) return fail("Eine Empfängeradresse ist ungültig.");
        to = std::move(*list);
    }
    std::string cc_text = string_member(payload, "cc");
    if (!blank(cc_text)) {
        auto list = parse_mailbox_list(cc_text);
        if (!list) return fail("Eine Empfängeradresse ist ungültig.");
        cc = std::move(*list);
    }
    // The envelope lists To before Cc and keeps duplicates, so an address in both fields appears
    // twice.
    for (const auto& m : to) built.recipients.push_back(m.address);
    for (const auto& m : cc) built.recipients.push_back(m.address);

    std::optional<std::string> in_reply_to;
    if (auto ids = conversation::normalize_message_id(string_member(payload, "inReplyTo"));
        !ids.empty())
        in_reply_to = ids.front();
    std::string joined;
    if (const json* refs = find_member(payload, "references"); refs && refs->is_array()) {
        bool first = true;
        for (const auto& element : *refs) {
            if (!element.is_string()) continue;
            if (!first) joined += ' ';
            joined += element.get_ref<const std::string&>();
            first = false;
        }
    }
    std::vector<std::string> references = conversation::normalize_message_id(joined);
    // The answered message belongs at the end of the chain: references a, b with a reply to c
    // become a, b, c. If the ID is already in the list, the order is left as it is.
    if (in_reply_to &&
        std::find(references.begin(), references.end(), *in_reply_to) == references.end())
        references.push_back(*in_reply_to);

    std::string text = string_member(payload, "body");
    // The limit applies to the UTF-8 bytes as received, before line ends grow to CR LF.
    if (text.size() > max_text_bytes) return fail("Die Nachricht ist zu lang.");

    // A draft without recipients needs no envelope here: GMime builds a message without To, and
    // drafts are never sent.

    const json* attachments = find_member(payload, "attachments");
    bool has_attachments = false;
    // A JSON null is treated like a missing member and an empty array like no attachments, but any
    // other type is an error.
    if (attachments && !attachments->is_null()) {
        if (!attachments->is_array()) return fail("Ungültige Anhänge.");
        has_attachments = !attachments->empty();
    }
    const json* html = find_member(payload, "bodyHtml");
    // Only a missing or null bodyHtml counts as absent. An empty string is still HTML and leads to
    // an alternative with an empty HTML part.
    bool html_missing = !html || html->is_null();

    Owned<GMimeMessage> message(g_mime_message_new(TRUE));
    GMimeObject* object = GMIME_OBJECT(message.get());
    add_mailbox(g_mime_message_get_from(message.get()), account.name, account.email);
    for (const auto& m : to)
        add_mailbox(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), m.name,
                    m.address);
    for (const auto& m : cc)
        add_mailbox(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC), m.name,
                    m.address);
    // header_safe turns line breaks into spaces, so a subject cannot begin another header line.
    g_mime_message_set_subject(message.get(), header_safe(subject).c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message.get(), now);
    g_date_time_unref(now);
    // Each build draws a new ID, so building the same payload twice gives two different messages.
    std::string message_id = QUILL_TRY(new_message_id(account.email));
    g_mime_message_set_message_id(message.get(), message_id.c_str());
    if (in_reply_to) g_mime_object_set_header(object, "In-Reply-To", in_reply_to->c_str(), nullptr);
    if (!references.empty()) {
        std::string value;
        for (const auto& r : references) {
            if (!value.empty()) value += ' ';
            value += r;
        }
        g_mime_object_set_header(object, "References", value.c_str(), nullptr);
    }

    // Plain ASCII text goes out without a Content-Type header, because MIME then assumes
    // text/plain in US-ASCII, which fits it exactly.
    if (!has_attachments && html_missing) {
        Owned<GMimePart> body(g_mime_part_new_with_type("text", "plain"));
        set_content(body.get(), crlf_lines(text), false);
        // Without a charset the text would be read as US-ASCII; umlauts must arrive intact.
        if (ascii_only(text))
            g_mime_object_remove_header(GMIME_OBJECT(body.get()), "Content-Type");
        else
            g_mime_object_set_content_type_parameter(GMIME_OBJECT(body.get()), "charset", "utf-8");
        g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(body.get()));
        built.bytes =
            QUILL_TRY(format(message.get(), "Die Nachricht konnte nicht erstellt werden."));
    } else {
        Owned<GMimePart> plain = text_part("plain", text);
        // first holds a reference of its own, so it and plain can each release one. With HTML,
        // reset gives that reference up and takes one on the alternative instead, while plain
        // stays alive until it is added.
        Owned<GMimeObject> first(GMIME_OBJECT(g_object_ref(plain.get())));
        bool html_text = html && html->is_string();
        if (html_text) {
            const std::string& markup = html->get_ref<const std::string&>();
            if (markup.size() > max_html_bytes)
                return fail("Die formatierte Nachricht ist zu lang.");
            Owned<GMimePart> html_part = text_part("html", markup);
            Owned<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
            // The order matters: in multipart/alternative the last part a reader can show is
            // preferred, so HTML follows the plain text.
            g_mime_multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
            g_mime_multipart_add(alternative.get(), GMIME_OBJECT(html_part.get()));
            first.reset(GMIME_OBJECT(g_object_ref(alternative.get())));
        }
        if (html_text && !has_attachments) {
            g_mime_message_set_mime_part(message.get(), first.get());
            built.bytes = QUILL_TRY(
                format(message.get(), "Die formatierte Nachricht konnte nicht erstellt werden."));
        } else {
            // Also the form for a bodyHtml that is neither text nor null: the text part alone.
            Owned<GMimeMultipart> mixed = QUILL_TRY(mixed_part(first.get(), attachments));
            g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
            built.bytes =
                QUILL_TRY(format(message.get(), "Die Nachricht konnte nicht erstellt werden."));
        }
    }
    // Tested on the finished bytes because encoding adds size the earlier limits do not see: 18 MB
    // of attachments become 24 MB in base64, before line breaks, headers and text.
    if (built.bytes.size() > max_message_bytes)
        return fail("Die fertige Nachricht überschreitet 25 MB.");
    return built;
}

}  // namespace quill::mail
