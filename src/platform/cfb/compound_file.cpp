/*
 * Opens OLE2 containers from memory and answers questions about their entries by path.
 * CompoundFile::open first has DirectoryCheck walk the raw directory bytes, and hands them to
 * libgsf only when that walk finds nothing to refuse. The resulting State keeps the libgsf input
 * and root; kind, read_stream and children each resolve their path from that root through
 * State::entry. The caller's bytes are used in place, so they must stay alive and unchanged.
 * QuietLibraryLog stands apart and works only while a caller holds one.
 */
#include "platform/cfb/compound_file.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>

namespace quill::platform::cfb {

namespace {

// Lets a unique_ptr own exactly one GObject reference, so early returns release it.
struct Unref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// libgsf must be initialised before use; call_once makes the first open do it even when several
// threads arrive together.
void ensure_initialized() {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

// The path's names; nothing for a path that does not start at the root or has an empty name.
std::optional<std::vector<std::string>> split(std::string_view path) {
    // "/" gives an empty list, which stands for the root, and "/a/b" gives a and b. "/a//b" is
    // refused, while one trailing slash is tolerated, so "/a/" equals "/a".
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::vector<std::string> names;
    path.remove_prefix(1);
    while (!path.empty()) {
        std::size_t slash = path.find('/');
        std::string_view name = path.substr(0, slash);
        if (name.empty()) return std::nullopt;
        names.emplace_back(name);
        // Must leave here: npos + 1 wraps to 0, nothing would be removed, and the loop would never
        // end.
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return names;
}

// MS-CFB's order of sibling names: by length in UTF-16 units, then by simple upper case.
bool cfb_less(const std::string& a, const std::string& b) {
    icu::UnicodeString x = icu::UnicodeString::fromUTF8(a);
    icu::UnicodeString y = icu::UnicodeString::fromUTF8(b);
    // Length decides before spelling, so "Z" sorts ahead of "aa". Names differing only in case
    // count as equal.
    if (x.length() != y.length()) return x.length() < y.length();
    for (int32_t i = 0; i < x.length(); ++i) {
        UChar cx = static_cast<UChar>(u_toupper(x.charAt(i)));
        UChar cy = static_cast<UChar>(u_toupper(y.charAt(i)));
        if (cx != cy) return cx < cy;
    }
    return false;
}

// The directory's shape, read from the header and allocation table without libgsf: true unless
// the tree reached from the root is over the limits or malformed. Anything else that is wrong
// (the header, the allocation tables) is left for libgsf to refuse. Every chain and walk is
// bounded by the file's own size.
class DirectoryCheck {
  public:
    explicit DirectoryCheck(std::string_view bytes) : bytes_(bytes) {}

    bool within(const DirectoryLimits& limits) const {
        // True here means that the decision is left to libgsf, not that the file is good. From
        // this point the whole 512-byte header can be read, including its last FAT slot, which
        // ends at byte 512.
        if (bytes_.size() < 512) return true;
        std::uint32_t shift = u16(0x1E);
        // Only 512-byte (shift 9) and 4096-byte (shift 12) sectors are walked.
        if (shift != 9 && shift != 12) return true;
        const std::size_t sector_size = std::size_t{1} << shift;
        const std::size_t sectors = bytes_.size() / sector_size;  // an upper bound
        std::vector<std::uint32_t> fat_sectors = fat_sector_list(sector_size, sectors);

        // Follows the allocation table by one link. With 512-byte sectors a FAT sector holds 128
        // links, so sector 300 is link 44 of the third FAT sector. A link that cannot be read
        // becomes the end-of-chain mark, which stops the loop below.
        auto next = [&](std::uint32_t sector) -> std::uint32_t {
            std::size_t per = sector_size / 4;
            std::size_t index = sector / per;
            if (index >= fat_sectors.size()) return 0xFFFFFFFE;
            std::size_t at = offset(fat_sectors[index], sector_size) + (sector % per) * 4;
            return at + 4 <= bytes_.size() ? u32(at) : 0xFFFFFFFE;
        };
        // The directory's sectors, each once.
        std::vector<std::size_t> directory;
        // Marking sectors ends a chain that loops back on itself.
        std::vector<bool> seen(sectors + 1, false);
        for (std::uint32_t sector = u32(0x30); sector < sectors && !seen[sector];
             sector = next(sector)) {
            seen[sector] = true;
            directory.push_back(offset(sector, sector_size));
        }
        const std::size_t per_sector = sector_size / 128;
        const std::size_t entries = directory.size() * per_sector;
        // Maps an entry number to its byte position: with four 128-byte entries per 512-byte
        // sector, entry 6 lies 256 bytes into the second directory sector. The full 128 bytes are
        // checked against the file's end, so the fixed field offsets read below stay in bounds.
        auto entry_at = [&](std::uint32_t index) -> std::optional<std::size_t> {
            if (index >= entries) return std::nullopt;
            std::size_t at = directory[index / per_sector] + (index % per_sector) * 128;
            if (at + 128 > bytes_.size()) return std::nullopt;
            return at;
        };

        // Depth-first from the root's child without recursion. A tree that reaches an entry
        // twice, an entry that is neither storage nor stream, or a stream with children is no
        // directory a writer makes; libgsf reads such trees but loses memory on them.
        constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;
        std::vector<bool> visited(entries, false);
        std::vector<std::pair<std::uint32_t, std::size_t>> stack;
        std::size_t reached = 0;
        auto root = entry_at(0);
        if (!root) return true;
        // Entry 0 must be of the root type and have no siblings.
        if (static_cast<unsigned char>(bytes_[*root + 0x42]) != 5) return false;
        if (u32(*root + 0x44) != kNoEntry || u32(*root + 0x48) != kNoEntry) return false;
        stack.push_back({u32(*root + 0x4C), 1});
        while (!stack.empty()) {
            auto [index, depth] = stack.back();
            stack.pop_back();
            if (index == kNoEntry) continue;
            auto at = entry_at(index);
            // Refuses a link that points outside the directory, back to the root or to an entry
            // already reached. The visited mark is also what guarantees that the walk ends.
            if (!at || index == 0 || visited[index]) return false;
            visited[index] = true;
            // Depth grows with sibling links as well as child links, since libgsf recurses along
            // both. Under the default limits 8,193 siblings chained in one line are refused,
            // though the entry count is far below its own limit.
            if (++reached > limits.max_entries || depth > limits.max_depth) return false;
            auto type = static_cast<unsigned char>(bytes_[*at + 0x42]);
            if (type != 1 && type != 2) return false;
            if (type == 2 && u32(*at + 0x4C) != kNoEntry) return false;
            // Left sibling, right sibling and child; absent links are pushed too and skipped when
            // popped.
            for (std::size_t link : {0x44, 0x48, 0x4C}) {
                stack.push_back({u32(*at + link), depth + 1});
            }
        }
        return true;
    }

  private:
    // Builds the little-endian value byte by byte, independent of the host's order and alignment.
    // There is no bounds check here; callers must ensure that four bytes exist at the position.
    std::uint32_t u32(std::size_t at) const {
        auto b = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[at + i]));
        };
        return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    }
    std::uint32_t u16(std::size_t at) const {
        return static_cast<unsigned char>(bytes_[at]) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[at + 1])) << 8;
    }
    // The header takes the place of one sector, so sector 0 starts at byte 512 or 4096. Widening
    // before the addition keeps a 64-bit size_t from wrapping at 0xFFFFFFFF.
    static std::size_t offset(std::uint32_t sector, std::size_t sector_size) {
        return (static_cast<std::size_t>(sector) + 1) * sector_size;
    }
    // The FAT's sectors: 109 in the header, then the DIFAT chain, bounded by the file.
    std::vector<std::uint32_t> fat_sector_list(std::size_t sector_size, std::size_t sectors) const {
        std::vector<std::uint32_t> list;
        // The header's count is capped by the file's size, so a wild number cannot inflate the
        // list.
        std::size_t wanted = std::min<std::size_t>(u32(0x2C), sectors);
        for (std::size_t i = 0; i < 109 && list.size() < wanted; ++i)
            list.push_back(u32(0x4C + 4 * i));
        std::uint32_t difat = u32(0x44);
        std::vector<bool> seen(sectors + 1, false);
        while (list.size() < wanted && difat < sectors && !seen[difat]) {
            seen[difat] = true;
            std::size_t at = offset(difat, sector_size);
            if (at + sector_size > bytes_.size()) break;
            // The last slot of a DIFAT sector links to the next one, so a 512-byte sector supplies
            // 127 FAT sector numbers, not 128.
            for (std::size_t k = 0; k + 1 < sector_size / 4 && list.size() < wanted; ++k) {
                list.push_back(u32(at + 4 * k));
            }
            difat = u32(at + sector_size - 4);
        }
        return list;
    }

    std::string_view bytes_;
};

