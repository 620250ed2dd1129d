// The walk's mail servers in a process of their own, so that they outlive the program's
// restarts: one JSON request per line on stdin, one answer per line on stdout.
//   first line out:  { "caFile": ... }  (the CA the program is told to trust)
//   in:  { "op": "mailbox", "email", "password" } | { "op": "deliver", "email", "folder",
//        "rfc822", "flags"?, "internalDate"? } | { "op": "messages", "email", "folder" }
//        | { "op": "sent" } | { "op": "cloud", "accounts": [{ "email", "password" }] }
//        (the fake account server with its services on plain HTTP, started on first use:
//        answers { "baseUrl" })
//   out: { "ok": true, "value": ... } or { "ok": false, "error": "..." }
// Ends when stdin closes. Runs inside the walk's private network (tests/window/walk.sh).
#include <iostream>
#include <memory>
#include <string>

#include "support/fake_cloud.hpp"
#include "support/mail_peers.hpp"
#include "support/test_ca.hpp"

namespace {

using nlohmann::json;

quill::Result<json> answer(quill::test::MailPeers& peers,
                           std::unique_ptr<quill::test::FakeCloud>& cloud, const json& request) {
    const std::string op = request.at("op").get<std::string>();
    if (op == "cloud") {
        // Plain HTTP on 127.0.0.1, which the program allows without a trusted root.
        if (!cloud) cloud = QUILL_TRY(quill::test::FakeCloud::start({true, true}));
        for (const auto& account : request.value("accounts", json::array()))
            cloud->add_account(account.at("email").get<std::string>(),
                               account.at("password").get<std::string>());
        return json{{"baseUrl", cloud->base_url()}};
    }
    if (op == "mailbox") {
        return peers.add_mailbox(
            {request.at("email").get<std::string>(), request.at("password").get<std::string>()});
    }
    if (op == "deliver") return peers.deliver(request);
    if (op == "messages") return peers.messages(request);
    if (op == "sent") return peers.sent();
    return quill::fail("no operation " + op);
}

}  // namespace

int main() {
    auto ca = quill::test::TestCa::shared();
    if (!ca.ok()) {
        std::cerr << "window_mail_peers: " << ca.error() << "\n";
        return 1;
    }
    std::cout << json{{"caFile", (*ca)->ca_file().string()}}.dump() << std::endl;
    quill::test::MailPeers peers;
    std::unique_ptr<quill::test::FakeCloud> cloud;
    std::string line;
    while (std::getline(std::cin, line)) {
        json out;
        try {
            auto done = answer(peers, cloud, json::parse(line));
            out = done.ok() ? json{{"ok", true}, {"value", *done}}
                            : json{{"ok", false}, {"error", done.error()}};
        } catch (const std::exception& failure) {
            out = {{"ok", false}, {"error", failure.what()}};
        }
        std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
    }
    return 0;
}
