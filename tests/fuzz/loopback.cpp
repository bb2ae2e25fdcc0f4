// The fuzz targets' loopback HTTP server (see loopback.h).
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zu::fuzz {
namespace {

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE
// that would end the process; false on an error or a zero-byte send.
bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

// Skips the request line and matches the lowercased "name:" prefix of each line, so
// "Content-Length" finds "content-length:  12" and returns "12" (leading blanks trimmed, trailing
// ones kept). The first match wins.
std::string LoopbackServer::header(const std::string& head, const std::string& name) {
    const std::string want = lower(name) + ":";
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (lower(line.substr(0, want.size())) == want) {
            std::string value = line.substr(want.size());
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
        // end is npos after the last line, which ends the loop.
        pos = end;
    }
    return {};
}

// Port 0 lets the kernel pick a free port; getsockname reads back the one it chose.
void LoopbackServer::start() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("loopback server");
        std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // The accept thread is detached and captures this, so the server must live until the process
    // exits; loopback() never deletes it.
    std::thread([this] { accept_loop(); }).detach();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::set_reply(int status, std::string body) {
    auto script = script_.lock();
    script->status = status;
    script->body = std::move(body);
}

CapturedRequest LoopbackServer::last_request() {
    return script_.lock()->last;
}

// Failed accepts are retried without end.
void LoopbackServer::accept_loop() {
    while (true) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

// Serves requests one after another on a connection that stays open; bytes read past one request
// stay in buffer for the next.
void LoopbackServer::serve(int fd) {
    std::string buffer;
    char chunk[65536];
    auto fill = [&]() {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    while (true) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return (void)::close(fd);
        }
        CapturedRequest request;
        request.head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        const std::string length_text = header(request.head, "Content-Length");
        // No Content-Length means no body; a value strtoull cannot read also gives 0.
        const std::size_t length = length_text.empty() ? 0 : std::strtoull(length_text.c_str(), nullptr, 10);
        // 100 Continue is sent only when the body has not already arrived, so a client waiting for
        // it goes on.
        if (lower(header(request.head, "Expect")) == "100-continue" && buffer.size() < length) {
            if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return (void)::close(fd);
        }
        while (buffer.size() < length) {
            if (!fill()) return (void)::close(fd);
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        int status;
        std::string body;
        {
            // The request is recorded and the reply read under one lock, so a concurrent set_reply
            // never leaves them mismatched.
            auto script = script_.lock();
            script->last = std::move(request);
            status = script->status;
            body = script->body;
        }
        // The reason phrase is a fixed "X". Content-Length lets the client find the end of the
        // reply and reuse the connection.
        std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (!send_all(fd, reply)) return (void)::close(fd);
    }
}

LoopbackServer& loopback() {
    static LoopbackServer* server = [] {
        auto* s = new LoopbackServer();
        s->start();
        return s;
    }();
    return *server;
}

}  // namespace zu::fuzz
