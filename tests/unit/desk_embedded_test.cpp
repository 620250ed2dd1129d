// The embedded page files: the generated table against dist/ (the page's module scripts as
// bundles), the lookup of request paths, the content types and the policy on HTML documents.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "app/app_config.hpp"
#include "platform/desk/embedded.hpp"
#include "updater/update_manifest.hpp"

namespace {

namespace desk = quill::platform::desk;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file of the folder is in the table with its own bytes, except the paths in `bundled`,
// which are only required to be there.
void expect_table_matches_folder(desk::EmbeddedTable table, const fs::path& root,
                                 const std::set<std::string>& bundled = {}) {
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string rel = "/" + entry.path().lexically_relative(root).generic_string();
        if (rel.find("/.") != std::string::npos) continue;
        on_disk.push_back(rel);
        const desk::EmbeddedFile* file = desk::find_file(table, rel);
        ASSERT_NE(file, nullptr) << rel << " is missing from the table";
        auto bytes = desk::decompress(*file);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        if (!bundled.count(rel)) {
            EXPECT_EQ(*bytes, read_file(entry.path())) << rel;
        }
        EXPECT_LE(file->size, file->original_size + 16) << rel << " is stored uncompressed";
    }
    EXPECT_EQ(table.size(), on_disk.size()) << "the table holds files that are not in " << root;
    for (std::size_t i = 1; i < table.size(); ++i) {
        EXPECT_LT(table[i - 1].path, table[i].path) << "the table is not sorted";
    }
}

// The page paths of the module scripts that an HTML document loads.
std::set<std::string> module_scripts(const std::string& html) {
    std::set<std::string> scripts;
    for (std::size_t at = html.find("<script"); at != std::string::npos;
         at = html.find("<script", at + 1)) {
        const std::string tag = html.substr(at, html.find('>', at) - at);
        const std::size_t src = tag.find("src=\"/");
        if (tag.find("type=\"module\"") == std::string::npos || src == std::string::npos) continue;
        scripts.insert(tag.substr(src + 5, tag.find('"', src + 5) - src - 5));
    }
    return scripts;
}

// The page modules a module imports statically (`import … from './x.js'`, `import './x.js'`,
// `export … from './x.js'`), found by their specifiers; relative to `dir` within the folder.
std::set<std::string> static_imports(const std::string& code, const std::string& dir) {
    std::set<std::string> found;
    for (std::string_view key : {"from '", "from \"", "import '", "import \""}) {
        for (std::size_t at = code.find(key); at != std::string::npos;
             at = code.find(key, at + 1)) {
            const std::size_t start = at + key.size();
            const std::string named = code.substr(start, code.find(key.back(), start) - start);
            if (named.rfind("./", 0) == 0 || named.rfind("../", 0) == 0) {
                found.insert((fs::path(dir) / named).lexically_normal().generic_string());
            } else if (named.rfind('/', 0) == 0) {
                found.insert(named);
            }
        }
    }
    return found;
}

// The entry and every module it reaches through static imports.
std::set<std::string> module_graph(const fs::path& root, const std::string& entry) {
    std::set<std::string> seen{entry};
    std::vector<std::string> open{entry};
    while (!open.empty()) {
        const std::string path = open.back();
        open.pop_back();
        const std::string dir = fs::path(path).parent_path().generic_string();
        for (const std::string& next : static_imports(read_file(root / path.substr(1)), dir)) {
            if (seen.insert(next).second) open.push_back(next);
        }
    }
    return seen;
}

const fs::path kDist = fs::path(QUILL_SOURCE_DIR) / "dist";

TEST(EmbeddedTable, HoldsEveryFileOfDistExactly) {
    expect_table_matches_folder(quill::app_config::dist_files(), kDist,
                                module_scripts(read_file(kDist / "index.html")));
}

