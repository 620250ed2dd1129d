/*
 * Checks how compound files are opened and read from a byte string, and which directory trees are
 * refused on opening. Well-formed input comes from the library's writer through
 * `write_compound_file`; `chained_directory` builds by hand the lists that the writer would not
 * produce. After a successful open, the tests ask for kinds, children and contents by absolute
 * path.
 */
#include "platform/cfb/compound_file.hpp"

#include <gtest/gtest.h>

#include "support/msg_builder.hpp"
#include "support/tnef_builder.hpp"

namespace {

using quill::platform::cfb::CompoundFile;
using quill::platform::cfb::DirectoryLimits;
using quill::platform::cfb::EntryKind;
using quill::test::CfbStorage;
using quill::test::le16;
using quill::test::le32;
using quill::test::write_compound_file;

// A version 3 file written by hand: FAT sectors, then a directory whose root has `count` empty
// streams chained as one list of right siblings (the last one's sibling is `last_link`).
std::string chained_directory(std::uint32_t count, std::uint32_t last_link = 0xFFFFFFFF) {
    // A directory entry takes 128 bytes, four to a sector of 512, and the root needs one too. 20
    // streams give 21 entries and 6 sectors.
    const std::uint32_t dir_sectors = (count + 1 + 3) / 4;
    // The FAT needs one entry for each of its own sectors and each directory sector, at 128
    // entries a sector. 20,000 streams need 5,001 directory sectors and therefore 40 FAT sectors.
    // The header has room for 109 FAT sector numbers and no extension is written, so `count` must
    // not pass 55,371.
    std::uint32_t fat_sectors = 1;
    while (fat_sectors * 128 < fat_sectors + dir_sectors) ++fat_sectors;
    std::string header = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(16, '\0');
    header += le16(0x3E) + le16(3) + le16(0xFFFE) + le16(9) + le16(6) + std::string(6, '\0');
    // The directory starts right behind the FAT, so its first sector number equals the number of
    // FAT sectors.
    header += le32(0) + le32(fat_sectors) + le32(fat_sectors) + le32(0) + le32(4096);
    header += le32(0xFFFFFFFE) + le32(0) + le32(0xFFFFFFFE) + le32(0);
    for (std::uint32_t i = 0; i < 109; ++i) header += le32(i < fat_sectors ? i : 0xFFFFFFFF);
    std::string fat;
    for (std::uint32_t i = 0; i < fat_sectors; ++i) fat += le32(0xFFFFFFFD);
    for (std::uint32_t i = 0; i < dir_sectors; ++i) {
        // Directory sector i is file sector `fat_sectors + i`; its FAT entry names the next one,
        // and the last holds the end mark.
        fat += le32(i + 1 < dir_sectors ? fat_sectors + i + 1 : 0xFFFFFFFE);
    }
    // Fills the rest with 0xFF bytes, which read as free sectors.
    fat.resize(fat_sectors * 512, '\xFF');
    // Yields exactly 128 bytes, on which the offsets in `patched` rely: type at 0x42, right
    // sibling at 0x48, child at 0x4C. The left sibling stays empty, so the tree degenerates into a
    // list.
    auto entry = [](std::string_view name, std::uint8_t type, std::uint32_t right,
                    std::uint32_t child) {
        std::string e = quill::test::utf16le(name);
        e.resize(64, '\0');
        e += le16(static_cast<std::uint16_t>(quill::test::utf16le(name).size()));
        e += std::string(1, static_cast<char>(type)) + "\x01";
        e += le32(0xFFFFFFFF) + le32(right) + le32(child) + std::string(16 + 4 + 16, '\0');
        e += le32(0xFFFFFFFE) + le32(0) + le32(0);
        return e;
    };
    std::string directory = entry("Root Entry", 5, 0xFFFFFFFF, count ? 1 : 0xFFFFFFFF);
    for (std::uint32_t i = 1; i <= count; ++i) {
        directory += entry("s" + std::to_string(i), 2, i < count ? i + 1 : last_link, 0xFFFFFFFF);
    }
    directory.resize(dir_sectors * 512, '\0');
    return header + fat + directory;
}

TEST(CompoundFile, EntriesAndStreams) {
    CfbStorage root;
    // 70,000 bytes lie above the format's 4,096-byte limit for small streams, so both ways of
    // storing content are read.
    root.stream("b", "zwei").stream("A", "eins").stream("groß", std::string(70000, 'g'));
    root.storage("Ablage").stream("innen", "drin");
    std::string bytes = write_compound_file(root);
    auto file = CompoundFile::open(bytes);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind("/"), EntryKind::Storage);
    EXPECT_EQ(file->kind("/Ablage"), EntryKind::Storage);
    EXPECT_EQ(file->kind("/Ablage/innen"), EntryKind::Stream);
    EXPECT_EQ(file->kind("/fehlt"), EntryKind::None);
    EXPECT_EQ(file->kind("/b/unter"), EntryKind::None);
    // A path must begin with exactly one slash.
    EXPECT_EQ(file->kind("b"), EntryKind::None);
    EXPECT_EQ(file->kind("//b"), EntryKind::None);
    EXPECT_EQ(file->read_stream("/Ablage/innen", 4), "drin");
    // The second argument is the largest size accepted. "drin" has four bytes, so a limit of three
    // yields nothing instead of a shortened text.
    EXPECT_EQ(file->read_stream("/Ablage/innen", 3), std::nullopt);
    EXPECT_EQ(file->read_stream("/groß", 70000)->size(), 70000u);
    EXPECT_EQ(file->read_stream("/Ablage", 100), std::nullopt);
    // Shorter names come first, equal lengths by letter regardless of case; "b" was added before
    // "A".
    EXPECT_EQ(file->children("/"), (std::vector<std::string>{"A", "b", "groß", "Ablage"}));
    EXPECT_EQ(file->children("/b"), std::nullopt);
}

