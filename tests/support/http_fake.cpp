// The loopback HTTP fake over cpp-httplib.
#include "http_fake.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/guarded.h"

namespace zu::test {
namespace {

// Compares header names without case: lengths first, then each byte lowered, with the cast to
// unsigned char keeping bytes above 127 in the range std::tolower takes.
bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool ReceivedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
}

// The first header in arrival order whose name matches, so a repeated header gives its earliest
// value; an absent header and an empty one both give "".
std::string ReceivedRequest::header(const std::string& name) const {
    for (const auto& h : headers) {
        if (same_name(h.first, name)) return h.second;
    }
    return {};
}

// The payload text is pasted in unparsed: data_json "[1,2]" gives the body {"data":[1,2]}, with
// the default JSON content type.
FakeReply data_reply(const std::string& data_json, int status) {
    FakeReply r;
    r.status = status;
    r.body = "{\"data\":" + data_json + "}";
    return r;
}

// Held through a unique_ptr so the server's handlers can capture a reference to it that stays put
// for the server's whole life.
struct HttpFake::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    // Handlers are keyed by method and query-less path; fallback answers what no key matches;
    // received keeps every request in arrival order, unmatched ones included.
    struct Script {
        std::map<std::pair<std::string, std::string>, Handler> handlers;
        Handler fallback;
        std::vector<ReceivedRequest> received;
    };
    Guarded<Script> script;

