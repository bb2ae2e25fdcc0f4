// Test support: an in-process HTTP/1.1 server on the loopback interface that plays the service and the
// storage. Tests script a reply per method and path, and read back every request it received: method,
// target, headers, body, and for multipart forms each part in the order it came.
//
// The server runs its own threads; every member may be called from the test's thread at any time.
// Destroy clients before the fake where possible: an idle kept-alive connection holds one of its threads
// for up to a second when it stops.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zu::test {

struct FormPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct ReceivedRequest {
    std::string method;
    std::string target;  // as sent on the request line (path and query, or an absolute URL via a proxy)
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
    std::string body;                                          // empty for multipart forms
    std::vector<FormPart> parts;                               // multipart forms, in order
    int remote_port = 0;  // the client's port: equal ports mean one reused connection

    bool has_header(const std::string& name) const;     // names compare without case
    std::string header(const std::string& name) const;  // the first value, or ""
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the reply head is sent
    // When set, the head and the first half of the body go out, then the server stalls this long
    // before the rest: a body that does not finish in time. A client that hangs up meanwhile ends it.
    std::chrono::milliseconds body_stall{0};
    // When set, the head announces the whole body but only this many of its bytes go out before the
    // connection is closed: a body cut off mid-way.
    std::optional<std::size_t> cut_after;
    // When above 0, the body is `body` repeated to this many bytes, sent without a length (chunked) as fast
    // as the client takes it: far more than any client should keep. A client that hangs up ends it.
    std::size_t stream_bytes = 0;
};

class HttpFake {
  public:
    using Handler = std::function<FakeReply(const ReceivedRequest&)>;

    HttpFake();  // listening when constructed
    ~HttpFake();
    HttpFake(const HttpFake&) = delete;
    HttpFake& operator=(const HttpFake&) = delete;

    int port() const;
    std::string url() const;  // "http://127.0.0.1:<port>", no trailing "/"

    // Scripts the reply to method and path (the target without its query). Unscripted requests get 404.
    void on(const std::string& method, const std::string& path, Handler handler);
    void on(const std::string& method, const std::string& path, FakeReply reply);
    // Answers every request, whatever its target (for playing a proxy); scripted paths still win.
    void on_any(Handler handler);

    std::vector<ReceivedRequest> received() const;
    std::size_t count() const;
    // The most requests that were being handled at the same moment.
    std::size_t max_concurrent() const;
    // Replies with a stalled or streamed body (body_stall, stream_bytes) whose body has ended, and those of
    // them that ended because the client hung up before the last byte.
    std::size_t long_bodies_ended() const;
    std::size_t hung_up() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A JSON reply of the service with the given payload text as its member "data".
FakeReply data_reply(const std::string& data_json, int status = 200);

}  // namespace zu::test
