// The update actions against the fake update server over HTTPS with the test CA: settings, the
// check, the download and the verification before the installation, with the files they leave.
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_updates.hpp"
#include "support/temp_dir.hpp"

namespace quill::updater {
namespace {

namespace fs = std::filesystem;
using test::FakeReply;
using test::OfferFields;

// Runs update_action against a temporary data folder and a local HTTPS server, with the clock, the
// signing key, the lock and the file calls supplied by the fixture. The actions pass their state
// on through files: configure writes updates.json, check keeps the signed envelope in
// candidate.json, download builds download.part and renames it to the installer, and
// verify_install checks that installer against the kept offer. Tests therefore provoke a case by
// changing a file, a server reply, the clock or a failing step between two actions. Most compare
// the exact German sentence, which also shows which of several checks ran first.
constexpr std::int64_t kStart = 1'750'000'000;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next action reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The real file calls, with one chosen step failing without effect, and the size of every write.
class StepFiles : public files::FileSystem {
  public:
    // The step ("create_directories", "open", "write", "flush", "remove", "rename") and the file
    // name it fails for.
    std::map<std::string, std::string> failing;
    // Filled before a chosen write failure is applied, so a refused write is listed too. The
    // download test uses it to bound the size of a piece.
    std::vector<std::size_t> writes_to_part;

    bool create_directories(const fs::path& dir) override {
        // The && stops before the real call when the step is chosen to fail, so the disk stays as
        // it was. The other bool steps work the same way.
        return !fails("create_directories", dir) && real().create_directories(dir);
    }
    int open_for_writing(const fs::path& file) override {
        if (fails("open", file)) return -1;
        int fd = real().open_for_writing(file);
        // write and flush get just a descriptor, so the path is remembered here for matching by
        // name. A descriptor number that is used again gets its new path at the next open.
        names_[fd] = file;
        return fd;
    }
    long write(int fd, const char* data, std::size_t size) override {
        if (names_[fd].filename() == part_file) writes_to_part.push_back(size);
        return fails("write", names_[fd]) ? -1 : real().write(fd, data, size);
    }
    bool flush(int fd) override { return !fails("flush", names_[fd]) && real().flush(fd); }
    void close(int fd) override { real().close(fd); }
    bool exists(const fs::path& file) override { return real().exists(file); }
    bool remove(const fs::path& file) override {
        return !fails("remove", file) && real().remove(file);
    }
    bool rename(const fs::path& from, const fs::path& to) override {
        // Matched by the target's name, not the source's: a failing "rename" for the installer
        // names Corvalis-Update.run, not download.part.
        return !fails("rename", to) && real().rename(from, to);
    }
    void flush_directory(const fs::path& dir) override { real().flush_directory(dir); }
    files::FileRead read(const fs::path& file) override { return real().read(file); }

  private:
    static files::FileSystem& real() { return files::system_files(); }
    // Compares the last path component alone, so a step fails for that name in whichever folder it
    // lies. The map holds one file name per step.
    bool fails(const std::string& step, const fs::path& file) const {
        auto it = failing.find(step);
        return it != failing.end() && it->second == file.filename().string();
    }
    std::map<int, fs::path> names_;
};

class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-updater");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_ = std::make_unique<test::TempDir>(std::move(dir).value());
        auto server = test::FakeUpdateServer::start();
        ASSERT_TRUE(server.ok()) << server.error();
        server_ = std::move(server).value();
        // 10 + 7 + 20'000 + 1 = 20'018 bytes, more than two pieces of 8'192, so a download takes
        // several writes.
        installer_ = "#!/bin/sh\nexit 0\n" + std::string(20'000, '#') + "\n";
    }

    // Built anew for each action, but it points at the fixture's lock and file calls and reads
    // now_ when asked. A test can thus change the clock or the failing step between actions.
    UpdaterSeams seams() {
        UpdaterSeams s;
        s.manifest.key_text = signer_.public_key_text();
        s.manifest.now = [this] { return now_.load(); };
        s.ca_file = server_->ca_file().string();
        s.lock = &lock_;
        s.fs = &files_;
        return s;
    }
    Result<Json> act(std::string_view operation, const Json& payload = Json::object()) {
        return update_action(dir(), operation, payload, seams());
    }
    std::string sentence(std::string_view operation, const Json& payload = Json::object()) {
        auto result = act(operation, payload);
        // The "value: " prefix keeps an unexpected success from matching an expected error
        // sentence, and shows the value in the failure message.
        return result ? "value: " + result->dump() : result.error();
    }
    void use_fake_server() {
        auto saved = act("configure", {{"server", server_->base_url()}});
        ASSERT_TRUE(saved) << saved.error();
    }

