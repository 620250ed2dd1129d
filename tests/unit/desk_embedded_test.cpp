// The embedded page files: the generated table against dist/ (the page's module scripts as
// bundles), the lookup of request paths, the content types and the policy on HTML documents.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "app/app_config.hpp"
#include "platform/desk/embedded.hpp"
#include "updater/update_manifest.hpp"

namespace {

namespace desk = quill::platform::desk;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they lie on disk, which the comparison with the table needs. A
// path that cannot be opened gives an empty string and no failure, so module_graph sees such a
// module as one without imports.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file of the folder is in the table with its own bytes, except the paths in `bundled`,
// which are only required to be there; besides, the table holds the paths in `generated`.
void expect_table_matches_folder(desk::EmbeddedTable table, const fs::path& root,
                                 const std::set<std::string>& bundled = {},
                                 const std::set<std::string>& generated = {}) {
    std::vector<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // The table's keys are page paths: `icons/a.svg` below the root is looked up as
        // `/icons/a.svg`, with forward slashes on any platform.
        std::string rel = "/" + entry.path().lexically_relative(root).generic_string();
        // Leaves out hidden files and everything in hidden folders, since the name of either puts
        // `/.` into the path.
        if (rel.find("/.") != std::string::npos) continue;
        on_disk.push_back(rel);
        const desk::EmbeddedFile* file = desk::find_file(table, rel);
        ASSERT_NE(file, nullptr) << rel << " is missing from the table";
        auto bytes = desk::decompress(*file);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        if (!bundled.count(rel)) {
            EXPECT_EQ(*bytes, read_file(entry.path())) << rel;
        }
        // Brotli can make tiny or incompressible input slightly larger, hence the 16 bytes of
        // slack: a file of 1000 bytes may take up to 1016.
        EXPECT_LE(file->size, file->original_size + 16) << rel << " is stored uncompressed";
    }
    // Only generated paths without a file on disk add to the expected size. With 10 files on disk
    // and `/app.js` and `/chunk.js` generated, of which only `/app.js` is also on disk, `made` is
    // 1 and the table must hold 11 entries.
    std::size_t made = 0;
    for (const std::string& path : generated)
        made += std::find(on_disk.begin(), on_disk.end(), path) == on_disk.end() ? 1 : 0;
    EXPECT_EQ(table.size(), on_disk.size() + made)
        << "the table holds files that are not in " << root;
    // The comparison is strict, so a path entered twice fails here as well as one out of order.
    for (std::size_t i = 1; i < table.size(); ++i) {
        EXPECT_LT(table[i - 1].path, table[i].path) << "the table is not sorted";
    }
}

// The page paths of the module scripts that an HTML document loads.
std::set<std::string> module_scripts(const std::string& html) {
    std::set<std::string> scripts;
    for (std::size_t at = html.find("<script"); at != std::string::npos;
         at = html.find("<script", at + 1)) {
        // The tag's text without its closing `>`. If that is missing, the length becomes huge and
        // substr stops at the end of the document.
        const std::string tag = html.substr(at, html.find('>', at) - at);
        const std::size_t src = tag.find("src=\"/");
        if (tag.find("type=\"module\"") == std::string::npos || src == std::string::npos) continue;
        // Skips the five characters `src="` but keeps the slash, so `src="/app.js"` gives
        // `/app.js`, the form find_file and module_graph work with.
        scripts.insert(tag.substr(src + 5, tag.find('"', src + 5) - src - 5));
    }
    return scripts;
}

// Each key must end with the opening quote, because imports() takes the key's last character as
// the closing one to look for. `from` covers both imports with names and re-exports.
const std::initializer_list<std::string_view> kStaticImport = {"from '", "from \"", "import '",
                                                               "import \""};
// The parenthesis keeps these apart from the static keys, so one import is not found by both
// lists.
const std::initializer_list<std::string_view> kDynamicImport = {"import('", "import(\""};

