// Replies a broken proxy or a misbehaving service can give, against the loopback fake: JSON nested past
// any real reply, bodies larger than any real reply or without end, bodies cut off, storage heads followed
// by a stall. Each must leave the process alive (this suite runs under AddressSanitizer), read no more than
// the limit, and end as the error the caller books correctly.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "api/transport.h"
#include "api_test_util.h"
#include "common/bounded_json.h"
#include "common/failure_log.h"
#include "log_lines.h"
#include "raw_server.h"
#include "temp_dir.h"

namespace zu {
namespace {

using nlohmann::json;
using test::client_for;
using test::data_reply;
using test::FakeReply;
using test::HttpFake;
using test::LogLines;
using test::quick_settings;
using namespace std::chrono_literals;

const std::string kToken = "zu_AbCdEfGhIjKlMnOpQr";

// Arrays nested `depth` levels deep (the outermost included), with `inner` at the bottom.
std::string nested(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// `n` values: an array and n - 1 zeros in it.
std::string values(std::size_t n) {
    std::string s = "[0";
    for (std::size_t i = 2; i < n; ++i) s += ",0";
    return s + "]";
}

TEST(BoundedJsonTest, NestingOrValuesPastTheBoundsAreRefusedBeforeAnyValueIsBuilt) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<JsonRefusal> refusal;  // none: parsed
    };
    const std::vector<Case> cases = {
        {"a real reply", R"({"data":{"uploads":[{"zorbet_uuid":"u","fields":{"a":[1,{"b":null}]}}]}})", {}},
        {"arrays at the bound", nested(kMaxJsonDepth), {}},
        {"arrays one past it", nested(kMaxJsonDepth + 1), JsonRefusal::TooDeep},
        {"objects one past it",
         [] {
             std::string s;
             for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) s += R"({"a":)";
             return s + "1" + std::string(kMaxJsonDepth + 1, '}');
         }(),
         JsonRefusal::TooDeep},
        {"a hundred thousand levels", nested(100'000, "1"), JsonRefusal::TooDeep},
        // Refused as soon as the bound is passed, not at the end of the text.
        {"never closed", std::string(200'000, '['), JsonRefusal::TooDeep},
        {"not JSON", "<html>", JsonRefusal::NotJson},
        {"empty", "", JsonRefusal::NotJson},
        {"two texts", "{} {}", JsonRefusal::NotJson},
        {"shallow but cut", R"({"data":[1,)", JsonRefusal::NotJson},
        {"values at the bound", values(kMaxJsonValues), {}},
        {"values one past it", values(kMaxJsonValues + 1), JsonRefusal::TooMany},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_bounded_json(c.text);
        if (c.refusal) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), *c.refusal);
        } else {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(*parsed, json::parse(c.text));
        }
    }
    EXPECT_EQ(parse_bounded_json("[[1]]", 1), tl::unexpected(JsonRefusal::TooDeep));
    EXPECT_EQ(parse_bounded_json("[[1]]", 2), json::parse("[[1]]"));
    // A member counts as well as its value: each costs memory of its own.
    EXPECT_EQ(parse_bounded_json(R"({"a":1})", kMaxJsonDepth, 2), tl::unexpected(JsonRefusal::TooMany));
    EXPECT_EQ(parse_bounded_json(R"({"a":1})", kMaxJsonDepth, 3), json::parse(R"({"a":1})"));
}

// One connector call as the fuzzers see it: the fake answers `reply` at the call's path.
struct Call {
    std::string name;
    std::string method;
    std::string path;
    std::function<std::string(const ApiClient&)> run;  // the outcome, written out for comparison
};

std::string outcome(const ApiError& e) {
    const char* kind = e.kind == ApiError::Kind::LinkTurnedOff ? "link off"
                       : e.kind == ApiError::Kind::Offline     ? "offline"
                                                               : "http";
    return std::string(kind) +
           (e.kind == ApiError::Kind::Http ? " " + std::to_string(e.status) + " " + e.text : "");
}

const std::vector<Call>& calls() {
    static const std::vector<Call> all = {
        {"resolve_link", "GET", "/connect",
         [](const ApiClient& api) {
             auto r = resolve_link(api, kToken);
             return r ? "event " + r->event_code : outcome(r.error());
         }},
        {"upload_urls", "POST", "/connect/upload-urls",
         [](const ApiClient& api) {
             auto r = upload_urls(api, kToken, {{"a.jpg", "image/jpeg", 1}});
             return r ? "target " + r->at(0).zorbet_uuid : outcome(r.error());
         }},
        {"upload_complete", "POST", "/connect/upload-complete",
         [](const ApiClient& api) {
             auto r = upload_complete(api, kToken, {"u1", "u2"});
             if (!r) return outcome(r.error());
             std::string missing = "missing";
             for (const auto& id : *r) missing += " " + id;
             return missing;
         }},
    };
    return all;
}

// A well-formed payload of each call, with `pad` as an extra member that the readers ignore.
std::string payload(const std::string& call, const std::string& pad) {
    if (call == "resolve_link") return R"({"event":{"code":"EV1"},"pad":)" + pad + "}";
    if (call == "upload_urls")
        return R"({"uploads":[{"zorbet_uuid":"u1","url":"https://s/u1","fields":{}}],"pad":)" + pad + "}";
    return R"({"missing":["u2"],"pad":)" + pad + "}";
}

TEST(HostileReplyTest, JsonNestedPastTheBoundIsAFailedReply) {
    // Copying "data", "event" or a target's "fields" recursed once per level: a few hundred kilobytes of
    // brackets overflowed the stack, and the next start met the same reply again.
    struct Depth {
        std::size_t levels;  // of the whole body
        bool refused;
    };
    // The pad sits three levels down: {"data":{...,"pad":[...]}}.
    const std::vector<Depth> depths = {
        {kMaxJsonDepth, false}, {kMaxJsonDepth + 1, true}, {20'000, true}, {100'000, true}};
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        // call -> (within the bound, past it)
        {"resolve_link", {"event EV1", "http 500 Could not connect."}},
        {"upload_urls", {"target u1", "http 500 Could not start the upload."}},
        // Never "not JSON", which a confirmation reads as nothing missing.
        {"upload_complete", {"missing u2", "http 500 Could not finish the upload."}},
    };
    HttpFake fake;
    auto api = client_for(fake.url());
    for (const Call& call : calls()) {
        for (const Depth& d : depths) {
            SCOPED_TRACE(call.name + " at " + std::to_string(d.levels) + " levels");
            LogLines log;
            fake.on(call.method, call.path, data_reply(payload(call.name, nested(d.levels - 2, "0"))));
            const auto& [within, past] = expected.at(call.name);
            EXPECT_EQ(call.run(*api), d.refused ? past : within);
            EXPECT_EQ(log.any({"service reply: " + call.method + " " + call.path + ": JSON nested deeper"}),
                      d.refused);
        }
    }
    // A failure reply nested too deep loses its message, not the process.
    fake.on("POST", "/connect/upload-urls",
            data_reply(R"({"message":"Event is full","x":)" + nested(50'000) + "}", 409));
    EXPECT_EQ(calls()[1].run(*api), "http 409 Could not start the upload.");
}

TEST(HostileReplyTest, ASuccessCutOffIsNoReplyForEveryCall) {
    // A confirmation cut after half of {"data":{"missing":[...]}} read as "nothing missing" and booked
    // photos that storage never kept. A refusal cut off is still that refusal (its status decides), and what
    // arrived of its body lends it no message.
    struct Cut {
        std::string name;
        int status;
        std::function<void(FakeReply&)> cut;
    };
    const std::vector<Cut> cuts = {
        {"half the body, then the connection closes", 200,
         [](FakeReply& r) { r.cut_after = r.body.size() / 2; }},
        {"the head only", 200, [](FakeReply& r) { r.cut_after = 0; }},
        {"all but the last byte", 200, [](FakeReply& r) { r.cut_after = r.body.size() - 1; }},
        {"a failure reply cut", 503, [](FakeReply& r) { r.cut_after = r.body.size() / 2; }},
        {"a link-off reply cut", 401, [](FakeReply& r) { r.cut_after = r.body.size() / 2; }},
        {"the body stalls past the time-out", 200, [](FakeReply& r) { r.body_stall = 1500ms; }},
    };
    const std::map<std::string, std::string> refused_503 = {
        {"resolve_link", "http 503 Could not connect."},
        {"upload_urls", "http 503 Could not start the upload."},
        {"upload_complete", "http 503 Could not finish the upload."},
    };
    HttpFake fake;
    auto api = client_for(fake.url(), quick_settings(700ms));
    for (const Call& call : calls()) {
        for (const Cut& c : cuts) {
            SCOPED_TRACE(call.name + ": " + c.name);
            LogLines log;
            FakeReply reply = data_reply(payload(call.name, R"("pad")"), c.status);
            reply.body.insert(reply.body.size() - 1, R"(,"message":"A message of its own")");
            c.cut(reply);
            fake.on(call.method, call.path, reply);
            const std::string expected = c.status == 200   ? "offline"
                                         : c.status == 401 ? "link off"
                                                           : refused_503.at(call.name);
            EXPECT_EQ(call.run(*api), expected);
            const std::string line = c.status == 200
                                         ? "service reply: " + call.method + " " + call.path + ": "
                                         : "refused with HTTP " + std::to_string(c.status);
            EXPECT_TRUE(log.any({line})) << ::testing::PrintToString(log.lines());
            for (const auto& l : log.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
        }
    }
}

TEST(HostileReplyTest, TheStatusDecidesWhenTheBodyIsCutStalledOrOverTheLimit) {
    // Any reply whose body did not arrive whole counted as no reply: a 401 with a cut body no longer turned
    // the link off, and a 403 with a cut body was retried for ever instead of failing. Only a success whose
    // body is not whole is no reply; a refusal is its status, with the default text, since what arrived of
    // its body (here a whole JSON text that the announced length says is not all) is not its message.
    const std::string start = R"({"message":"Not all of me"})";
    struct Shape {
        std::string name;
        std::string length;  // announced
        bool hold_open;
    };
    const std::vector<Shape> shapes = {
        {"cut", "1000", false},
        {"stalled", "1000", true},
        {"over the limit", std::to_string(5u << 20), true},
    };
    const std::vector<int> statuses = {200, 401, 403, 404, 429, 500, 503};
    const auto expected = [](int status) -> ApiError {
        if (status == 200) return ApiError::offline("");
        if (status == 401) return ApiError::link_turned_off();
        return ApiError::http("Default text.", static_cast<std::uint16_t>(status));
    };

    LogLines log;
    test::RawServer server;
    // Long enough for a reply head to arrive on a busy machine; the stalls end at it, all at once.
    auto api = client_for(server.url(), quick_settings(3000ms));
    struct Run {
        std::string name;
        int status;
        std::future<ApiResult<json>> result;
    };
    std::vector<Run> runs;
    for (const int status : statuses) {
        for (const Shape& shape : shapes) {
            const std::string path = "/" + std::to_string(status) + "/" + std::to_string(runs.size());
            server.on(path,
                      {test::RawServer::head(status, "Content-Type: application/json\r\nContent-Length: " +
                                                         shape.length + "\r\n") +
                           start,
                       shape.hold_open});
            runs.push_back({std::to_string(status) + " " + shape.name, status,
                            std::async(std::launch::async, [&api, path] {
                                return api->send(ApiClient::Method::Get, path, kToken, std::nullopt,
                                                 "Default text.");
                            })});
        }
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.name);
        const auto result = run.result.get();
        ASSERT_FALSE(result.has_value());
        ApiError error = result.error();
        if (error.kind == ApiError::Kind::Offline) error.text.clear();  // the transport's words
        EXPECT_EQ(error, expected(run.status));
    }
}

TEST(HostileReplyTest, ABodyOverTheLimitIsNotReadFurtherAndIsNoReply) {
    // A reply body had no limit: 1.5 GB of it took 2.2 GB of memory, an endless one got the process killed.
    struct Case {
        std::string name;
        FakeReply reply;
        bool complete;
        std::size_t most_kept;  // of the body, in bytes
        std::string outcome;    // of upload_complete
    };
    const auto sized = [](std::size_t n) {
        FakeReply r;
        r.body = R"({"data":{"missing":[]},"pad":")" + std::string(n - 32, 'x') + "\"}";
        EXPECT_EQ(r.body.size(), n);
        return r;
    };
    FakeReply endless;
    endless.body = R"({"data":{"missing":[)";
    endless.stream_bytes = 64u << 20;
    FakeReply endless_error = endless;
    endless_error.status = 500;
    const std::vector<Case> cases = {
        {"exactly the limit", sized(kMaxReplyBytes), true, kMaxReplyBytes, "missing"},
        {"one byte over, announced", sized(kMaxReplyBytes + 1), false, 0,
         "offline"},  // not a byte of it read
        {"far over, no length announced", endless, false, kMaxReplyBytes, "offline"},
        // Its status decides; what was read of its body is no message.
        {"a failure reply without end", endless_error, false, kMaxReplyBytes,
         "http 500 Could not finish the upload."},
    };
    HttpFake fake;
    auto api = client_for(fake.url(), quick_settings(20'000ms));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        fake.on("POST", "/connect/upload-complete", c.reply);
        // What the transport kept of the body is what memory holds of it.
        Transfer::Request request;
        request.post = true;
        request.url = fake.url() + "/connect/upload-complete";
        const Reply reply = perform(ApiClientAccess::impl(*api), std::move(request));
        ASSERT_TRUE(reply.head);
        EXPECT_EQ(reply.body_complete, c.complete);
        EXPECT_LE(reply.body.size(), c.most_kept);

        EXPECT_EQ(calls()[2].run(*api), c.outcome);
        EXPECT_EQ(log.any({"service reply: POST /connect/upload-complete: reply body"}),
                  c.outcome == "offline");
    }
}

// ---- storage ----

TEST(HostileReplyTest, StorageIsDecidedByTheHeadAndItsBodyIsNeitherKeptNorAwaited) {
    // A 2xx head with a Content-Length and then a stall held the batch for the whole body (up to 180 s).
    test::TempDir dir;
    test::write_file(dir / "a.jpg", "photo");
    struct Case {
        std::string name;
        FakeReply reply;
        std::optional<std::uint16_t> refused;  // none: stored
    };
    const auto stalled = [](int status) {
        FakeReply r;
        r.status = status;
        r.body = std::string(1000, 'x');
        r.body_stall = 8s;  // far past the moment the head is in
        return r;
    };
    FakeReply endless;
    endless.stream_bytes = 256u << 20;
    endless.body = "<Ok/>";
    const std::vector<Case> cases = {
        {"2xx head, then a stall", stalled(200), {}},
        {"2xx head, then a body without end", endless, {}},
        {"503 head, then a stall", stalled(503), 503},
    };
    HttpFake storage;
    auto api = client_for(storage.url(), quick_settings(60s));
    std::size_t ended = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        storage.on("POST", "/up", c.reply);
        const auto r =
            upload_to_storage(*api, (dir / "a.jpg").string(), 5, {"u", storage.url() + "/up", {}}, "a.jpg");
        if (c.refused) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), ApiError::http("Storage refused the photo.", *c.refused));
            EXPECT_TRUE(log.any({"storage upload: refused with HTTP " + std::to_string(*c.refused)}));
        } else {
            EXPECT_TRUE(r.has_value()) << ::testing::PrintToString(r.error());
        }
        // The client hung up on the body: the fake saw the connection go before the body's end.
        ++ended;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (storage.long_bodies_ended() < ended && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(storage.long_bodies_ended(), ended);
        EXPECT_EQ(storage.hung_up(), ended);
    }

    // A head that announces no body ends the transfer by itself: the connection stays for the next photo.
    FakeReply empty;
    empty.status = 204;
    storage.on("POST", "/up", empty);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(
            upload_to_storage(*api, (dir / "a.jpg").string(), 5, {"u", storage.url() + "/up", {}}, "a.jpg"));
    }
    const auto got = storage.received();
    EXPECT_EQ(got[got.size() - 1].remote_port, got[got.size() - 2].remote_port);
}

}  // namespace
}  // namespace zu