    // Kept outside the script lock because each server thread updates them on every request, and
    // long_body_ended runs inside content providers.
    std::atomic<std::size_t> active{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<std::size_t> long_ended{0};
    std::atomic<std::size_t> hangups{0};

    // Counts a stalled or streamed body as ended, and whether its client hung up first.
    void long_body_ended(bool client_hung_up) {
        if (client_hung_up) ++hangups;
        ++long_ended;
    }

    // Runs on a server thread for every GET, POST and PUT: counts the request as active, records
    // it, picks the handler under the lock, then calls it outside the lock so a handler may itself
    // call on() or received().
    void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        const std::size_t now = ++active;
        std::size_t seen = peak.load();
        // Raises peak to now unless another thread already set it higher; on failure
        // compare_exchange_weak reloads seen, so if two threads reach 3 and 4 the loop settles at
        // 4.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }

        ReceivedRequest r;
        r.method = req.method;
        r.target = req.target;
        r.remote_port = req.remote_port;
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        // Only POST and PUT pass a reader; for multipart forms the first callback opens a part and
        // the second appends its bytes to the last part opened.
        if (reader) {
            if (req.is_multipart_form_data()) {
                (*reader)(
                    [&](const httplib::MultipartFormData& part) {
                        r.parts.push_back(FormPart{part.name, part.filename, part.content_type, {}});
                        return true;
                    },
                    [&](const char* data, std::size_t n) {
                        r.parts.back().content.append(data, n);
                        return true;
                    });
            } else {
                (*reader)([&](const char* data, std::size_t n) {
                    r.body.append(data, n);
                    return true;
                });
            }
        } else {
            r.body = req.body;
        }

        Handler handler;
        {
            auto held = script.lock();
            held->received.push_back(r);
            // "/a/b?x=1" looks up "/a/b"; a target with no "?" is taken whole.
            const std::string path = req.target.substr(0, req.target.find('?'));
            if (auto it = held->handlers.find({req.method, path}); it != held->handlers.end()) {
                handler = it->second;
            } else {
                handler = held->fallback;
            }
        }
        FakeReply reply;
        if (handler) {
            reply = handler(r);
        } else {
            // Neither a scripted pair nor a fallback: a JSON 404.
            reply.status = 404;
            reply.body = "{\"message\":\"not scripted\"}";
        }
        // Sleeps before status and headers are set, so the client sees nothing at all until the
        // delay ends.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        // httplib calls the provider again at each new offset: for a 10-byte body the first call
        // sends 5 bytes, the second waits out the stall, checking every 10 ms that the client is
        // still there, then sends the other 5.
        if (reply.body_stall.count() > 0) {
            auto body = std::make_shared<std::string>(reply.body);
            const auto stall = reply.body_stall;
            res.set_content_provider(
                body->size(), reply.content_type,
                [this, body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    const std::size_t half = body->size() / 2;
                    if (offset < half) {
                        if (sink.write(body->data(), half)) return true;
                        long_body_ended(true);  // gone before even the first half
                        return false;
                    }
                    const auto until = std::chrono::steady_clock::now() + stall;
                    while (std::chrono::steady_clock::now() < until) {
                        if (!sink.is_writable()) {
                            long_body_ended(true);
                            return false;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    const bool sent = sink.write(body->data() + offset, body->size() - offset);
                    long_body_ended(!sent);
                    return sent;
                });
        } else if (reply.cut_after) {
            auto body = std::make_shared<std::string>(reply.body);
            // A body of 100 with cut_after 40 announces 100 bytes and sends 40; returning false
            // ends the response, so the connection closes short of the length.
            const std::size_t cut = std::min(*reply.cut_after, body->size());
            res.set_content_provider(body->size(), reply.content_type,
                                     [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                         return false;  // the connection is closed before the rest
                                     });
        } else if (reply.stream_bytes > 0) {
            // An empty body streams "x"; the piece is doubled until it is at least 64 KiB ("x"
            // becomes 65536 bytes), and each call sends it from its start, so 100000 bytes go out
            // as 65536 then 34464 before done().
            auto piece = std::make_shared<std::string>(reply.body.empty() ? std::string("x") : reply.body);
            while (piece->size() < (64u << 10)) *piece += *piece;
            const std::size_t total = reply.stream_bytes;
            res.set_chunked_content_provider(
                reply.content_type, [this, piece, total](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= total) {
                        long_body_ended(false);
                        sink.done();
                        return true;
                    }
                    if (!sink.write(piece->data(), std::min(piece->size(), total - offset))) {
                        long_body_ended(true);
                        return false;
                    }
                    return true;
                });
        } else if (!reply.body.empty() && reply.status != 204 && reply.status != 304 && reply.status >= 200) {
            // (a body after 204 or 304 would be read as the start of the next reply)
            res.set_content(reply.body, reply.content_type);
        }
        // Counts only the handler's own time: the content providers above run after serve returns,
        // so a long body no longer counts as active.
        --active;
    }
};

// Bound before listening so port() is known once the constructor returns, and it waits for
// is_running so the first request never arrives before the listener.
HttpFake::HttpFake() : state_(std::make_unique<State>()) {
    State& s = *state_;
    // Idle kept-alive connections hold a server thread; a short time-out keeps tear-down quick.
    s.server.set_keep_alive_timeout(1);
    s.server.set_payload_max_length(64u << 20);
    s.server.Get(".*",
                 [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res, nullptr); });
    s.server.Post(".*", [&s](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { s.serve(req, res, &reader); });
    s.server.Put(".*", [&s](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { s.serve(req, res, &reader); });
    // bind_to_any_port gives the chosen port, or a value of 0 or below on failure.
    s.port = s.server.bind_to_any_port("127.0.0.1");
    if (s.port <= 0) throw std::runtime_error("http fake: cannot bind a loopback port");
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stops and joins the listener before State is destroyed, so no handler still holds the reference
// to it.
HttpFake::~HttpFake() {
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

int HttpFake::port() const { return state_->port; }
std::string HttpFake::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Scripting a method and path again replaces the earlier handler.
void HttpFake::on(const std::string& method, const std::string& path, Handler handler) {
    state_->script.lock()->handlers[{method, path}] = std::move(handler);
}

// The reply is copied into the handler once; every matching request gets that same reply.
void HttpFake::on(const std::string& method, const std::string& path, FakeReply reply) {
    on(method, path, [reply](const ReceivedRequest&) { return reply; });
}

void HttpFake::on_any(Handler handler) {
    state_->script.lock()->fallback = std::move(handler);
}

// A copy taken under the lock, so the test reads a whole list while server threads keep appending.
std::vector<ReceivedRequest> HttpFake::received() const {
    return state_->script.lock()->received;
}

std::size_t HttpFake::count() const {
    return state_->script.lock()->received.size();
}

// Atomic reads without the script lock; they may trail a request still in progress.
std::size_t HttpFake::max_concurrent() const { return state_->peak.load(); }
std::size_t HttpFake::long_bodies_ended() const { return state_->long_ended.load(); }
std::size_t HttpFake::hung_up() const { return state_->hangups.load(); }

}  // namespace zu::test
