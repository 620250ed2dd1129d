// A small scripted server for protocol tests: listens on loopback, accepts connections one after
// the other (plain or TLS) and runs a test's script on each, for replies real servers never send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quill::test {

class ScriptedServer;

class ScriptPeer {
  public:
    // Sends bytes as they are.
    void send(std::string_view bytes);
    // The next line without its CR LF; empty with closed() set when the client went away.
    std::string read_line();
    std::string read_bytes(std::size_t count);
    // Reads the next command line and checks its text after the tag; returns the tag.
    std::string expect(std::string_view command_text);
    // Sends "<tag> <text>\r\n".
    void reply(const std::string& tag, std::string_view text);
    bool closed() const { return closed_; }
    bool tls_ok() const { return tls_ok_; }
    // The server name the client sent in its TLS hello (SNI); empty when it sent none.
    const std::string& sni() const { return sni_; }
    std::string protocol() const;
    // Upgrades a plain connection to TLS (the server side of STARTTLS); false when it fails.
    bool start_tls();

  private:
    friend class ScriptedServer;
    ScriptedServer* server_ = nullptr;
    int fd_ = -1;
    void* ctx_ = nullptr;
    void* ssl_ = nullptr;
    bool closed_ = false;
    bool tls_ok_ = false;
    std::string sni_;
    std::string pending_;
    bool fill();
};

struct ScriptOptions {
    bool tls = true;
    bool starttls = false;  // plain at first; the script upgrades with start_tls()
    std::string cert_file;
    std::string key_file;
    std::string bind = "127.0.0.1";
    int max_tls_version = 0;  // e.g. TLS1_1_VERSION for an outdated server; 0: no limit
};

// One HTTP/1.1 request as a script reads it, for methods the fake web services do not route
// (cpp-httplib refuses PROPFIND and REPORT): the request line, the header lines as sent, and a
// body of the announced Content-Length.
struct ScriptedHttpRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false;  // false when the client went away before the end of the request

    // The first header of that name (ASCII case-insensitive); nullptr when there is none.
    const std::string* header(std::string_view name) const;
};
ScriptedHttpRequest read_http_request(ScriptPeer& peer);
// "HTTP/1.1 <status> X", Content-Length (the body's, unless `length` names another), Connection:
// close, the extra header lines (each ending in CR LF) and the body.
void send_http_reply(ScriptPeer& peer, int status, std::string_view body,
                     std::string_view extra_headers = {},
                     std::optional<std::size_t> length = std::nullopt);

class ScriptedServer {
  public:
    using Script = std::function<void(ScriptPeer&)>;
    explicit ScriptedServer(ScriptOptions options);
    ~ScriptedServer();

    std::uint16_t port() const { return port_; }
    // Serves the scripts in a thread, one connection each, in order.
    void serve(std::vector<Script> scripts);
    // Waits until every script ran (or no client came within the wait).
    void join();
    // Every line the server received, over all connections.
    std::vector<std::string> received() const;

  private:
    void record(const std::string& line);
    friend class ScriptPeer;
    ScriptOptions options_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    void* ctx_ = nullptr;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
};

}  // namespace quill::test
