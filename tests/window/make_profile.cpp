// Writes an empty encrypted profile (credentials.json) into a data folder, so that the window
// smoke test can unlock it from the page: window_make_profile <data folder> <app password>.
#include <cstdio>
#include <filesystem>

#include "profile/envelope.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: window_make_profile <data folder> <app password>\n", stderr);
        return 2;
    }
    std::filesystem::path dir(argv[1]);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto saved = quill::envelope::store_encrypt(dir / "credentials.json", quill::records::Data{},
                                                quill::platform::crypto::SecretString(argv[2]));
    if (!saved.ok()) {
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        return 1;
    }
    return 0;
}