    // Valid from one hour before kStart to seven days after it. The package describes installer_
    // as it is now, so a test that changes installer_ must do so before it calls offer().
    OfferFields offer(std::string version = "0.8.0") const {
        OfferFields o;
        o.version = std::move(version);
        o.published = kStart - 3'600;
        o.expires = kStart + 7 * 86'400;
        o.packages["linux-x64"] = test::package_for("Corvalis-0.8.0.run", installer_);
        return o;
    }
    // The signed offer on the server, and the installer its package names.
    std::string publish(const OfferFields& wanted) {
        // The envelope is returned because tests compare it byte for byte with candidate.json. A
        // test that wants a bad download replaces the served file after this call.
        std::string envelope = signer_.envelope(test::manifest_json(wanted));
        server_->set_offer(envelope);
        server_->set_file(wanted.packages.at("linux-x64").file, installer_);
        return envelope;
    }
    Result<Json> checked(const OfferFields& wanted) {
        publish(wanted);
        return act("check");
    }

    const fs::path& dir() const { return dir_->path(); }
    fs::path cache() const { return dir() / "update-cache"; }
    // The name is spelled out here so that the download test can compare it with what
    // installer_path() returns.
    fs::path installer() const { return cache() / "Corvalis-Update.run"; }
    fs::path part() const { return cache() / "download.part"; }

    std::unique_ptr<test::TempDir> dir_;
    std::unique_ptr<test::FakeUpdateServer> server_;
    test::UpdateSigner signer_;
    std::atomic<std::int64_t> now_{kStart};
    platform::AreaLock<> lock_;
    StepFiles files_;
    std::string installer_;
};

// ---- settings -----------------------------------------------------------------------------------

TEST_F(UpdaterTest, StatusWithoutSettingsGivesTheDefaultsAndWritesNothing) {
    auto status = act("status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (Json{{"supported", true},
                             {"version", "0.7.19"},
                             {"server", std::string(default_update_server())},
                             {"automatic", true}}));
    EXPECT_TRUE(fs::is_empty(dir()));
    // The default server must pass its own validation unchanged, that is, already be in the
    // normalised form that configure stores.
    EXPECT_EQ(validate_update_server(default_update_server()).value_or(""),
              std::string(default_update_server()));
}