// WebKit fetches and parses a graph of modules one level after the other; the program serves
// each module script of the page as one bundle of its whole graph, made at build time.
TEST(EmbeddedTable, ServesEachModuleScriptOfThePageAsTheBundleOfItsModules) {
    const std::set<std::string> scripts = module_scripts(read_file(kDist / "index.html"));
    ASSERT_TRUE(scripts.count("/app.js"));
    for (const std::string& script : scripts) {
        const desk::EmbeddedFile* file = desk::find_file(quill::app_config::dist_files(), script);
        ASSERT_NE(file, nullptr) << script;
        auto bundle = desk::decompress(*file);
        ASSERT_TRUE(bundle.ok()) << bundle.error();
        EXPECT_EQ(static_imports(*bundle, "/"), std::set<std::string>{})
            << script << " still imports page modules";
        // The bundler marks where each module's code begins, on a line of its own.
        const std::string lines = "\n" + *bundle;
        for (const std::string& module : module_graph(kDist, script)) {
            EXPECT_NE(lines.find("\n// dist" + module + "\n"), std::string::npos)
                << module << " is not in the bundle of " << script;
        }
    }
}

TEST(EmbeddedTable, HoldsTheProgramIcons) {
    expect_table_matches_folder(quill::app_config::icon_files(),
                                fs::path(QUILL_SOURCE_DIR) / "icons");
}

// A small table made here, so the lookup rules can be seen on files that dist/ may not have.
struct Fixture {
    std::vector<std::string> compressed;
    std::vector<desk::EmbeddedFile> files;
    std::vector<std::string> paths;

    using Entries = std::vector<std::pair<std::string, std::string>>;
    explicit Fixture(Entries entries) {
        std::sort(entries.begin(), entries.end());
        compressed.reserve(entries.size());
        paths.reserve(entries.size());
        for (auto& [path, text] : entries) {
            std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
            std::size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), &size,
                                  reinterpret_cast<uint8_t*>(out.data()));
            out.resize(size);
            compressed.push_back(std::move(out));
            paths.push_back(path);
            files.push_back({paths.back(),
                             reinterpret_cast<const unsigned char*>(compressed.back().data()),
                             compressed.back().size(), text.size()});
        }
    }
    desk::EmbeddedTable table() const { return files; }
};

const Fixture& site() {
    static const Fixture fixture(Fixture::Entries{{"/index.html", "<p>start</p>"},
                                                  {"/guide.html", "<p>guide</p>"},
                                                  {"/docs/index.html", "<p>docs</p>"},
                                                  {"/app.js", "export {};"},
                                                  {"/styles.css", "body{}"},
                                                  {"/icons/icon.svg", "<svg/>"},
                                                  {"/icons/icon-192.png", "PNG"},
                                                  {"/update-public-key.txt", "key"},
                                                  {"/vendor/LICENSE", "licence"}});
    return fixture;
}

TEST(RequestPath, FindsTheFileInTheDesignedOrder) {
    struct Case {
        const char* request;
        const char* file;
    };
    for (const Case& c : {Case{"/", "/index.html"}, Case{"", "/index.html"},
                          Case{"/index.html", "/index.html"}, Case{"/app.js", "/app.js"},
                          Case{"/guide", "/guide.html"}, Case{"/docs", "/docs/index.html"},
                          Case{"/docs/", "/index.html"}, Case{"/vendor", "/index.html"},
                          Case{"/mail/inbox", "/index.html"}, Case{"/APP.JS", "/index.html"},
                          Case{"/icons/icon.svg", "/icons/icon.svg"}, Case{"app.js", "/app.js"}}) {
        const desk::EmbeddedFile* file = desk::resolve_request(site().table(), c.request);
        ASSERT_NE(file, nullptr) << c.request;
        EXPECT_EQ(file->path, c.file) << "request " << c.request;
    }
}

TEST(RequestPath, ServesEachExtensionWithItsContentTypeAndPolicyOnlyOnHtml) {
    const std::string csp(quill::app_config::content_security_policy());
    struct Case {
        const char* request;
        const char* type;
        bool policy;
    };
    for (const Case& c :
         {Case{"/", "text/html", true}, Case{"/nowhere", "text/html", true},
          Case{"/app.js", "text/javascript", false}, Case{"/styles.css", "text/css", false},
          Case{"/icons/icon.svg", "image/svg+xml", false},
          Case{"/icons/icon-192.png", "image/png", false},
          Case{"/update-public-key.txt", "text/plain", false},
          Case{"/vendor/LICENSE", "application/octet-stream", false}}) {
        auto served = desk::serve_request(site().table(), c.request, csp);
        ASSERT_TRUE(served.ok()) << c.request;
        EXPECT_EQ(served->content_type, c.type) << c.request;
        EXPECT_EQ(served->content_security_policy, c.policy ? csp : "") << c.request;
    }
    auto unknown = desk::serve_request(site().table(), "/no/such/file.js", csp);
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->body, "<p>start</p>");
    EXPECT_EQ(unknown->content_type, "text/html");
}

