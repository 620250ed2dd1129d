// The seams of the CalDAV tests: a test name that resolves to a documentation address (so that
// the public-address rule passes) and libcurl's connect-to that sends the connection to a peer
// on 127.0.0.1, with the test CA trusted for that name. Test files that use them put
// QUILL_TEST_PRIVATE_NETWORK() at namespace scope, so that nothing could leave the machine even
// if a connection went to the documentation address itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "calendar/caldav.hpp"
#include "platform/result.hpp"
#include "support/test_ca.hpp"

namespace quill::test {

inline constexpr const char* kCalendarHost = "kalender.test";
inline constexpr const char* kCalendarAddress = "192.0.2.10";

// A server certificate of the CA for kalender.test (and localhost), made once per CA.
Result<CertFiles> calendar_host_certificate(const TestCa& ca);

struct CalendarSeams {
    caldav::CaldavSeams seams;
    // Every request the transport handed to the HTTP layer, with the pins of its options.
    struct Sent {
        std::string method;
        std::string url;
        std::vector<platform::net::HttpPin> pins;
        std::vector<std::string> header_names;
        // The values by header name, all but Authorization's.
        std::map<std::string, std::string> header_values;
    };
    std::shared_ptr<std::vector<Sent>> sent = std::make_shared<std::vector<Sent>>();
    // Held while a request is recorded: the probes of several sources run on threads of their own.
    std::shared_ptr<std::mutex> sent_mutex = std::make_shared<std::mutex>();
};

// kalender.test resolves to kCalendarAddress (any other name is unknown), its port 443 connects
// to 127.0.0.1:loopback_port, and the CA is the only trusted root.
CalendarSeams calendar_seams(const TestCa& ca, std::uint16_t loopback_port);

// A calendar source for https://kalender.test<path> with a fresh UUID.
caldav::Source calendar_source(const std::string& path, const std::string& kind = "caldav",
                               const std::string& username = "alice@example.test",
                               const std::string& password = "alice-secret");

}  // namespace quill::test
