/*
 * Builds a compound file in two stages: callers fill a tree of CfbStorage nodes in plain memory,
 * then write_compound_file walks it and hands it to libgsf. The property helpers only add encoded
 * streams to that tree, so they must run before the writing.
 */
#include "support/msg_builder.hpp"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-output.h>
#include <gsf/gsf-utils.h>

#include <cstdio>
#include <mutex>

#include "support/tnef_builder.hpp"

namespace quill::test {

// Returns the new child, unlike stream(), which returns the storage itself for chaining. The
// reference points into a vector, so the next storage() call on the same parent can invalidate it.
CfbStorage& CfbStorage::storage(std::string name) {
    storages.emplace_back(std::move(name), CfbStorage{});
    return storages.back().second;
}

CfbStorage& CfbStorage::stream(std::string name, std::string bytes) {
    streams.emplace_back(std::move(name), std::move(bytes));
    return *this;
}

namespace {

void write_children(GsfOutfile* parent, const CfbStorage& storage) {
    for (const auto& [name, bytes] : storage.streams) {
        GsfOutput* child = gsf_outfile_new_child(parent, name.c_str(), FALSE);
        gsf_output_write(child, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
        gsf_output_close(child);
        g_object_unref(child);
    }
    for (const auto& [name, sub] : storage.storages) {
        GsfOutput* child = gsf_outfile_new_child(parent, name.c_str(), TRUE);
        write_children(GSF_OUTFILE(child), sub);
        gsf_output_close(child);
        g_object_unref(child);
    }
}

}  // namespace

std::string write_compound_file(const CfbStorage& root) {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
    GsfOutput* memory = gsf_output_memory_new();
    GsfOutfile* file = gsf_outfile_msole_new(memory);
    write_children(file, root);
    gsf_output_close(GSF_OUTPUT(file));
    g_object_unref(file);
    // The buffer belongs to the memory output, so it is copied after the root is closed, which
    // completes the file, and before the last reference goes.
    std::string bytes(
        reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory))),
        static_cast<std::size_t>(gsf_output_size(memory)));
    g_object_unref(memory);
    return bytes;
}

CfbStorage& put_properties(CfbStorage& storage, std::size_t header_size,
                           const std::vector<MsgProperty>& properties) {
    std::string stream(header_size, '\0');
    for (const MsgProperty& property : properties) {
        std::uint16_t type = property.tag & 0xFFFF;
        stream += le32(property.tag) + le32(0x6);  // readable and writable
        // The low half of the tag is the type: 0x0037001F has type 0x001F, so its value goes to
        // __substg1.0_0037001F and the entry holds only its size.
        if (type == 0x001E || type == 0x001F || type == 0x0102) {
            stream += le32(static_cast<std::uint32_t>(property.value.size())) + le32(0);
            char name[24];
            std::snprintf(name, sizeof name, "__substg1.0_%08X", property.tag);
            storage.stream(name, property.value);
        } else {
            std::string value = property.value;
            // Shorter values are padded with zeros and longer ones cut, since the value part of an
            // entry must be exactly 8 bytes.
            value.resize(8, '\0');
            stream += value;
        }
    }
    return storage.stream("__properties_version1.0", stream);
}

CfbStorage& put_named_properties(CfbStorage& root, const std::vector<std::string>& guids,
                                 const std::vector<NamedEntry>& entries) {
    std::string guid_stream;
    for (const std::string& guid : guids) guid_stream += guid;
    std::string entry_stream;
    for (const NamedEntry& entry : entries) {
        entry_stream += le32(entry.lid);
        // Index 3 with a string name gives 3 << 1 | 1 = 7: the flag is bit 0, the index the bits
        // above it.
        entry_stream += le16(static_cast<std::uint16_t>(entry.guid_index << 1 | entry.string_name));
        entry_stream += le16(entry.property_index);
    }
    CfbStorage& names = root.storage("__nameid_version1.0");
    names.stream("__substg1.0_00020102", guid_stream);
    names.stream("__substg1.0_00030102", entry_stream);
    names.stream("__substg1.0_00040102", "");
    return root;
}

}  // namespace quill::test
