// Test support for the API suite: a loopback HTTP server whose replies are bytes written by hand, for what no
// well-behaved server library sends: a head that announces more body than follows, a body that stops and
// keeps the connection open, a length far over any limit.
//
// Each connection's request is read whole (its head and its Content-Length body, so that closing never
// resets what the client has yet to read) and answered with the script of its path, or a 404. A script's
// bytes go out as they are; then the connection is closed (a body cut off), or held open until the client
// hangs up (a body that stalls). One thread per connection; scripts may be set from the test's thread at any
// time. The destructor ends every connection still held.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/guarded.h"

namespace zu::test {

class RawServer {
  public:
    struct Script {
        std::string bytes;       // the whole reply as it goes out: status line, headers, body
        bool hold_open = false;  // true: a stall until the client hangs up; false: closed at once
    };

    // "HTTP/1.1 <status> X" with the headers given and the blank line that ends the head.
    static std::string head(int status, const std::string& headers) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "\r\n";
    }

    RawServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::runtime_error("the raw server cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        accepter_ = std::thread([this] { accept_loop(); });
    }

    ~RawServer() {
        const char byte = 0;
        (void)!::write(stop_[1], &byte, 1);
        accepter_.join();
        std::vector<std::thread> served = std::move(state_.lock()->threads);
        for (std::thread& t : served) t.join();
        ::close(listen_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void on(const std::string& path, Script script) {
        state_.lock()->scripts[path] = std::make_shared<const Script>(std::move(script));
    }

  private:
    struct State {
        // By request path; shared, so that a connection sends a large reply without a copy of its own.
        std::map<std::string, std::shared_ptr<const Script>> scripts;
        std::vector<std::thread> threads;
    };

    // Whether fd became readable before the server was told to stop.
    bool wait_readable(int fd) const {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) return false;
        }
        return (fds[1].revents & POLLIN) == 0;
    }

    void accept_loop() {
        while (wait_readable(listen_)) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            state_.lock()->threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    // The request's path, once its head and body are read; empty when the client went away first.
    std::string read_request(int fd) const {
        std::string in;
        std::size_t head_end = std::string::npos, want = 0;
        char buf[4096];
        while (head_end == std::string::npos || in.size() < want) {
            if (!wait_readable(fd)) return {};
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return {};
            in.append(buf, static_cast<std::size_t>(n));
            if (head_end != std::string::npos || (head_end = in.find("\r\n\r\n")) == std::string::npos)
                continue;
            want = head_end + 4;
            for (std::size_t at = in.find("\r\n"); at < head_end; at = in.find("\r\n", at + 2)) {
                constexpr const char kLength[] = "content-length:";
                if (::strncasecmp(in.c_str() + at + 2, kLength, sizeof kLength - 1) == 0) {
                    want += std::strtoul(in.c_str() + at + 2 + sizeof kLength - 1, nullptr, 10);
                }
            }
        }
        const std::size_t from = in.find(' ') + 1;
        return in.substr(from, in.find_first_of(" ?", from) - from);
    }

    void serve(int fd) {
        if (const std::string path = read_request(fd); !path.empty()) {
            std::shared_ptr<const Script> script;
            {
                auto state = state_.lock();
                if (auto found = state->scripts.find(path); found != state->scripts.end())
                    script = found->second;
            }
            if (!script) script = std::make_shared<const Script>(Script{head(404, "Content-Length: 0\r\n")});
            const std::string& bytes = script->bytes;
            for (std::size_t sent = 0; sent < bytes.size();) {
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            // A stall lasts until the client hangs up (reads as end of stream) or the server stops.
            char buf[4096];
            while (script->hold_open && wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
            }
        }
        ::close(fd);
    }

    int listen_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    Guarded<State> state_;
    std::thread accepter_;
};

}  // namespace zu::test