TEST_F(UpdaterTest, TheSettingsFileIsReadStrictlyWithItsDefaults) {
    // An empty object is valid: each missing key takes its default.
    write_bytes(dir() / "updates.json", "{}");
    EXPECT_EQ(*act("status"), (Json{{"supported", true},
                                    {"version", "0.7.19"},
                                    {"server", std::string(default_update_server())},
                                    {"automatic", true}}));
    write_bytes(dir() / "updates.json", R"( {"automatic":false} )");
    EXPECT_EQ(act("status")->at("automatic"), false);

    const std::string unreadable = "Update-Einstellungen unlesbar.";
    // In order: an unknown key, a key given twice, a switch that is no boolean, a server that is
    // no string, a second document, a stray character after the object, and an empty file.
    for (const char* text : {R"({"server":"https://a.example","automatic":true,"channel":"beta"})",
                             R"({"automatic":true,"automatic":false})", R"({"automatic":"ja"})",
                             R"({"server":5})", R"({} {})", R"({"server":"x"}x)", ""}) {
        write_bytes(dir() / "updates.json", text);
        EXPECT_EQ(sentence("status"), unreadable) << text;
        // configure reads the file first too: it cannot repair it.
        EXPECT_EQ(sentence("configure", {{"server", "https://b.example"}}), unreadable) << text;
        // Neither the failed status nor the failed configure may touch the file, so what the user
        // wrote is still there to correct.
        EXPECT_EQ(read_bytes(dir() / "updates.json"), text);
    }
    // Only the backup, as a save stopped between its two renames leaves it: the user's choice
    // holds, and the backup's content is read as strictly as the file's.
    fs::remove(dir() / "updates.json");
    write_bytes(dir() / "updates.bak", R"({"server":"https://a.example","automatic":false})");
    EXPECT_EQ(*act("status"), (Json{{"supported", true},
                                    {"version", "0.7.19"},
                                    {"server", "https://a.example"},
                                    {"automatic", false}}));
    write_bytes(dir() / "updates.bak", R"({"automatic":"ja"})");
    EXPECT_EQ(sentence("status"), unreadable);
    fs::remove(dir() / "updates.bak");

    // A file whose content cannot be read, with no backup beside it: the reader's own sentence.
    ASSERT_FALSE(fs::exists(dir() / "updates.bak"));
    // A folder under the file's name exists but has no content to read, which sets this case apart
    // from a missing file, where the defaults apply.
    fs::create_directory(dir() / "updates.json");
    EXPECT_EQ(sentence("status"), "Die gespeicherte Datei konnte nicht gelesen werden.");
}

TEST_F(UpdaterTest, ConfigureStoresTheNormalisedServerCompactly) {
    auto saved = act("configure", {{"server", "  HTTPS://Updates.EXAMPLE:443/ "}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (Json{{"saved", true}}));
    EXPECT_EQ(read_bytes(dir() / "updates.json"),
              R"({"server":"https://updates.example","automatic":true})");
    ASSERT_TRUE(
        act("configure", {{"server", "https://updates.example:8443"}, {"automatic", false}}));
    EXPECT_EQ(read_bytes(dir() / "updates.json"),
              R"({"server":"https://updates.example:8443","automatic":false})");
    // The previous version stays as the backup.
    EXPECT_EQ(read_bytes(dir() / "updates.bak"),
              R"({"server":"https://updates.example","automatic":true})");
    // Status and configure do not need the cache folder.
    EXPECT_FALSE(fs::exists(cache()));

    const std::string rules = "Der Update-Server muss eine HTTPS-Basisadresse ohne Pfad sein.";
    const std::string invalid = "Ungültige Update-Serveradresse.";
    // The first group consists of addresses that carry a path, query, fragment, user or another
    // scheme; even a bare "?" counts as a query. The second has no scheme, no host or no string at
    // all and gets the other sentence.
    const std::vector<std::pair<Json, std::string>> refused{
        {"https://updates.example/pfad", rules},
        {"https://updates.example/?x=1", rules},
        {"https://updates.example/#top", rules},
        {"https://updates.example?", rules},
        {"http://updates.example", rules},
        {"https://user@updates.example", rules},
        {"https://user:pw@updates.example", rules},
        {"ftp://updates.example", rules},
        {"file:///tmp", rules},
        {"", invalid},
        {"updates.example", invalid},
        {"https://", invalid},
        {5, invalid},
        {nullptr, invalid},
    };
    for (const auto& [server, expected] : refused) {
        EXPECT_EQ(sentence("configure", {{"server", server}, {"automatic", true}}), expected)
            << server.dump();
    }
    EXPECT_EQ(sentence("configure", Json::array()), invalid);
    // The file still holds the last accepted server, so none of the refused values was saved.
    EXPECT_EQ(read_bytes(dir() / "updates.json"),
              R"({"server":"https://updates.example:8443","automatic":false})");
    // An automatic switch that is not a boolean counts as on.
    ASSERT_TRUE(act("configure", {{"server", "https://u.example"}, {"automatic", "nein"}}));
    // The text "nein" was saved as true. This is looser than reading updates.json, where a switch
    // that is no boolean makes the whole file unreadable.
    EXPECT_EQ(act("status")->at("automatic"), true);
}

TEST_F(UpdaterTest, AServerEditedByHandShowsInStatusButStopsTheOtherActions) {
    write_bytes(dir() / "updates.json", R"({"server":"http://updates.example/pfad"})");
    EXPECT_EQ(act("status")->at("server"), "http://updates.example/pfad");
    // The unknown name "egal" gets the server's sentence as well: the stored server is validated
    // before the operation's name is looked at.
    for (const char* operation : {"check", "download", "verify_install", "egal"})
        EXPECT_EQ(sentence(operation),
                  "Der Update-Server muss eine HTTPS-Basisadresse ohne Pfad sein.")
            << operation;
    // The cache folder is created after the server has passed, so a bad setting leaves no folder
    // behind.
    EXPECT_FALSE(fs::exists(cache()));
}

// ---- check --------------------------------------------------------------------------------------

TEST_F(UpdaterTest, CheckKeepsTheOfferByteForByteAndAsksWithoutProgramHeaders) {
    use_fake_server();
    // The envelope is held here because the signature covers exact content: the kept file has to
    // be what the server sent, not JSON written out again.
    const std::string envelope = publish(offer());
    auto checked = act("check");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, (Json{{"available", true},
                              {"version", "0.8.0"},
                              {"notes", "Schnellere Suche."},
                              {"size", installer_.size()},
                              {"downloaded", false}}));
    EXPECT_EQ(read_bytes(cache() / "candidate.json"), envelope);

    auto requests = server_->requests();
    // One request in all: check reads the offer and does not fetch the installer, whose size comes
    // from the manifest.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/updates/stable.json");
    EXPECT_TRUE(requests[0].body.empty());
    for (const char* header : {"Cookie", "X-Corvalis-Request", "User-Agent", "Authorization"})
        EXPECT_EQ(requests[0].headers.count(header), 0u) << header;

    // A later failed check leaves the kept offer alone.
    server_->set_offer(FakeReply{500, "kaputt"});
    EXPECT_EQ(sentence("check"),
              "Update-Server nicht erreichbar oder noch kein Update veröffentlicht.");
    EXPECT_EQ(read_bytes(cache() / "candidate.json"), envelope);
}

TEST_F(UpdaterTest, TheOfferReplyMayHoldUpTo100000Bytes) {
    use_fake_server();
    std::string envelope = signer_.envelope(test::manifest_json(offer()));
    // White space after the object is allowed, so the same offer can be made longer.
    envelope.append(100'000 - envelope.size(), ' ');
    // The padded envelope is exactly 100'000 bytes and is accepted; one more space makes 100'001
    // and is refused.
    server_->set_offer(envelope);
    auto checked = act("check");
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(read_bytes(cache() / "candidate.json").size(), 100'000u);
    server_->set_offer(envelope + " ");
    EXPECT_EQ(sentence("check"), "Update-Manifest zu groß.");
    server_->set_offer(FakeReply{200, envelope + " ", {}, true});  // no length announced
    // Without an announced length the limit has to hold on the bytes received, not just on a
    // header.
    EXPECT_EQ(sentence("check"), "Update-Manifest zu groß.");
    // Both refusals left the earlier, accepted offer in place.
    EXPECT_EQ(read_bytes(cache() / "candidate.json").size(), 100'000u);
}

TEST_F(UpdaterTest, CheckRefusesWhatIsNoUsableOffer) {
    use_fake_server();
    const std::string unreachable =
        "Update-Server nicht erreichbar oder noch kein Update veröffentlicht.";
    const std::string no_envelope = "Update-Server liefert kein gültiges Manifest.";
    const std::string good = signer_.envelope(test::manifest_json(offer()));
    // The error statuses carry a valid offer, so the status alone refuses them. An empty expected
    // sentence means the check succeeds: the 301 has a good envelope as its body, and that body is
    // used. The envelope cases lack the signature, add a key or add a character after the object;
    // the last two are well formed but signed with another key or older than the running 0.7.19.
    const std::vector<std::pair<FakeReply, std::string>> replies{
        {FakeReply{404, good}, unreachable},
        {FakeReply{503, good}, unreachable},
        {FakeReply{400, good}, unreachable},
        // A redirect is not followed; its body is read as the offer.
        {FakeReply{302, "verschoben", {{"Location", "/updates/stable.json"}}}, no_envelope},
        {FakeReply{301, good, {{"Location", "/elsewhere"}}}, ""},
        {FakeReply{200, ""}, no_envelope},
        {FakeReply{200, "<html></html>"}, no_envelope},
        {FakeReply{200, R"({"payload":"e30="})"}, no_envelope},
        {FakeReply{200, good.substr(0, good.size() - 1) + R"(,"key":"x"})"}, no_envelope},
        {FakeReply{200, good + "x"}, no_envelope},
        // An envelope whose offer is refused: the manifest's sentence.
        {FakeReply{200, test::UpdateSigner().envelope(test::manifest_json(offer()))},
         "Update-Signatur stimmt nicht. Installation abgebrochen."},
        {FakeReply{200, signer_.envelope(test::manifest_json(offer("0.7.18")))},
         "Ältere oder Vorab-Version wird nicht installiert."},
    };
    for (const auto& [reply, expected] : replies) {
        server_->set_offer(reply);
        auto result = act("check");
        EXPECT_EQ(result ? "" : result.error(), expected) << reply.status << " " << reply.body;
    }
    server_->stop();
    // A refused connection gets the same sentence as an error status.
    EXPECT_EQ(sentence("check"), unreachable);
}

TEST_F(UpdaterTest, AnOfferOfTheRunningVersionIsKeptButNotDownloaded) {
    use_fake_server();
    // An equal version is a successful check with available false, not an error. The offer is kept
    // all the same, which is why download can then say that the version is installed.
    auto same = checked(offer("0.7.19"));
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(same->at("available"), false);
    EXPECT_EQ(same->at("downloaded"), false);
    EXPECT_TRUE(fs::exists(cache() / "candidate.json"));
    EXPECT_EQ(sentence("download"), "Diese Version ist bereits installiert.");
    EXPECT_EQ(sentence("verify_install"), "Diese Version ist bereits installiert.");
    // "Install" is no known operation, yet it gets the version's sentence: the version is compared
    // before the name is looked up.
    EXPECT_EQ(sentence("Install"), "Diese Version ist bereits installiert.");

    // Another build of the running version ranks above it, and its text differs.
    auto build = checked(offer("0.7.19+2"));
    // Semantic Versioning ignores build metadata when it ranks versions; here 0.7.19+2 counts as
    // newer than 0.7.19, so it is offered and can be downloaded.
    ASSERT_TRUE(build) << build.error();
    EXPECT_EQ(build->at("available"), true);
    auto downloaded = act("download");
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(*downloaded, (Json{{"downloaded", true}, {"version", "0.7.19+2"}}));
}

// ---- the kept offer -----------------------------------------------------------------------------

TEST_F(UpdaterTest, TheOfferActionsNeedAKeptOfferThatStillHolds) {
    use_fake_server();
    // Unknown names and the empty name get the same answer as real operations while no offer is
    // kept.
    for (const char* operation : {"download", "verify_install", "install", "Install", ""})
        EXPECT_EQ(sentence(operation), "Bitte zuerst nach Updates suchen.") << operation;

    ASSERT_TRUE(checked(offer()));
    // Only after a kept offer was read and verified is a name unknown.
    for (const char* operation : {"install", "Install", "Download", "delete"})
        EXPECT_EQ(sentence(operation), "Unbekannte Update-Aktion.") << operation;

    // The extra key alone makes the envelope invalid, before its signature is considered.
    write_bytes(cache() / "candidate.json", R"({"payload":"e30=","signature":"x","more":1})");
    EXPECT_EQ(sentence("download"), "Ungültiges Update-Angebot.");
    // The payload "{}" is no usable manifest either, but the signature's sentence comes first:
    // nothing in the payload is judged before the signature holds.
    write_bytes(cache() / "candidate.json", test::UpdateSigner().envelope("{}"));
    EXPECT_EQ(sentence("verify_install"),
              "Update-Signatur stimmt nicht. Installation abgebrochen.");
    // The kept offer is read without a backup.
    fs::remove(cache() / "candidate.json");
    // The envelope in the backup is valid, so the refusal comes from its file name alone.
    // updates.bak, in contrast, does stand in for a missing updates.json.
    write_bytes(cache() / "candidate.bak", signer_.envelope(test::manifest_json(offer())));
    EXPECT_EQ(sentence("download"), "Bitte zuerst nach Updates suchen.");
}

TEST_F(UpdaterTest, AnOfferThatExpiredAfterTheCheckIsRefusedAtDownloadAndInstall) {
    use_fake_server();
    ASSERT_TRUE(checked(offer()));
    ASSERT_TRUE(act("download"));
    // One second past the offer's end at kStart + 604'800. The installer already lies in place,
    // and verify_install still refuses it, because the period is checked again at each use of the
    // offer.
    now_ = kStart + 7 * 86'400 + 1;
    for (const char* operation : {"download", "verify_install"})
        EXPECT_EQ(sentence(operation), "Update-Angebot ist abgelaufen oder noch nicht gültig.")
            << operation;
}

// ---- download and verification ------------------------------------------------------------------

TEST_F(UpdaterTest, DownloadPutsTheVerifiedInstallerInPlaceForItsOwner) {
    use_fake_server();
    // Must come before offer(), which takes size and checksum from installer_. The file now has
    // 120'018 bytes, at least 15 writes of up to 8'192.
    installer_.append(100'000, 'x');  // several pieces
    ASSERT_TRUE(checked(offer()));
    // Forgets the check's request, so that the single request counted below is the download's.
    server_->clear_requests();
    auto downloaded = act("download");
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(*downloaded, (Json{{"downloaded", true}, {"version", "0.8.0"}}));
    EXPECT_EQ(read_bytes(installer()), installer_);
    EXPECT_FALSE(fs::exists(part()));
    struct stat info {};
    ASSERT_EQ(::stat(installer().c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so exactly read, write
    // and execute for the owner is accepted.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Without this the loop below would pass on an empty list, for example if the part file's name
    // no longer matched.
    ASSERT_FALSE(files_.writes_to_part.empty());
    for (std::size_t n : files_.writes_to_part) EXPECT_LE(n, 8'192u);

    auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/updates/Corvalis-0.8.0.run");
    EXPECT_EQ(requests[0].headers.count("Cookie"), 0u);
    EXPECT_EQ(requests[0].headers.count("X-Corvalis-Request"), 0u);

    // The next check of the same offer sees the installer.
    EXPECT_EQ(act("check")->at("downloaded"), true);
    auto verified = act("verify_install");
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(*verified, (Json{{"path", installer().string()}, {"version", "0.8.0"}}));
    // installer_path() is what callers outside the updater use to find the file, so it must agree
    // with the path that verify_install reports.
    EXPECT_EQ(installer_path(dir()), installer());
}

TEST_F(UpdaterTest, ADownloadOfTheWrongLengthLeavesNoPartAndTheOldInstaller) {
    use_fake_server();
    ASSERT_TRUE(checked(offer()));
    fs::create_directories(cache());
    // Stands for an installer from an earlier download. It must survive each refused download
    // below.
    write_bytes(installer(), "das vorige Update");
    const std::string wrong_length = "Update-Download unvollständig oder zu groß.";
    // The offer says 20'018 bytes. One byte less and one byte more are each sent with and without
    // an announced length, so both the header and the received count have to be caught. The
    // statuses 404 and 500 have their own sentence, even with the right body.
    const std::vector<std::pair<FakeReply, std::string>> replies{
        {FakeReply{200, installer_.substr(1)}, wrong_length},
        {FakeReply{200, installer_ + "!"}, wrong_length},
        {FakeReply{200, installer_.substr(1), {}, true}, wrong_length},
        {FakeReply{200, installer_ + "!", {}, true}, wrong_length},
        {FakeReply{200, installer_ + std::string(50'000, '!'), {}, true}, wrong_length},
        {FakeReply{200, ""}, wrong_length},
        // A redirect's body is not the installer.
        {FakeReply{302, "verschoben", {{"Location", "/updates/anderswo.run"}}}, wrong_length},
        {FakeReply{404, installer_}, "Update konnte nicht heruntergeladen werden."},
        {FakeReply{500, ""}, "Update konnte nicht heruntergeladen werden."},
    };
    for (const auto& [reply, expected] : replies) {
        server_->set_file("Corvalis-0.8.0.run", reply);
        EXPECT_EQ(sentence("download"), expected) << reply.status << " " << reply.body.size();
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_EQ(read_bytes(installer()), "das vorige Update");
    }
    // A changed byte of the right length.
    std::string changed = installer_;
    // Index 20 lies in the run of '#', so one byte changes and the length stays 20'018. Only the
    // checksum can tell.
    changed[20] = '!';
    server_->set_file("Corvalis-0.8.0.run", changed);
    EXPECT_EQ(sentence("download"), "Update-Prüfsumme stimmt nicht. Bitte erneut herunterladen.");
    EXPECT_FALSE(fs::exists(part()));
    // The old installer is still there because it is removed only after the new file has passed
    // its length and checksum.
    EXPECT_EQ(read_bytes(installer()), "das vorige Update");

    server_->stop();
    EXPECT_EQ(sentence("download"), "Update konnte nicht heruntergeladen werden.");
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(UpdaterTest, TheInstallerIsVerifiedAgainBeforeTheInstallation) {
    use_fake_server();
    OfferFields wanted = offer();
    // Turns the hex digits a to f into upper case, for example 'b' into 'B'. This happens before
    // checked() signs the manifest, so the signature covers the changed text.
    for (char& c : wanted.packages.at("linux-x64").sha256)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    ASSERT_TRUE(checked(wanted));
    EXPECT_EQ(sentence("verify_install"), "Bitte das Update zuerst herunterladen.");
    // Upper-case digits in the manifest match the digest.
    ASSERT_TRUE(act("download"));
    ASSERT_TRUE(act("verify_install"));

    std::string changed = installer_;
    // Flips the lowest bit of one '#', which keeps the size, so verification gets past the size
    // and fails on the checksum.
    changed[30] ^= 1;
    write_bytes(installer(), changed);
    EXPECT_EQ(sentence("verify_install"),
              "Update-Prüfsumme stimmt nicht. Bitte erneut herunterladen.");
    // check looks at the content as well: an installer that does not match the offer counts as not
    // downloaded.
    EXPECT_EQ(act("check")->at("downloaded"), false);
    // One byte too many is reported as a wrong size, before the checksum; the same sentence covers
    // a folder in the installer's place.
    write_bytes(installer(), installer_ + "\n");
    EXPECT_EQ(sentence("verify_install"), "Update-Größe stimmt nicht.");
    fs::remove(installer());
    fs::create_directory(installer());
    EXPECT_EQ(sentence("verify_install"), "Update-Größe stimmt nicht.");
}

TEST_F(UpdaterTest, EachFileStepThatFailsHasItsSentence) {
    use_fake_server();
    ASSERT_TRUE(checked(offer()));
    write_bytes(installer(), "das vorige Update");
    // Listed in the order in which a download reaches them. The rename has to stay last: it loses
    // the old installer, which the earlier rows expect to find.
    const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> steps{
        {{"open", "download.part"}, "Update kann nicht gespeichert werden."},
        {{"write", "download.part"}, "Update-Download unterbrochen."},
        {{"flush", "download.part"}, "Update kann nicht gespeichert werden."},
        {{"remove", "Corvalis-Update.run"}, "Vorheriges Update kann nicht entfernt werden."},
        {{"rename", "Corvalis-Update.run"}, "Update kann nicht bereitgestellt werden."},
    };
    for (const auto& [step, expected] : steps) {
        // Replaces the whole map, so exactly one step fails per round and the failure of the round
        // before is gone.
        files_.failing = {step};
        EXPECT_EQ(sentence("download"), expected) << step.first;
        // Whichever step fails, the part file is cleaned up, so a later download does not meet a
        // leftover.
        EXPECT_FALSE(fs::exists(part())) << step.first;
        if (step.first != "rename") {
            EXPECT_EQ(read_bytes(installer()), "das vorige Update");
        }
    }
    // The one step after the old installer is gone: the rename.
    EXPECT_FALSE(fs::exists(installer()));

    // These three operations need the cache folder before anything else they do with the offer;
    // status does not, and still works.
    files_.failing = {{"create_directories", "update-cache"}};
    for (const char* operation : {"check", "download", "verify_install"})
        EXPECT_EQ(sentence(operation), "Update-Verzeichnis kann nicht angelegt werden.")
            << operation;
    EXPECT_TRUE(act("status"));

    // Saved files are first written under a .tmp name, so that is the name whose opening has to
    // fail. The assignment also lifts the folder failure from above.
    files_.failing = {{"open", "candidate.tmp"}};
    auto failed_save = act("check");
    ASSERT_FALSE(failed_save);
    EXPECT_EQ(failed_save.error(), "Die Datei konnte nicht geschrieben werden.");
    files_.failing = {{"open", "updates.tmp"}};
    EXPECT_EQ(sentence("configure", {{"server", "https://u.example"}}),
              "Die Datei konnte nicht geschrieben werden.");
}

TEST_F(UpdaterTest, ALockLeftUnusableRefusesEveryAction) {
    {
        // The inner block releases the guard before the actions run. They are refused because
        // fail() marked the lock, not because it is still held.
        auto guard = lock_.lock();
        ASSERT_TRUE(guard);
        guard->fail();
    }
    // status is refused as well, although it writes nothing: it takes the lock like the operations
    // that change files.
    for (const char* operation : {"status", "configure", "check", "download", "verify_install"})
        EXPECT_EQ(sentence(operation), "Updater beschäftigt.") << operation;
}

}  // namespace
}  // namespace quill::updater
