/*
 * Runs make_private_tree over a folder with loosely set modes, nested folders, links and a named
 * pipe, then compares the mode of each entry. Folders must end at 0700 and files at 0600, or at
 * 0700 if their owner may run them, while the pipe and whatever the links point to keep their
 * modes.
 */
#include "platform/os/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace quill::platform::os {
namespace {

namespace fs = std::filesystem;

// lstat reads a link itself and not its target. The mask drops the file type but keeps the set-id
// and sticky bits, so a stray one would show as well.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void put(const fs::path& path, unsigned mode) {
    ASSERT_TRUE(test::write_file(path, "x").ok()) << path;
    // The mode is set after creation because the umask applies when a file is made and could
    // narrow it.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void folder(const fs::path& path, unsigned mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(PrivateFiles, AnExistingTreeBecomesTheUsersAloneAndLinksLeadNowhere) {
    auto temp = test::TempDir::create("quill-private");
    ASSERT_TRUE(temp.ok()) << temp.error();
    const fs::path data = temp->path() / "data";
    const fs::path outside = temp->path() / "outside";

    // A data folder as an earlier build left it, with links to a folder and a file beside it.
    folder(outside, 0755);
    put(outside / "fremd.txt", 0644);
    folder(data, 0755);
    folder(data / "mail", 0755);
    folder(data / "mail" / "tief" / "tiefer", 0775);
    folder(data / "mail-cache", 0750);
    put(data / "credentials.json", 0644);
    put(data / "mail" / "konto.db", 0664);
    put(data / "mail" / "tief" / "tiefer" / "alt.json", 0666);
    put(data / "mail-cache" / "konto.cache", 0640);
    put(data / "installer", 0755);
    put(data / "privat.json", 0600);
    fs::create_directory_symlink(outside, data / "zum-ordner");
    fs::create_symlink(outside / "fremd.txt", data / "zur-datei");
    // Opening a pipe that has no writer can block, so a walk that opened each entry to change it
    // could hang here.
    ASSERT_EQ(::mkfifo((data / "rohr").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((data / "rohr").c_str(), 0644), 0);

    // False stands for no error; a missing folder and a plain file given as the root, both tried
    // at the end, give true.
    EXPECT_FALSE(make_private_tree(data));

    struct Case {
        fs::path path;
        unsigned mode;
    };
    const Case cases[] = {
        {data, 0700},
        {data / "mail", 0700},
        {data / "mail" / "tief", 0700},
        {data / "mail" / "tief" / "tiefer", 0700},
        {data / "mail-cache", 0700},
        {data / "credentials.json", 0600},
        {data / "mail" / "konto.db", 0600},
        {data / "mail" / "tief" / "tiefer" / "alt.json", 0600},
        {data / "mail-cache" / "konto.cache", 0600},
        {data / "installer", 0700},  // its owner still starts it
        {data / "privat.json", 0600},
        {data / "rohr", 0644},  // opened by nobody, changed by nobody
        // Nothing outside the folder, through either link.
        {outside, 0755},
        {outside / "fremd.txt", 0644},
    };
    for (const Case& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
    EXPECT_TRUE(fs::is_symlink(data / "zum-ordner"));
    EXPECT_TRUE(fs::is_symlink(data / "zur-datei"));

    // A second run finds nothing to change.
    EXPECT_FALSE(make_private_tree(data));
    EXPECT_EQ(mode_of(data / "credentials.json"), 0600u);

    // No folder of that name: its error.
    EXPECT_TRUE(make_private_tree(temp->path() / "fehlt"));
    EXPECT_TRUE(make_private_tree(data / "credentials.json"));
}

}  // namespace
}  // namespace quill::platform::os