void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libgsf's own domain and the one of its OLE2 reader.
constexpr const char* kLibraryDomains[] = {"libgsf", "libgsf:msole"};

}  // namespace

// GLib calls a handler only if its mask covers all bits of a message, so the fatal and recursion
// flags must be included. G_LOG_LEVEL_ERROR is left out and keeps its usual handling. Another
// domain in the list would also need another slot in handlers_.
QuietLibraryLog::QuietLibraryLog() {
    constexpr auto levels = static_cast<GLogLevelFlags>(
        G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
        G_LOG_LEVEL_DEBUG | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (std::size_t i = 0; i < std::size(kLibraryDomains); ++i)
        handlers_[i] = g_log_set_handler(kLibraryDomains[i], levels, drop_message, nullptr);
}

// GLib removes a handler by domain and id together, so both loops must use the same index order.
QuietLibraryLog::~QuietLibraryLog() {
    for (std::size_t i = 0; i < std::size(kLibraryDomains); ++i)
        g_log_remove_handler(kLibraryDomains[i], handlers_[i]);
}

struct CompoundFile::State {
    Owned<GsfInput> input;
    Owned<GsfInfile> root;

    // The entry at the path as a new reference (the root too); null when there is none or it
    // cannot be opened, and then `named` tells whether the directory has it.
    Owned<GsfInput> entry(std::string_view path, bool* named = nullptr) const {
        if (named) *named = false;
        auto names = split(path);
        if (!names) return nullptr;
        // Takes an extra reference, so that a caller releasing the returned root does not release
        // the one State holds.
        Owned<GsfInput> current(GSF_INPUT(g_object_ref(root.get())));
        for (const std::string& name : *names) {
            if (!is_storage(current.get())) return nullptr;
            GsfInfile* parent = GSF_INFILE(current.get());
            Owned<GsfInput> child(gsf_infile_child_by_name(parent, name.c_str()));
            // libgsf returns null both for a missing child and for one it cannot open; looking
            // through the parent's names tells the two apart.
            if (!child) {
                if (named) *named = has_child(parent, name);
                return nullptr;
            }
            current = std::move(child);
        }
        return current;
    }

    // The type alone does not decide, because libgsf's OLE2 streams are infile objects too; their
    // child count is -1, whereas an empty storage has 0.
    static bool is_storage(GsfInput* input) {
        return GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0;
    }

    static bool has_child(GsfInfile* parent, const std::string& name) {
        int count = gsf_infile_num_children(parent);
        for (int i = 0; i < count; ++i) {
            const char* child = gsf_infile_name_by_index(parent, i);
            if (child && name == child) return true;
        }
        return false;
    }
};

// These members are defined here because destroying the unique_ptr needs the complete State. A
// moved-from file has no state and must not be queried.
CompoundFile::CompoundFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
CompoundFile::CompoundFile(CompoundFile&&) noexcept = default;
CompoundFile& CompoundFile::operator=(CompoundFile&&) noexcept = default;
CompoundFile::~CompoundFile() = default;

std::optional<CompoundFile> CompoundFile::open(std::string_view bytes, DirectoryLimits limits) {
    ensure_initialized();
    if (bytes.size() < 512) return std::nullopt;
    // Has to run before libgsf sees the bytes, as its recursive directory reading is what the
    // limits guard.
    if (!DirectoryCheck(bytes).within(limits)) return std::nullopt;
    auto state = std::make_unique<State>();
    // FALSE tells libgsf not to free the buffer, which stays the caller's.
    state->input.reset(gsf_input_memory_new(reinterpret_cast<const guint8*>(bytes.data()),
                                            static_cast<gsf_off_t>(bytes.size()), FALSE));
    if (!state->input) return std::nullopt;
    GError* error = nullptr;
    state->root.reset(gsf_infile_msole_new(state->input.get(), &error));
    if (error) g_error_free(error);
    if (!state->root) return std::nullopt;
    return CompoundFile(std::move(state));
}

EntryKind CompoundFile::kind(std::string_view path) const {
    bool named = false;
    Owned<GsfInput> entry = state_->entry(path, &named);
    // A path that fails because it is malformed or leads through a stream leaves named false and
    // so yields None.
    if (!entry) return named ? EntryKind::Unreadable : EntryKind::None;
    return State::is_storage(entry.get()) ? EntryKind::Storage : EntryKind::Stream;
}

std::optional<std::string> CompoundFile::read_stream(std::string_view path,
                                                     std::uint64_t limit) const {
    Owned<GsfInput> entry = state_->entry(path);
    if (!entry || State::is_storage(entry.get())) return std::nullopt;
    gsf_off_t size = gsf_input_size(entry.get());
    // The recorded size is checked before the reserve, so a forged size cannot cause an allocation
    // beyond the limit.
    if (size < 0 || static_cast<std::uint64_t>(size) > limit) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(size));
    constexpr std::size_t kChunk = 65536;
    // Reads in pieces of at most 64 KiB: 150,000 bytes arrive as 65,536, 65,536 and 18,928. A
    // failed piece discards everything read so far, and an empty stream gives an empty string
    // rather than nothing.
    while (out.size() < static_cast<std::size_t>(size)) {
        std::size_t n = std::min(kChunk, static_cast<std::size_t>(size) - out.size());
        const guint8* data = gsf_input_read(entry.get(), n, nullptr);
        if (!data) return std::nullopt;
        // Copied at once, because libgsf's buffer is only valid until the next read.
        out.append(reinterpret_cast<const char*>(data), n);
    }
    return out;
}

std::optional<std::vector<std::string>> CompoundFile::children(std::string_view path) const {
    Owned<GsfInput> entry = state_->entry(path);
    if (!entry || !State::is_storage(entry.get())) return std::nullopt;
    int count = gsf_infile_num_children(GSF_INFILE(entry.get()));
    std::vector<std::string> names;
    // The count cannot be negative here, since is_storage has already ruled that out.
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(GSF_INFILE(entry.get()), i);
        if (name) names.emplace_back(name);
    }
    std::stable_sort(names.begin(), names.end(), cfb_less);
    return names;
}

}  // namespace quill::platform::cfb
