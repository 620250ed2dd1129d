/*
 * Writes TNEF streams and MAPI property lists as plain byte strings, integers in little-endian
 * order. PropertyList gathers properties behind a count, and its bytes() can serve as the data of
 * TnefBuilder::attribute(), which frames it with level, id, length and checksum. Nothing is
 * validated, so tests can write malformed input too.
 */
#include "support/tnef_builder.hpp"

namespace quill::test {

std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    // Lowest byte first: 0x00010000 becomes 00 00 01 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

std::string le16(std::uint16_t value) {
    return std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

std::string utf16le(std::string_view utf8, bool terminated) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        std::uint16_t unit = c;
        // Joins a two-byte sequence into one unit: C3 BC gives 0x03 << 6 | 0x3C = 0xFC. Longer
        // sequences are not joined, hence the limit to Latin-1.
        if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            unit = static_cast<std::uint16_t>((c & 0x1F) << 6 | (utf8[++i] & 0x3F));
        }
        out += le16(unit);
    }
    if (terminated) out += le16(0);
    return out;
}

std::string counted(std::string_view value) {
    std::string out = le32(static_cast<std::uint32_t>(value.size()));
    out += value;
    // A size of 5 gets 3 zero bytes; the outer % 4 turns the 4 that a size of 8 would give into 0.
    // The length in front leaves the padding out.
    out.append((4 - value.size() % 4) % 4, '\0');
    return out;
}

namespace {

// Sum of the bytes modulo 65536; the cast keeps bytes from 0x80 up from counting as negative.
std::uint16_t checksum(std::string_view data) {
    std::uint16_t sum = 0;
    for (char c : data) sum = static_cast<std::uint16_t>(sum + static_cast<unsigned char>(c));
    return sum;
}

}  // namespace

TnefBuilder::TnefBuilder(std::uint32_t code_page) {
    bytes_ = le32(0x223E9F78) + le16(0x4711);
    attribute(1, 0x00089006, le32(0x00010000));
    attribute(1, 0x00069007, le32(code_page) + le32(0));
}

TnefBuilder& TnefBuilder::attribute(std::uint8_t level, std::uint32_t id, std::string_view data,
                                    int checksum_offset) {
    bytes_.push_back(static_cast<char>(level));
    bytes_ += le32(id);
    bytes_ += le32(static_cast<std::uint32_t>(data.size()));
    bytes_ += data;
    // The checksum covers the data alone, not level, id or length.
    bytes_ += le16(static_cast<std::uint16_t>(checksum(data) + checksum_offset));
    return *this;
}

PropertyList& PropertyList::raw(std::string_view bytes) {
    // Counts calls, not content, so one call must carry exactly one property.
    ++count_;
    body_ += bytes;
    return *this;
}

PropertyList& PropertyList::variable(std::uint16_t id, std::uint16_t type, std::string_view value) {
    return raw(le32(static_cast<std::uint32_t>(id) << 16 | type) + le32(1) + counted(value));
}

PropertyList& PropertyList::fixed(std::uint16_t id, std::uint16_t type, std::string_view value) {
    // No count, length or padding is added; the value must already have its full width.
    return raw(le32(static_cast<std::uint32_t>(id) << 16 | type) + std::string(value));
}

PropertyList& PropertyList::named(std::uint16_t id, const outlook_values::Guid& set,
                                  std::uint32_t lid, std::uint16_t type, std::string_view value) {
    std::string bytes = le32(static_cast<std::uint32_t>(id) << 16 | type);
    bytes.append(reinterpret_cast<const char*>(set.data()), set.size());
    bytes += le32(0) + le32(lid);
    // These types take the count, length and padding form of variable(); other values are written
    // as given, like fixed().
    bool variable = type == 0x000D || type == 0x001E || type == 0x001F || type == 0x0102;
    bytes += variable ? le32(1) + counted(value) : std::string(value);
    return raw(bytes);
}

std::string PropertyList::bytes() const {
    return le32(count_) + body_;
}

}  // namespace quill::test
