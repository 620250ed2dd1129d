// The update server of the window's install test, in a process of its own: a release key made now,
// one signed offer of 0.8.0 for "linux-x64" whose installer is a shell script that appends its
// argument count and working folder to the file named by the first argument.
//   first line out: { "server", "caFile", "publicKey", "now" }  (the seams the host is given)
// Serves until stdin closes.
#include <chrono>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_updates.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: window_update_server <record file>\n";
        return 2;
    }
    auto server = quill::test::FakeUpdateServer::start();
    if (!server.ok()) {
        std::cerr << "window_update_server: " << server.error() << "\n";
        return 1;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string installer =
        "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$PWD\" >> '" + std::string(argv[1]) + "'\n";
    quill::test::UpdateSigner signer;
    quill::test::OfferFields offer;
    offer.published = now - 60;
    offer.expires = now + 86'400;
    offer.packages["linux-x64"] = quill::test::package_for("Corvalis-0.8.0.run", installer);
    (*server)->set_offer(signer.envelope(quill::test::manifest_json(offer)));
    (*server)->set_file("Corvalis-0.8.0.run", installer);

    std::cout << nlohmann::json{{"server", (*server)->base_url()},
                                {"caFile", (*server)->ca_file().string()},
                                {"publicKey", signer.public_key_text()},
                                {"now", now}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
