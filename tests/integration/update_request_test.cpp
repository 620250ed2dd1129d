// update_request through the dispatcher against the fake update server, with a recording script
// as the installer that the command really starts.
#include "app/updater_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/spawn.hpp"
#include "support/command_harness.hpp"
#include "support/fake_updates.hpp"

namespace quill::updater_commands {
namespace {

namespace fs = std::filesystem;
using app::Answer;

// Drives the updater commands through the command harness as the page would, with the two effects
// of an installation under the fixture's control. SetUp registers the updater commands and the
// install hook on one set of bodies and hands it to the harness; request() then sends operations
// by name. An installation needs configure, check and download first, in that order, because each
// works on what the one before it left. starts_ and endings_ show how far an install got. The last
// test calls start_verified_installer directly with its own callbacks.
constexpr std::int64_t kNow = 1'750'000'000;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The content once the file exists (a started installer runs on by itself), or "" after a minute.
std::string wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string content = read_bytes(path);
        // A missing file reads as empty and is polled again. The script prints the newline last,
        // so content without it counts as half written.
        if (!content.empty() && content.back() == '\n') return content;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

class UpdateRequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto server = test::FakeUpdateServer::start();
        ASSERT_TRUE(server.ok()) << server.error();
        server_ = std::move(server).value();
        record_ = harness_.dir() / "installer-ran.txt";
        // Records its argument count and its working folder, once per start.
        installer_ = "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$PWD\" >> '" + record_.string() + "'\n";

        updater::UpdaterSeams seams;
        seams.manifest.key_text = signer_.public_key_text();
        // The fixed clock lies inside the period publish_and_download gives its offer, kNow - 60
        // to kNow + 86'400, so the real date does not matter.
        seams.manifest.now = [] { return kNow; };
        seams.ca_file = server_->ca_file().string();
        seams.lock = &lock_;
        app::CommandBodies bodies = app::default_command_bodies();
        register_updater_commands(bodies, seams);
        // The first callback records the exit status where the program would end, so the test
        // process lives on. The second counts before it starts the file, so a failed start still
        // counts as one.
        register_update_install(
            bodies,
            [this](int status) {
                std::lock_guard<std::mutex> held(mutex_);
                endings_.push_back(status);
            },
            [this](const fs::path& file) {
                ++starts_;
                return platform::os::start_detached(file);
            });
        harness_.use(std::move(bodies));
    }

    Answer request(std::string operation, nlohmann::json payload = nlohmann::json::object()) {
        return harness_.call("update_request",
                             nlohmann::json{{"operation", operation}, {"payload", payload}});
    }
    // Needs a configured server. It returns void because ASSERT_EQ leaves a function with a plain
    // return.
    void publish_and_download() {
        test::OfferFields offer;
        offer.published = kNow - 60;
        offer.expires = kNow + 86'400;
        // The package is described from the same installer_ bytes that are served below, so size
        // and checksum agree with the download.
        offer.packages["linux-x64"] = test::package_for("Corvalis-0.8.0.run", installer_);
        server_->set_offer(signer_.envelope(test::manifest_json(offer)));
        server_->set_file("Corvalis-0.8.0.run", installer_);
        for (const char* operation : {"check", "download"}) {
            Answer answer = request(operation);
            ASSERT_EQ(answer.kind, Answer::Kind::value) << operation << ": " << answer.text;
        }
    }
    // Returns a copy taken under the mutex, so callers compare it without holding the lock.
    std::vector<int> endings() {
        std::lock_guard<std::mutex> held(mutex_);
        return endings_;
    }
    fs::path installer_file() const { return updater::installer_path(harness_.dir()); }

    test::CommandHarness harness_;
    std::unique_ptr<test::FakeUpdateServer> server_;
    test::UpdateSigner signer_;
    platform::AreaLock<> lock_;
    fs::path record_;
    std::string installer_;
    std::atomic<int> starts_{0};
    std::mutex mutex_;
    std::vector<int> endings_;
};

TEST_F(UpdateRequestTest, InstallStartsTheVerifiedInstallerOnceWithoutArgumentsAndEndsTheProgram) {
    // The slash added here is dropped on saving: status gives back base_url() without it.
    Answer configured = request("configure", {{"server", server_->base_url() + "/"}});
    ASSERT_EQ(configured.kind, Answer::Kind::value) << configured.text;
    EXPECT_EQ(configured.value, (nlohmann::json{{"saved", true}}));
    EXPECT_EQ(request("status").value.at("server"), server_->base_url());
    publish_and_download();

    Answer installed = request("install");
    ASSERT_EQ(installed.kind, Answer::Kind::value) << installed.text;
    EXPECT_EQ(installed.value,
              (nlohmann::json{{"path", installer_file().string()}, {"version", "0.8.0"}}));
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(endings(), std::vector<int>{0});
    // "0|" stands for no arguments; the folder is the one this test process runs in.
    EXPECT_EQ(wait_for_file(record_), "0|" + fs::current_path().string() + "\n");
}