TEST(CompoundFile, DirectoryLimits) {
    CfbStorage root;
    for (int i = 0; i < 300; ++i) root.stream("s" + std::to_string(i), "");
    std::string written = write_compound_file(root);  // libgsf writes siblings as one list
    EXPECT_TRUE(CompoundFile::open(written));
    // 300 streams just fit the first limit and fail at 299. The second limit refuses on its own
    // when it is 100.
    EXPECT_TRUE(CompoundFile::open(written, DirectoryLimits{300, 1000}));
    EXPECT_FALSE(CompoundFile::open(written, DirectoryLimits{299, 1000}));
    EXPECT_FALSE(CompoundFile::open(written, DirectoryLimits{1000, 100}));

    // 20,000 siblings in one list would overflow libgsf's recursion; refused before it reads
    std::string hostile = chained_directory(20000);
    EXPECT_FALSE(CompoundFile::open(hostile));
    // The control case: the handmade layout itself is valid, so the refusals around it come from
    // the length or the altered field.
    EXPECT_TRUE(CompoundFile::open(chained_directory(20)));
    // trees no writer makes: a list that links back into itself, an entry of no known type, a
    // stream with children, a root that is no root
    std::string small = chained_directory(20);
    // 1024 is the header plus one FAT sector, which holds only while the file is this small. Entry
    // 5, field 0x42 lies at 1024 + 640 + 66 = 1730. Bytes are overwritten in equal number, so
    // nothing shifts.
    auto patched = [&](std::size_t entry, std::size_t field, std::string bytes) {
        std::string copy = small;
        copy.replace(1024 + 128 * entry + field, bytes.size(), bytes);  // directory at sector 1
        return copy;
    };
    EXPECT_FALSE(CompoundFile::open(chained_directory(20000, 1)));
    EXPECT_FALSE(CompoundFile::open(chained_directory(20, 1)));
    // Here the list leads back to the root entry instead of to a stream.
    EXPECT_FALSE(CompoundFile::open(chained_directory(20, 0)));
    EXPECT_FALSE(CompoundFile::open(patched(5, 0x42, "\x69")));
    EXPECT_FALSE(CompoundFile::open(patched(5, 0x4C, le32(7))));
    EXPECT_FALSE(CompoundFile::open(patched(0, 0x42, "\x02")));
    EXPECT_FALSE(CompoundFile::open(patched(0, 0x48, le32(3))));  // the root has no siblings
    EXPECT_TRUE(CompoundFile::open(patched(5, 0x42, "\x01")));    // a storage may have children
}

}  // namespace