TEST(RequestPath, ContentTypeGoesByTheLastExtensionOfTheFileName) {
    EXPECT_EQ(desk::content_type_for("/a.min.js"), "text/javascript");
    EXPECT_EQ(desk::content_type_for("/v1.2/README"), "application/octet-stream");
    EXPECT_EQ(desk::content_type_for("/page.HTML"), "application/octet-stream");
}

TEST(RequestPath, ATableWithoutIndexAnswersUnknownPathsWithASentence) {
    Fixture only_js(Fixture::Entries{{"/app.js", "x"}});
    auto served = desk::serve_request(only_js.table(), "/", "policy");
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.error(), "Die Seite ist in diesem Programm nicht enthalten.");
}

TEST(RequestPath, DamagedDataIsAFailureNotAPage) {
    static const unsigned char junk[] = {0xff, 0xfe, 0x00, 0x13};
    desk::EmbeddedFile broken{"/index.html", junk, sizeof junk, 50};
    auto bytes = desk::decompress(broken);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), "Die eingebettete Datei /index.html konnte nicht entpackt werden.");
    // A file that decodes to another length than recorded is damaged as well.
    Fixture one(Fixture::Entries{{"/index.html", "abc"}});
    desk::EmbeddedFile wrong = one.files[0];
    wrong.original_size = 4;
    EXPECT_FALSE(desk::decompress(wrong).ok());
}

TEST(Configuration, TheRealPageIsServedUnderThePolicy) {
    auto served = desk::serve_request(quill::app_config::dist_files(), "/",
                                      quill::app_config::content_security_policy());
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->content_type, "text/html");
    EXPECT_EQ(served->content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data: blob: https:; connect-src 'none'; object-src 'none'; "
              "base-uri 'self'; frame-src 'none'; form-action 'none'");
}

TEST(Configuration, ThePageCarriesTheUpdatersOwnKey) {
    const desk::EmbeddedFile* key =
        desk::find_file(quill::app_config::dist_files(), "/update-public-key.txt");
    ASSERT_NE(key, nullptr);
    auto text = desk::decompress(*key);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, quill::updater::update_public_key());
}

TEST(Configuration, DescribesTheOneWindowAndTheIdentity) {
    desk::Context context = quill::app_config::generated_context();
    EXPECT_EQ(context.product_name, "Quillmarch");
    EXPECT_EQ(context.version, "0.7.19");
    EXPECT_EQ(context.identifier, "app.quillmarch.desktop");
    EXPECT_EQ(context.window.label, "main");
    EXPECT_EQ(context.window.page, "index.html");
    EXPECT_EQ(context.window.title, "Quillmarch");
    EXPECT_EQ(std::make_pair(context.window.width, context.window.height),
              std::make_pair(1380, 900));
    EXPECT_EQ(std::make_pair(context.window.min_width, context.window.min_height),
              std::make_pair(360, 600));
    EXPECT_EQ(context.window.background.red, 0xf4);
    EXPECT_EQ(context.window.background.green, 0xf6);
    EXPECT_EQ(context.window.background.blue, 0xfb);
    EXPECT_EQ(context.window.background.alpha, 0xff);
    EXPECT_TRUE(context.window.visible);
    // The window icon: a 256 x 256 PNG with an alpha channel (colour type 6).
    const std::string& png = context.default_window_icon;
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t at) {
        return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 |
               (unsigned char)png[at + 2] << 8 | (unsigned char)png[at + 3];
    };
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
    EXPECT_EQ(png[25], 6);
}

}  // namespace