TEST_F(UpdateRequestTest, OnlyTheExactInstallStartsAnything) {
    ASSERT_EQ(request("configure", {{"server", server_->base_url()}}).kind, Answer::Kind::value);
    Answer early = request("install");
    EXPECT_EQ(early.kind, Answer::Kind::rejection);
    EXPECT_EQ(early.text, "Bitte zuerst nach Updates suchen.");

    publish_and_download();
    // Operation names are case-sensitive: "Install" misses the install hook and is refused as an
    // unknown action, although a verified installer is ready.
    Answer other_case = request("Install");
    EXPECT_EQ(other_case.kind, Answer::Kind::rejection);
    EXPECT_EQ(other_case.text, "Unbekannte Update-Aktion.");
    // The page may ask for the verification itself: it gets the value, and nothing starts.
    Answer verified = request("verify_install");
    ASSERT_EQ(verified.kind, Answer::Kind::value) << verified.text;
    EXPECT_EQ(verified.value.at("path"), installer_file().string());

    // An installer changed since its download is not started.
    std::ofstream(installer_file(), std::ios::app) << "# später angehängt\n";
    // The appended line makes the file longer than the offer says, so the size is refused before
    // the checksum matters.
    Answer changed = request("install");
    EXPECT_EQ(changed.kind, Answer::Kind::rejection);
    EXPECT_EQ(changed.text, "Update-Größe stimmt nicht.");

    EXPECT_EQ(starts_, 0);
    EXPECT_TRUE(endings().empty());
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UpdateRequestTest, AnInstallerThatCannotStartLeavesTheProgramRunning) {
    ASSERT_EQ(request("configure", {{"server", server_->base_url()}}).kind, Answer::Kind::value);
    publish_and_download();
    // Verified, but no longer executable.
    fs::permissions(installer_file(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    // Size and checksum ignore the permission bits, so the file passes verification and the
    // failure comes from the start itself.
    Answer refused = request("install");
    EXPECT_EQ(refused.kind, Answer::Kind::rejection);
    EXPECT_EQ(refused.text, "Installer konnte nicht gestartet werden.");
    // One attempt but no ending: the program may end only after the start callback returned true.
    EXPECT_EQ(starts_, 1);
    EXPECT_TRUE(endings().empty());
}

TEST(StartVerifiedInstaller, NeedsATextPathAndAStartedProcessBeforeItEndsTheProgram) {
    int starts = 0, endings = 0;
    // Succeeds for exactly one path, so the path in the value decides between a failed and a
    // successful start.
    const StartProgram start = [&](const fs::path& file) {
        ++starts;
        return file == "/daten/update-cache/Corvalis-Update.run";
    };
    const EndProgram end = [&](int status) {
        EXPECT_EQ(status, 0);
        ++endings;
    };
    // No path, a path that is a number, null, and an array that holds "path" as an element instead
    // of a key. Each is refused before the start callback is called.
    for (const nlohmann::json& value :
         {nlohmann::json{{"version", "0.8.0"}}, nlohmann::json{{"path", 5}},
          nlohmann::json(nullptr), nlohmann::json::array({"path"})}) {
        auto outcome = start_verified_installer(value, start, end);
        ASSERT_FALSE(outcome) << value.dump();
        EXPECT_EQ(outcome.error(), "Update-Datei fehlt.");
    }
    EXPECT_EQ(starts, 0);
    auto failed = start_verified_installer({{"path", "/anderswo"}}, start, end);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Installer konnte nicht gestartet werden.");
    EXPECT_EQ(endings, 0);
    const nlohmann::json verified{{"path", "/daten/update-cache/Corvalis-Update.run"},
                                  {"version", "0.8.0"}};
    auto done = start_verified_installer(verified, start, end);
    ASSERT_TRUE(done);
    // On success the verified value comes back unchanged, which is what the page receives as the
    // answer to install.
    EXPECT_EQ(*done, verified);
    EXPECT_EQ(endings, 1);
}

}  // namespace
}  // namespace quill::updater_commands
