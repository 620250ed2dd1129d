// Build-time generator: compresses page files with Brotli into a C++ table of
// quill::platform::desk::EmbeddedFile entries, sorted by path.
//   embed_files <output.cpp> <qualified::function_name> <root folder> <file>...
//               [--as <page path> <file>]... [--folder <folder>]...
// A file given with --as is served under that path in place of the folder's file of that path;
// every file below a --folder is served so, under its path inside that folder.
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return static_cast<bool>(in) || in.eof();
}

struct Entry {
    std::string path;
    std::string original;
    std::string compressed;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: embed_files <output.cpp> <namespace::function> <root> <file>...\n";
        return 2;
    }
    const fs::path output = argv[1];
    const std::string qualified = argv[2];
    const fs::path root = fs::weakly_canonical(argv[3]);

    struct Source {
        std::string path;
        fs::path file;
        bool from_folder;
    };
    std::vector<Source> sources;
    for (int i = 4; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--as") {
            if (i + 2 >= argc || argv[i + 1][0] != '/') {
                std::cerr << "embed_files: --as needs a page path starting with / and a file\n";
                return 2;
            }
            sources.push_back({argv[i + 1], fs::weakly_canonical(argv[i + 2]), false});
            i += 2;
            continue;
        }
        if (std::string_view(argv[i]) == "--folder") {
            if (i + 1 >= argc) {
                std::cerr << "embed_files: --folder needs a folder\n";
                return 2;
            }
            const fs::path folder = fs::weakly_canonical(argv[++i]);
            std::error_code error;
            for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
                 it.increment(error)) {
                if (!it->is_regular_file()) continue;
                sources.push_back({"/" + it->path().lexically_relative(folder).generic_string(),
                                   it->path(), false});
            }
            if (error) {
                std::cerr << "embed_files: cannot list " << folder << ": " << error.message()
                          << "\n";
                return 1;
            }
            continue;
        }
        fs::path file = fs::weakly_canonical(argv[i]);
        std::string path = "/" + file.lexically_relative(root).generic_string();
        if (path.rfind("/..", 0) == 0) {
            std::cerr << "embed_files: " << file << " lies outside " << root << "\n";
            return 1;
        }
        sources.push_back({std::move(path), std::move(file), true});
    }
    // The folder's file of a path given with --as is left out.
    std::set<std::string> replaced;
    for (const Source& source : sources)
        if (!source.from_folder) replaced.insert(source.path);
    std::erase_if(sources, [&](const Source& source) {
        return source.from_folder && replaced.count(source.path) != 0;
    });

    std::vector<Entry> entries;
    for (const Source& source : sources) {
        const fs::path& file = source.file;
        Entry e;
        e.path = source.path;
        if (!read_file(file, e.original)) {
            std::cerr << "embed_files: cannot read " << file << "\n";
            return 1;
        }
        std::size_t size = BrotliEncoderMaxCompressedSize(e.original.size());
        if (size == 0) size = e.original.size() + 1024;
        e.compressed.resize(size);
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                   e.original.size(),
                                   reinterpret_cast<const uint8_t*>(e.original.data()), &size,
                                   reinterpret_cast<uint8_t*>(e.compressed.data()))) {
            std::cerr << "embed_files: cannot compress " << file << "\n";
            return 1;
        }
        e.compressed.resize(size);
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].path == entries[i - 1].path) {
            std::cerr << "embed_files: " << entries[i].path << " given twice\n";
            return 1;
        }
    }

    auto split = qualified.rfind("::");
    const std::string ns = split == std::string::npos ? "" : qualified.substr(0, split);
    const std::string function =
        split == std::string::npos ? qualified : qualified.substr(split + 2);

    std::ostringstream out;
    out << "// Generated by embed_files from " << root.generic_string() << "; do not edit.\n";
    out << "#include \"platform/desk/embedded.hpp\"\n\nnamespace {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "const unsigned char file_" << i << "[] = {";
        const std::string& c = entries[i].compressed;
        for (std::size_t j = 0; j < c.size(); ++j) {
            if (j % 24 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(c[j])) << ",";
        }
        out << "\n};\n";
    }
    out << "const quill::platform::desk::EmbeddedFile files[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Paths come from the file system; keep them safe inside a C++ string literal.
        std::string literal;
        for (char ch : entries[i].path) {
            if (ch == '"' || ch == '\\') literal += '\\';
            literal += ch;
        }
        out << "    {\"" << literal << "\", file_" << i << ", sizeof file_" << i << ", "
            << entries[i].original.size() << "u},\n";
    }
    if (entries.empty()) out << "    {\"\", nullptr, 0, 0},\n";
    out << "};\n}  // namespace\n\n";
    if (!ns.empty()) out << "namespace " << ns << " {\n";
    out << "quill::platform::desk::EmbeddedTable " << function << "() {\n"
        << "    return {files, " << entries.size() << "u};\n}\n";
    if (!ns.empty()) out << "}  // namespace " << ns << "\n";

    const std::string text = out.str();
    std::string existing;
    if (read_file(output, existing) && existing == text) return 0;
    fs::create_directories(output.parent_path());
    fs::path tmp = output;
    tmp += ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) {
            std::cerr << "embed_files: cannot write " << tmp << "\n";
            return 1;
        }
    }
    fs::rename(tmp, output);
    return 0;
}