// The page modules a module imports (`import … from './x.js'`, `import './x.js'`,
// `export … from './x.js'`, or with `keys` = kDynamicImport `import('./x.js')`), found by their
// specifiers; relative to `dir` within the folder.
std::set<std::string> imports(const std::string& code, const std::string& dir,
                              std::initializer_list<std::string_view> keys) {
    std::set<std::string> found;
    for (std::string_view key : keys) {
        for (std::size_t at = code.find(key); at != std::string::npos;
             at = code.find(key, at + 1)) {
            const std::size_t start = at + key.size();
            const std::string named = code.substr(start, code.find(key.back(), start) - start);
            if (named.rfind("./", 0) == 0 || named.rfind("../", 0) == 0) {
                // Resolves the specifier against the importing module's folder: `../util.js` in
                // `/views` becomes `/views/../util.js` and then `/util.js`. Without the normal
                // form, one module could be in the set under several names.
                found.insert((fs::path(dir) / named).lexically_normal().generic_string());
            } else if (named.rfind('/', 0) == 0) {
                // A path from the root is a page path already. Bare names match neither branch and
                // are left out.
                found.insert(named);
            }
        }
    }
    return found;
}

std::set<std::string> static_imports(const std::string& code, const std::string& dir) {
    return imports(code, dir, kStaticImport);
}

// The entry and every module it reaches through static imports.
std::set<std::string> module_graph(const fs::path& root, const std::string& entry) {
    // A module is pushed only when its insertion into `seen` is new, so modules that import each
    // other do not keep the loop going.
    std::set<std::string> seen{entry};
    std::vector<std::string> open{entry};
    while (!open.empty()) {
        const std::string path = open.back();
        open.pop_back();
        const std::string dir = fs::path(path).parent_path().generic_string();
        // The leading slash has to go: joining `root` with an absolute path would discard `root`.
        for (const std::string& next : static_imports(read_file(root / path.substr(1)), dir)) {
            if (seen.insert(next).second) open.push_back(next);
        }
    }
    return seen;
}

const fs::path kDist = fs::path(QUILL_SOURCE_DIR) / "dist";

// A missing or damaged file counts as empty text, so a graph walk simply ends there. The path
// itself still gets into the graph, which lets the tests check that it is in the table.
std::string served_text(const std::string& path) {
    const desk::EmbeddedFile* file = desk::find_file(quill::app_config::dist_files(), path);
    if (!file) return {};
    auto text = desk::decompress(*file);
    return text.ok() ? *text : std::string();
}

// What the page loads from a module script of index.html on: the served files its static
// imports reach (`at_start`) and those its dynamic imports reach later (`later`).
struct ServedGraph {
    // After served_graph the two sets have no path in common.
    std::set<std::string> at_start, later;
};

// Walks the served files with a flag that says whether a path is reached by static imports alone.
// A static import passes the flag on; a dynamic one sets it to false for everything behind it. A
// file enters each set at most once, so it is read at most twice and cycles end.
ServedGraph served_graph(const std::string& script) {
    ServedGraph graph;
    std::vector<std::pair<std::string, bool>> open{{script, true}};
    while (!open.empty()) {
        // A copy, since pop_back destroys the element that a reference would refer to.
        auto [path, start] = open.back();
        open.pop_back();
        if (!(start ? graph.at_start : graph.later).insert(path).second) continue;
        const std::string code = served_text(path);
        for (const std::string& next : static_imports(code, "/")) open.push_back({next, start});
        for (const std::string& next : imports(code, "/", kDynamicImport))
            open.push_back({next, false});
    }
    // Done after the walk because a file may be met first as `later` and only afterwards through a
    // static import. What is loaded at the start is no longer fetched at the first use.
    for (const std::string& path : graph.at_start) graph.later.erase(path);
    return graph;
}

// The modules whose code lies in the given served files: the bundler marks where each module's
// code begins, on a line of its own.
std::set<std::string> bundled_modules(const std::set<std::string>& served) {
    std::set<std::string> modules;
    for (const std::string& path : served) {
        // The added line break lets a marker on the very first line match like the others.
        const std::string lines = "\n" + served_text(path);
        for (std::size_t at = lines.find("\n// dist/"); at != std::string::npos;
             at = lines.find("\n// dist/", at + 1)) {
            // The search text ends with a slash but this length does not count it, so the slash
            // stays: the line `// dist/views/list.js` gives `/views/list.js`, comparable with the
            // paths from module_graph.
            const std::size_t from = at + std::string_view("\n// dist").size();
            modules.insert(lines.substr(from, lines.find('\n', from) - from));
        }
    }
    return modules;
}

