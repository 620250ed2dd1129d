// The plain-HTTP variant of FakeHttpsServer, for the services that may be reached over http on
// the local machine (the AI server, the account server in development): the same routes and
// recording, on a free port of 127.0.0.1.
//
//   auto fake = FakeHttpServer::start(std::move(routes));
//   ASSERT_TRUE(fake.ok()) << fake.error();
//   // http://127.0.0.1:<port>; (*fake)->requests() afterwards
#pragma once

#include "support/fake_https.hpp"

namespace quill::test {

class FakeHttpServer : public FakeWebServer {
  public:
    static Result<std::unique_ptr<FakeHttpServer>> start(Routes routes);

    std::string base_url() const;  // "http://127.0.0.1:<port>"

  private:
    FakeHttpServer() : FakeWebServer("HTTP") {}
};

}  // namespace quill::test
