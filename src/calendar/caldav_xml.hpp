// The pull reader under the CalDAV replies (libxml2's xmlTextReader): one event at a time, names
// by their local part, texts unescaped and untrimmed, no DTD or entity ever loaded. Internal to
// the CalDAV module.
#pragma once

#include <libxml/xmlreader.h>

#include <string>
#include <string_view>

namespace quill::caldav::detail {

class XmlPull {
  public:
    enum class Kind {
        start,      // a start tag: name
        empty,      // an empty-element tag: name
        end,        // an end tag: name
        text,       // character data, unescaped: value
        cdata,      // a CDATA section's content: value
        doctype,    // a document type declaration before the root element, reported first
                    // even when its internal subset stops the parse
        other,      // comment, processing instruction and the like
        entity,     // a reference to an entity no reply may define
        done,       // the end of the document
        malformed,  // not well-formed XML
        bad_text,   // a text that cannot be decoded or holds an unknown entity
    };

    explicit XmlPull(std::string_view document);
    ~XmlPull();
    XmlPull(const XmlPull&) = delete;
    XmlPull& operator=(const XmlPull&) = delete;

    // The next event; after done, malformed or bad_text it stays so.
    Kind next();
    // The local name of the tag (the text after the first ":" of its name, or the whole name).
    std::string_view name() const { return name_; }
    // The text of a text or CDATA event.
    std::string_view value() const { return value_; }

  private:
    static void on_error(void* self, xmlErrorPtr error);

    xmlTextReaderPtr reader_ = nullptr;
    Kind last_ = Kind::other;
    int fatal_code_ = 0;
    bool doctype_pending_ = false;
    bool doctype_seen_ = false;
    std::string_view name_;
    std::string_view value_;
};

}  // namespace quill::caldav::detail