TEST(EmbeddedTable, HoldsEveryFileOfDistExactly) {
    const std::set<std::string> scripts = module_scripts(read_file(kDist / "index.html"));
    std::set<std::string> generated;
    for (const std::string& script : scripts) {
        ServedGraph graph = served_graph(script);
        // `at_start` contains the script itself, which also lies in dist/;
        // expect_table_matches_folder does not count it a second time.
        generated.insert(graph.at_start.begin(), graph.at_start.end());
        generated.insert(graph.later.begin(), graph.later.end());
    }
    expect_table_matches_folder(quill::app_config::dist_files(), kDist, scripts, generated);
}

// WebKit fetches and parses a graph of modules one level after the other; the program serves
// each module script of the page as a bundle made at build time, whose modules are all there once
// the one level of shared chunks it imports has come. A module the page imports with import() comes at its
// first use, as a bundle of its own.
TEST(EmbeddedTable, ServesEachModuleScriptOfThePageAsTheBundleOfItsModules) {
    const std::set<std::string> scripts = module_scripts(read_file(kDist / "index.html"));
    // Without this, an index.html in which no script is recognised would leave the loop empty and
    // the test would pass.
    ASSERT_TRUE(scripts.count("/app.js"));
    for (const std::string& script : scripts) {
        // Two views of one script: `graph` follows the files the program serves, `sources` the
        // unbundled modules in dist/.
        const ServedGraph graph = served_graph(script);
        const std::set<std::string> sources = module_graph(kDist, script);
        // The entry itself imports every chunk it needs, so that they come in one level.
        std::set<std::string> direct = static_imports(served_text(script), "/");
        // The script is part of `at_start` but does not import itself, so it is added by hand.
        direct.insert(script);
        for (const std::string& path : graph.at_start) {
            ASSERT_NE(desk::find_file(quill::app_config::dist_files(), path), nullptr) << path;
            // If the entry imports `a.js` and only `a.js` imports `b.js`, then `b.js` is known
            // only once `a.js` has arrived, and this fails. The entry must name `b.js` too.
            EXPECT_TRUE(direct.count(path)) << path << " adds a level of requests";
            // The entry's bundle is served under the path of its source, so it is exempt; any
            // other page module among the start files was left out of the bundle.
            EXPECT_FALSE(path != script && sources.count(path))
                << script << " loads the page module " << path << " unbundled";
        }
        const std::set<std::string> at_start = bundled_modules(graph.at_start);
        for (const std::string& module : sources)
            EXPECT_TRUE(at_start.count(module)) << module << " is not in the bundle of " << script;
        // What the sources import dynamically and nothing imports statically comes later only.
        std::set<std::string> deferred;
        // Only dynamic imports written in the start modules are collected, not those inside the
        // deferred modules. A module that is also reached statically belongs to the start and is
        // skipped.
        for (const std::string& module : sources)
            for (const std::string& next : imports(read_file(kDist / module.substr(1)),
                                                   fs::path(module).parent_path().generic_string(),
                                                   kDynamicImport))
                if (!sources.count(next)) deferred.insert(next);
        const std::set<std::string> later = bundled_modules(graph.later);
        for (const std::string& module : deferred) {
            EXPECT_FALSE(at_start.count(module)) << module << " is loaded at the start";
            EXPECT_TRUE(later.count(module)) << module << " is not served for its first use";
        }
    }
}

// With no bundled or generated paths given, each icon must match byte for byte and the table may
// hold nothing more.
TEST(EmbeddedTable, HoldsTheProgramIcons) {
    expect_table_matches_folder(quill::app_config::icon_files(),
                                fs::path(QUILL_SOURCE_DIR) / "icons");
}

// A small table made here, so the lookup rules can be seen on files that dist/ may not have.
struct Fixture {
    // The entries in `files` point into these strings, so a Fixture must outlive its table, and
    // the entries of a copy would still point into the original.
    std::vector<std::string> compressed;
    std::vector<desk::EmbeddedFile> files;
    std::vector<std::string> paths;

    using Entries = std::vector<std::pair<std::string, std::string>>;
    explicit Fixture(Entries entries) {
        // Brings the entries into the path order that the generated tables are checked for.
        std::sort(entries.begin(), entries.end());
        // Reserved up front because growth would move the strings, and a short string carries its
        // characters inside itself: the pointers already stored in `files` would dangle.
        compressed.reserve(entries.size());
        paths.reserve(entries.size());
        for (auto& [path, text] : entries) {
            std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
            std::size_t size = out.size();
            // `size` goes in as the room in `out` and comes back as the length written, to which
            // `out` is then cut.
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), &size,
                                  reinterpret_cast<uint8_t*>(out.data()));
            out.resize(size);
            compressed.push_back(std::move(out));
            paths.push_back(path);
            // The data pointer is taken only here, when the text has its final place in the
            // vector; moving a short string changes the address of its characters.
            files.push_back({paths.back(),
                             reinterpret_cast<const unsigned char*>(compressed.back().data()),
                             compressed.back().size(), text.size()});
        }
    }
    desk::EmbeddedTable table() const { return files; }
};

