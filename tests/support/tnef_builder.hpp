// TNEF streams for tests, written byte by byte as Outlook lays them out: the header, attributes
// with their checksums, and MAPI property lists for attMsgProps and attAttachment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "invitations/outlook_values.hpp"

namespace quill::test {

std::string le32(std::uint32_t value);
std::string le16(std::uint16_t value);
// UTF-16LE of an ASCII or Latin-1 text given as UTF-8, with a closing U+0000 when asked.
std::string utf16le(std::string_view utf8, bool terminated = true);

class TnefBuilder {
  public:
    // The signature, a legacy key and both header attributes.
    explicit TnefBuilder(std::uint32_t code_page = 1252);
    // One attribute; checksum_offset spoils its checksum.
    TnefBuilder& attribute(std::uint8_t level, std::uint32_t id, std::string_view data,
                           int checksum_offset = 0);
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

// A MAPI property list: count, then properties one after another.
class PropertyList {
  public:
    // Any property as written: tag, name part (for named ids) and value bytes.
    PropertyList& raw(std::string_view bytes);
    // One value of a variable type (count 1, length, bytes, padding).
    PropertyList& variable(std::uint16_t id, std::uint16_t type, std::string_view value);
    PropertyList& fixed(std::uint16_t id, std::uint16_t type, std::string_view value);
    // A named property with a numeric name of the property set.
    PropertyList& named(std::uint16_t id, const outlook_values::Guid& set, std::uint32_t lid,
                        std::uint16_t type, std::string_view value);
    std::string bytes() const;

  private:
    std::uint32_t count_ = 0;
    std::string body_;
};

// length, bytes and padding to a multiple of 4
std::string counted(std::string_view value);

}  // namespace quill::test
