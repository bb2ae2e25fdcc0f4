// A minimal HTTP/1.1 server on 127.0.0.1 for the fuzz targets: it answers every request with the
// reply set last (any bytes as body) and keeps the last request's head and body. It stands in for
// the service and the storage so that the client's own code runs unchanged, the network included.
//
// Contract: start() once per process; set_reply() and last_request() from the fuzzing thread
// between calls (each call of the client is one request, answered before the call returns). One
// thread per connection, so the client's pool may hold several connections open at once.
#pragma once

#include <cstdint>
#include <string>

#include "common/guarded.h"

namespace zu::fuzz {

struct CapturedRequest {
    std::string head;  // request line and headers, up to the blank line
    std::string body;
};

class LoopbackServer {
public:
    // Starts listening on a free port; aborts the process when it cannot (nothing to fuzz then).
    void start();
    std::uint16_t port() const { return port_; }
    std::string url() const;

    void set_reply(int status, std::string body);
    CapturedRequest last_request();

    // The value of a request header (case-insensitive name), or the empty text.
    static std::string header(const std::string& head, const std::string& name);

private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    struct Script {
        int status = 200;
        std::string body;
        CapturedRequest last;
    };
    Guarded<Script> script_;
};

// The one server of the process, started on first use.
LoopbackServer& loopback();

}  // namespace zu::fuzz