const Fixture& site() {
    // Built at the first call and shared by the tests, which only read it.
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
    // An exact path wins, then `.html` is added, then `/index.html`; whatever is left gets the
    // start page. So `/docs` finds its own index, but `/docs/` with the trailing slash does not,
    // nor does `/vendor`, which has no index. Case counts, and a missing leading slash is made up
    // for.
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
    // The type follows the file that was found, not the name asked for: a missing script comes
    // back as the HTML start page.
    auto unknown = desk::serve_request(site().table(), "/no/such/file.js", csp);
    ASSERT_TRUE(unknown.ok());
    EXPECT_EQ(unknown->body, "<p>start</p>");
    EXPECT_EQ(unknown->content_type, "text/html");
}

TEST(RequestPath, TheStartStateGoesOnTheRootElementEscaped) {
    struct Case {
        std::string html, value, expected;
    };
    // The attribute goes directly behind the tag name, whose case does not matter, and leaves the
    // others in place. Quotes, angle brackets and ampersands are escaped so that a value cannot
    // end the attribute. Without a complete root tag, or with an empty value, the text is
    // unchanged.
    for (const Case& c : {
             Case{"<!doctype html><html lang=\"de\"><body></body></html>", "new",
                  "<!doctype html><html data-start=\"new\" lang=\"de\"><body></body></html>"},
             Case{"<HTML>x</HTML>", "new", "<HTML data-start=\"new\">x</HTML>"},
             // Only the root element's own tag; a look-alike before it stays.
             Case{"<htmlish><html\n>", "a", "<htmlish><html data-start=\"a\"\n>"},
             Case{"<html>", "\"><script>&", "<html data-start=\"&quot;&gt;&lt;script&gt;&amp;\">"},
             Case{"<p>start</p>", "new", "<p>start</p>"},
             Case{"<html>", "", "<html>"},
             Case{"", "new", ""},
             Case{"<html", "new", "<html"},
         })
        EXPECT_EQ(desk::with_start_state(c.html, c.value), c.expected) << c.html;
}

TEST(RequestPath, ContentTypeGoesByTheLastExtensionOfTheFileName) {
    EXPECT_EQ(desk::content_type_for("/a.min.js"), "text/javascript");
    // The dot belongs to a folder, so the file has no extension and gets the general type.
    EXPECT_EQ(desk::content_type_for("/v1.2/README"), "application/octet-stream");
    EXPECT_EQ(desk::content_type_for("/page.HTML"), "application/octet-stream");
}

TEST(RequestPath, ATableWithoutIndexAnswersUnknownPathsWithASentence) {
    // Unknown paths fall back to `/index.html`; without that entry there is nothing to fall back
    // to, even for `/`.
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
    // The data still decodes to the 3 bytes of `abc`, but the entry now claims 4.
    wrong.original_size = 4;
    EXPECT_FALSE(desk::decompress(wrong).ok());
}

TEST(Configuration, TheRealPageIsServedUnderThePolicy) {
    auto served = desk::serve_request(quill::app_config::dist_files(), "/",
                                      quill::app_config::content_security_policy());
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->content_type, "text/html");
    // Compared as a whole, so any change to the policy has to be made here too.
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
    // An exact comparison: even a line break at the end of only one of the two would fail.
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
    // The fields read below lie in the PNG's first 33 bytes: 8 of signature, then the IHDR chunk
    // with 4 of length, 4 of type, 13 of data and 4 of checksum. That puts the width at 16, the
    // height at 20 and the colour type at 25.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](std::size_t at) {
        // The casts matter where char is signed: a byte from 0x80 up would turn negative and
        // overwrite the higher bits. The bytes 00 00 01 00 give 1 << 8 = 256.
        return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 |
               (unsigned char)png[at + 2] << 8 | (unsigned char)png[at + 3];
    };
    EXPECT_EQ(be32(16), 256u);
    EXPECT_EQ(be32(20), 256u);
    EXPECT_EQ(png[25], 6);
}

}  // namespace
