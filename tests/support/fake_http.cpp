/*
 * Runs the shared serve() over an unencrypted httplib::Server; base_url() names a usable port only
 * after start() has bound one.
 */
#include "support/fake_http.hpp"

namespace quill::test {

Result<std::unique_ptr<FakeHttpServer>> FakeHttpServer::start(Routes routes) {
    std::unique_ptr<FakeHttpServer> fake(new FakeHttpServer());
    QUILL_TRY(fake->serve(std::make_unique<httplib::Server>(), std::move(routes)));
    return fake;
}

std::string FakeHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

}  // namespace quill::test
