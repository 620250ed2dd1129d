#include "calendar/caldav_xml.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <mutex>

namespace quill::caldav::detail {
namespace {

// The parse errors that belong to a text rather than to the document's structure: character
// references and characters that are no XML text, and entities no reply defines.
bool is_text_error(int code) {
    switch (code) {
        case XML_ERR_INVALID_HEX_CHARREF:
        case XML_ERR_INVALID_DEC_CHARREF:
        case XML_ERR_INVALID_CHARREF:
        case XML_ERR_INVALID_CHAR:
        case XML_ERR_ENTITYREF_SEMICOL_MISSING:
        case XML_ERR_UNDECLARED_ENTITY:
        case XML_WAR_UNDECLARED_ENTITY:
            return true;
        default:
            return false;
    }
}

std::string_view text_of(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

std::string_view local_part(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Whether a document type declaration comes before the root element: after an optional byte
// order mark, only white space, processing instructions (the XML declaration among them) and
// comments may stand in front of it.
bool doctype_in_prolog(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (true) {
        const auto start = text.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) return false;
        text.remove_prefix(start);
        std::string_view close;
        if (text.starts_with("<?")) {
            close = "?>";
        } else if (text.starts_with("<!--")) {
            close = "-->";
        } else {
            return text.starts_with("<!DOCTYPE");
        }
        const auto end = text.find(close, 2);
        if (end == std::string_view::npos) return false;
        text.remove_prefix(end + close.size());
    }
}

}  // namespace

XmlPull::XmlPull(std::string_view document) {
    // libxml2 reports the declaration only once its internal subset is read; one that stops the
    // parse inside it (an entity loop, say) would otherwise look like any broken reply.
    doctype_pending_ = doctype_in_prolog(document);
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    if (document.size() > static_cast<std::size_t>(INT_MAX)) {
        last_ = Kind::malformed;
        return;
    }
    // The reply is UTF-8 whatever its declaration says; no network, no DTD, no entity loading
    // (neither NOENT nor DTDLOAD), and the library's own size and depth limits stay on.
    reader_ = xmlReaderForMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                 "UTF-8", XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
    if (!reader_) {
        last_ = Kind::malformed;
        return;
    }
    xmlTextReaderSetStructuredErrorHandler(reader_, &XmlPull::on_error, this);
}

XmlPull::~XmlPull() {
    if (reader_) xmlFreeTextReader(reader_);
}

void XmlPull::on_error(void* self, xmlErrorPtr error) {
    auto* pull = static_cast<XmlPull*>(self);
    // Namespace complaints (an undeclared prefix) are warnings here: names count by their local
    // part alone. The fatal error that stops the parse is the one that decides.
    if (error && error->level == XML_ERR_FATAL && pull->fatal_code_ == 0)
        pull->fatal_code_ = error->code;
}

XmlPull::Kind XmlPull::next() {
    if (last_ == Kind::done || last_ == Kind::malformed || last_ == Kind::bad_text) return last_;
    name_ = {};
    value_ = {};
    if (doctype_pending_) {
        doctype_pending_ = false;
        doctype_seen_ = true;
        return last_ = Kind::doctype;
    }
    const int rc = xmlTextReaderRead(reader_);
    if (rc == 0 && fatal_code_ == 0) return last_ = Kind::done;
    if (rc != 1 || fatal_code_ != 0)
        return last_ = is_text_error(fatal_code_) ? Kind::bad_text : Kind::malformed;
    switch (xmlTextReaderNodeType(reader_)) {
        case XML_READER_TYPE_ELEMENT:
            name_ = local_part(text_of(xmlTextReaderConstName(reader_)));
            return last_ = xmlTextReaderIsEmptyElement(reader_) == 1 ? Kind::empty : Kind::start;
        case XML_READER_TYPE_END_ELEMENT:
            name_ = local_part(text_of(xmlTextReaderConstName(reader_)));
            return last_ = Kind::end;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            value_ = text_of(xmlTextReaderConstValue(reader_));
            return last_ = Kind::text;
        case XML_READER_TYPE_CDATA:
            value_ = text_of(xmlTextReaderConstValue(reader_));
            return last_ = Kind::cdata;
        case XML_READER_TYPE_DOCUMENT_TYPE:
            // Already reported from the prolog.
            return last_ = doctype_seen_ ? Kind::other : Kind::doctype;
        case XML_READER_TYPE_ENTITY_REFERENCE:
            return last_ = Kind::entity;
        default:
            return last_ = Kind::other;
    }
}

}  // namespace quill::caldav::detail
