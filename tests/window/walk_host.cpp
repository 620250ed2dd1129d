// The walk host: the program itself in its real window (run routine, plugins, setup, tray,
// dispatcher and its own page) with one more module script in the page, the walk
// (tests/window/walk/walk.js), and two test commands besides the program's:
//   report  { name, value }   one line "REPORT {...}" on stdout
//   world   { op, args }      asks tests/window/walk.py for something only the outside can do
//                             (the mail servers, mouse and keyboard, the save dialog,
//                             screenshots): printed as a "world" report with a sequence number;
//                             answered once walk.py leaves <control>.<seq> next to the control
//                             file named by QUILL_WINDOW_TEST_CONTROL
// Its background loops are the program's: the inbox watchers talk to the walk's Dovecot.
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/app_config.hpp"
#include "app/app_run.hpp"
#include "platform/desk/embedded.hpp"

namespace quill::window_test {
platform::desk::EmbeddedTable walk_files();
}

namespace {

namespace desk = quill::platform::desk;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kWalkScript = "<script type=\"module\" src=\"/walk.js\"></script>";

std::string compress(const std::string& text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("walk host: index.html could not be compressed");
    }
    out.resize(size);
    return out;
}

// The program's files with the walk's beside them and index.html loading the walk after the
// program's own scripts.
desk::EmbeddedTable walk_page() {
    static std::string index;
    static std::vector<desk::EmbeddedFile> files;
    if (!files.empty()) return files;
    for (const desk::EmbeddedFile& file : quill::app_config::dist_files()) {
        if (file.path != "/index.html") {
            files.push_back(file);
            continue;
        }
        auto text = desk::decompress(file);
        const std::size_t end = text.ok() ? text->rfind("</body>") : std::string::npos;
        if (end == std::string::npos) throw std::runtime_error("walk host: no index.html body");
        text->insert(end, std::string(kWalkScript) + "\n");
        index = compress(*text);
        files.push_back({file.path, reinterpret_cast<const unsigned char*>(index.data()),
                         index.size(), text->size()});
    }
    if (index.empty()) throw std::runtime_error("walk host: the program carries no index.html");
    for (const desk::EmbeddedFile& file : quill::window_test::walk_files()) files.push_back(file);
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

desk::Context walk_context() {
    desk::Context context = quill::app_config::generated_context();
    context.files = walk_page();
    return context;
}

void print_line(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Waits for walk.py's answer file; the file appears whole (written aside, then renamed).
void answer_when_ready(desk::Responder responder, fs::path path) {
    const auto end = std::chrono::steady_clock::now() + 10min;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            in.close();
            std::error_code ignored;
            fs::remove(path, ignored);
            json answer = json::parse(text, nullptr, false);
            if (answer.is_object() && answer.contains("error")) {
                responder.reject(answer["error"].get<std::string>());
            } else {
                responder.resolve(answer.is_object() ? answer.value("value", json()) : json());
            }
            return;
        }
        std::this_thread::sleep_for(30ms);
    }
    responder.reject("Der Testlauf hat nicht geantwortet.");
}

bool walk_commands(desk::App&, const std::string& name, const std::string& args_json,
                   desk::Responder responder) {
    static std::atomic<int> sequence = 0;
    json args = json::parse(args_json, nullptr, false);
    if (!args.is_object()) args = json::object();
    if (name == "report") {
        print_line("REPORT " + args.dump(-1, ' ', false, json::error_handler_t::replace));
        responder.resolve(nullptr);
    } else if (name == "world") {
        const char* control = std::getenv("QUILL_WINDOW_TEST_CONTROL");
        if (!control) {
            responder.reject("QUILL_WINDOW_TEST_CONTROL is not set");
            return true;
        }
        const int seq = ++sequence;
        json asked = {{"seq", seq},
                      {"op", args.value("op", "")},
                      {"args", args.value("args", json::object())}};
        print_line("REPORT " + json{{"name", "world"}, {"value", asked}}.dump(
                                   -1, ' ', false, json::error_handler_t::replace));
        std::thread(answer_when_ready, responder,
                    fs::path(std::string(control) + "." + std::to_string(seq)))
            .detach();
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    return quill::app::run(
        argc, argv,
        quill::app::RunParts{walk_context, walk_commands, quill::app::background_loops()});
}
