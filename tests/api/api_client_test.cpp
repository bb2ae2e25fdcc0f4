// ApiClient::send against the loopback fake: the request as sent, every class of reply, time-outs,
// redirects, the protocol restriction, proxies, and the error texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "api_test_util.h"
#include "common/failure_log.h"
#include "raw_server.h"

namespace zu {
namespace {

using nlohmann::json;
using test::client_for;
using test::data_reply;
using test::FakeReply;
using test::HttpFake;
using test::quick_settings;
using namespace std::chrono_literals;

// The three trailing slashes of "/v1///" are all trimmed, not just one, so appending "/connect"
// gives exactly one slash at the join and the target "/v1/connect"; the path is not normalised
// further.
TEST(ApiClientTest, BaseLosesEveryTrailingSlashAndPathIsAppendedAsIs) {
    HttpFake fake;
    fake.on("GET", "/v1/connect", data_reply("1"));
    auto api = client_for(fake.url() + "/v1///");
    EXPECT_EQ(api->base_url(), fake.url() + "/v1");
    EXPECT_EQ(api->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d"), json(1));
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.received()[0].target, "/v1/connect");

    // A base made only of slashes trims all the way to the empty string rather than keeping a lone
    // "/".
    EXPECT_EQ(client_for("///")->base_url(), "");
}

TEST(ApiClientTest, UnusableAddressesEndOfflineWithoutARequest) {
    // Each base joined with "/connect" cannot be an http(s) request; file: and ftp: would otherwise read or
    // reach something the service never meant.
    HttpFake fake;
    const std::string port = std::to_string(fake.port());
    // The cases are an empty base, text with no scheme, a host and port with no scheme, the ftp,
    // file and gopher schemes, and a path with a space in it; each must fail before any bytes
    // reach the fake.
    for (const std::string& base :
         {std::string(), std::string("not a url"), "127.0.0.1:" + port, "ftp://127.0.0.1:" + port,
          std::string("file:///etc"), "gopher://127.0.0.1:" + port, "http://127.0.0.1:" + port + "/a b"}) {
        SCOPED_TRACE(base);
        auto r = client_for(base)->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);
    }
    // Checked once after the loop: several bases name the fake's own port, so any of them getting
    // through would make the count nonzero.
    EXPECT_EQ(fake.count(), 0u);
}

TEST(ApiClientTest, ATokenThatWouldBreakTheHeaderIsNeverSent) {
    HttpFake fake;
    fake.on("GET", "/connect", data_reply("1"));
    // The CR LF inside the token would end the Authorization line and start a second header; the
    // call must be refused as Offline with nothing sent.
    auto r = client_for(fake.url())
                 ->send(ApiClient::Method::Get, "/connect", "zu_x\r\nX-Evil: 1", std::nullopt, "d");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);
    EXPECT_EQ(fake.count(), 0u);
}

TEST(ApiClientTest, PostSendsCompactSortedJsonWithTheConnectorHeader) {
    HttpFake fake;
    fake.on("POST", "/x", data_reply("{}"));
    fake.on("GET", "/y", data_reply("{}"));
    auto api = client_for(fake.url());
    json body;
    body["zeta"] = 1;
    body["Alpha"] = json{{"d", "é"}, {"c", json::array({2, nullptr})}};
    body["alpha"] = true;
    ASSERT_TRUE(api->send(ApiClient::Method::Post, "/x", "zu_token", body, "d"));
    ASSERT_TRUE(api->send(ApiClient::Method::Get, "/y", "zu_token", std::nullopt, "d"));
    // A POST with no body, checked below to carry neither a body nor a Content-Type.
    ASSERT_TRUE(api->send(ApiClient::Method::Post, "/x", "zu_token", std::nullopt, "d"));

    const auto got = fake.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].body, R"({"Alpha":{"c":[2,null],"d":"é"},"alpha":true,"zeta":1})");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    // The length is in bytes: "é" takes two in UTF-8, so the expected value is the body's byte
    // count, not its character count.
    EXPECT_EQ(got[0].header("Content-Length"), std::to_string(got[0].body.size()));
    EXPECT_EQ(got[1].method, "GET");
    EXPECT_TRUE(got[1].body.empty());
    EXPECT_FALSE(got[1].has_header("Content-Type"));
    EXPECT_EQ(got[2].method, "POST");  // a POST without a body has no content type either
    EXPECT_TRUE(got[2].body.empty());
    EXPECT_FALSE(got[2].has_header("Content-Type"));
    for (const auto& r : got) {
        EXPECT_EQ(r.header("Authorization"), "Connector zu_token");
        EXPECT_EQ(r.header("User-Agent"), "ZorbetsUploader/0.1.0");
        // libcurl may add "Expect: 100-continue" to a POST of its own accord; none of the three
        // requests may carry it, nor any Cookie header.
        EXPECT_FALSE(r.has_header("Expect"));
        EXPECT_FALSE(r.has_header("Cookie"));
    }
}

TEST(ApiClientTest, RepliesBecomeDataOrTheRightError) {
    struct Case {
        int status;
        std::string body;
        std::string content_type;
        ApiResult<json> expected;
    };
    // Builds the expected failure for a refusal: the message the client should keep, with its
    // status.
    const auto http = [](const std::string& m, std::uint16_t s) {
        return tl::unexpected(ApiError::http(m, s));
    };
    // A 2xx reply yields the "data" member of a JSON object; any other 2xx body (empty, HTML, no
    // "data", an array, cut-off JSON) gives null rather than an error. A 3xx that is not followed,
    // or any error status, keeps its "message" only when it is a non-empty string at the top
    // level; otherwise the caller's default text stands. A 401 is always link_turned_off, whatever
    // its body.
    const std::vector<Case> cases = {
        {200, R"({"data":{"a":[1,2]},"other":1})", "application/json", json{{"a", {1, 2}}}},
        {200, R"({"data":"text"})", "application/json", json("text")},
        {200, R"({"data":null})", "application/json", json(nullptr)},
        {200, "", "application/json", json(nullptr)},
        {200, "<html>ok</html>", "text/html", json(nullptr)},
        {200, R"({"no_data":1})", "application/json", json(nullptr)},
        {200, R"([{"data":1}])", "application/json", json(nullptr)},
        {200, R"({"data":1)", "application/json", json(nullptr)},
        {204, "", "application/json", json(nullptr)},
        {299, R"({"data":7})", "application/json", json(7)},
        {300, R"({"data":7})", "application/json", http("default text", 300)},
        {304, "", "application/json", http("default text", 304)},
        {401, R"({"message":"Turned off by the host"})", "application/json",
         tl::unexpected(ApiError::link_turned_off())},
        {401, "", "application/json", tl::unexpected(ApiError::link_turned_off())},
        {403, R"({"message":"You may not upload here."})", "application/json",
         http("You may not upload here.", 403)},
        {429, R"({"message":"Slow down"})", "application/json", http("Slow down", 429)},
        {500, R"({"message":""})", "application/json", http("default text", 500)},
        {500, R"({"message":5})", "application/json", http("default text", 500)},
        {500, "<html><body>Internal error</body></html>", "text/html", http("default text", 500)},
        {503, R"({"data":{"message":"nested"}})", "application/json", http("default text", 503)},
        {404, R"("message")", "application/json", http("default text", 404)},
    };
    HttpFake fake;
    auto api = client_for(fake.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        FakeReply reply;
        reply.status = c.status;
        reply.body = c.body;
        reply.content_type = c.content_type;
        // The same route is registered afresh for each case; the expectation only holds if the
        // newest registration replaces the earlier reply.
        fake.on("GET", "/connect", reply);
        // "default text" is the fallback message that the table's http(...) cases expect whenever
        // the body gives none.
        EXPECT_EQ(api->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "default text"),
                  c.expected);
    }
}

TEST(ApiClientTest, NoReplyHeadOrASuccessThatDoesNotFinishInTimeIsOffline) {
    HttpFake fake;
    // The 1000 ms delays below are well past the 400 ms passed to quick_settings.
    auto api = client_for(fake.url(), quick_settings(400ms));
    const auto offline = [&](const std::string& path) {
        auto r = api->send(ApiClient::Method::Get, path, "t", std::nullopt, "d");
        return !r.has_value() && r.error().kind == ApiError::Kind::Offline;
    };

    FakeReply late_head = data_reply("1");
    // The whole reply, head included, comes only after the limit.
    late_head.delay = 1000ms;
    fake.on("GET", "/late-head", late_head);
    EXPECT_TRUE(offline("/late-head"));

    // The head arrives in time, the body does not: half a success is no reply.
    FakeReply late_body = data_reply(R"({"long":")" + std::string(200, 'x') + "\"}");
    // The head comes at once; the body is held back past the limit.
    late_body.body_stall = 1000ms;
    fake.on("GET", "/late-body", late_body);
    EXPECT_TRUE(offline("/late-body"));

    // The copy keeps body_stall, so this 500 has its head in time and its body late.
    FakeReply late_error = late_body;
    late_error.status = 500;
    late_error.body = R"({"message":"Broken","pad":")" + std::string(200, 'x') + "\"}";
    fake.on("GET", "/late-error", late_error);
    // A refusal stays the refusal of its status; its message is what would not arrive, so the default.
    EXPECT_EQ(api->send(ApiClient::Method::Get, "/late-error", "t", std::nullopt, "d"),
              tl::unexpected(ApiError::http("d", 500)));
}

// The same failure reached after 300 ms and after 600 ms must count as one failure for the rate
// limit.
TEST(ApiClientTest, FailuresThatDifferOnlyInLibcurlsTimingsLeaveOneLineAMinute) {
    // "Operation timed out after 300 milliseconds" and "... after 600 milliseconds" of the same call made two
    // lines in the same minute: the rate limit went by the text, and the text holds libcurl's timings.
    std::vector<std::string> lines;
    // The clock always returns the same instant, so all four failures fall in one minute; lines
    // are collected rather than written out.
    FailureLog still([] { return std::chrono::steady_clock::time_point{}; },
                     [&lines](const std::string& line) { lines.push_back(line); });
    ScopedFailureLog scope(still);
    test::RawServer server;
    // "/no-head" sends no head at all; "/no-body" sends a head that promises 100 bytes of body and
    // then sends none.
    server.on("/no-head", {"", true});
    server.on("/no-body", {test::RawServer::head(200, "Content-Length: 100\r\n"), true});
    // Two paths at two limits make four failing calls; the 300 ms and 600 ms texts differ only in
    // their timing.
    for (const std::string path : {"/no-head", "/no-body"}) {
        for (const auto total : {300ms, 600ms}) {
            const auto r = client_for(server.url(), quick_settings(total))
                               ->send(ApiClient::Method::Get, path, "t", std::nullopt, "d");
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);
        }
    }
    // Four failures give two lines, one per path: the second time limit adds no line.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // A failure with no head is logged as a "service call" with "no reply"; one whose head arrived
    // is logged as a "service reply".
    EXPECT_TRUE(lines[0].starts_with("zorbets-uploader: service call: GET /no-head: no reply: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("zorbets-uploader: service reply: GET /no-body: ")) << lines[1];
    // The line itself keeps libcurl's words.
    for (const std::string& line : lines) EXPECT_NE(line.find("timed out after"), std::string::npos) << line;
}

// The fake is destroyed at the end of the inner block, so its port has nothing listening when the
// client connects.
TEST(ApiClientTest, RefusedConnectionIsOfflineAndTheUserNeverSeesWhy) {
    int port = 0;
    {
        HttpFake gone;
        port = gone.port();
    }
    auto r = client_for("http://127.0.0.1:" + std::to_string(port))
                 ->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);
    // The error keeps libcurl's reason for logging, while user_message gives the user only the
    // fixed offline sentence.
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(user_message(r.error()), "No connection to Zorbets. Uploads continue when you're back online.");
}

// Turned-off links and offline errors map to fixed sentences, whatever their detail; an http error
// shows its own message unchanged, even when that message is empty.
TEST(ApiClientTest, UserMessages) {
    EXPECT_EQ(user_message(ApiError::link_turned_off()),
              "This event's link was turned off. Ask the host for a new link.");
    EXPECT_EQ(user_message(offline_error("Couldn't connect to server: secret detail")),
              "No connection to Zorbets. Uploads continue when you're back online.");
    // offline_error builds the same value as ApiError::offline with that text.
    EXPECT_EQ(offline_error("why"), ApiError::offline("why"));
    EXPECT_EQ(user_message(ApiError::http("Storage refused the photo.", 403)), "Storage refused the photo.");
    EXPECT_EQ(user_message(ApiError::http("", 500)), "");
}

TEST(ApiClientTest, RedirectsAreFollowedLikeABrowserUpToTen) {
    HttpFake fake;
    auto api = client_for(fake.url());
    auto to = [](const std::string& where, int status = 302) {
        FakeReply r;
        r.status = status;
        r.headers = {{"Location", where}};
        return r;
    };
    fake.on("GET", "/final", data_reply(R"("arrived")"));
    // POST /final replies with its own body as a JSON string, so the result shows whether the body
    // survived the redirect.
    fake.on("POST", "/final", [](const test::ReceivedRequest& r) { return data_reply(json(r.body).dump()); });

    fake.on("GET", "/moved", to("/final"));
    EXPECT_EQ(api->send(ApiClient::Method::Get, "/moved", "t", std::nullopt, "d"), json("arrived"));

    // 307 and 308 repeat the POST with its body; 303 (and 301, 302) turn it into a GET.
    fake.on("POST", "/temp", to("/final", 307));
    // The 307 repeats the POST with its body, so the echo is the compact text {"a":1}.
    EXPECT_EQ(api->send(ApiClient::Method::Post, "/temp", "t", json{{"a", 1}}, "d"), json(R"({"a":1})"));
    fake.on("POST", "/see-other", to("/final", 303));
    // After the 303 the request arrives at GET /final, whose fixed reply "arrived" shows the
    // method changed.
    EXPECT_EQ(api->send(ApiClient::Method::Post, "/see-other", "t", json{{"a", 1}}, "d"), json("arrived"));
    const auto got = fake.received();
    EXPECT_EQ(got.back().method, "GET");
    EXPECT_EQ(got.back().header("Authorization"), "Connector t");  // same origin keeps it

    // Ten redirects in a row are followed; the eleventh makes the call fail as offline.
    for (int i = 0; i < 11; ++i)
        fake.on("GET", "/hop" + std::to_string(i), to("/hop" + std::to_string(i + 1)));
    // Re-registering /hop10 as a data reply ends the chain there: /hop0 to /hop10 is exactly ten
    // redirects, so the reply is 10.
    fake.on("GET", "/hop11", data_reply("11"));
    fake.on("GET", "/hop10", data_reply("10"));
    EXPECT_EQ(api->send(ApiClient::Method::Get, "/hop0", "t", std::nullopt, "d"), json(10));
    // Now /hop10 redirects too, making an eleventh redirect; the call fails as Offline instead of
    // reaching /hop11's 11.
    fake.on("GET", "/hop10", to("/hop11"));
    auto r = api->send(ApiClient::Method::Get, "/hop0", "t", std::nullopt, "d");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ApiError::Kind::Offline);

    // A 300 or 304 with a Location is an answer, not a redirect.
    fake.on("GET", "/choices", to("/final", 300));
    // The 300 comes back as a refusal with the default text; its Location is not followed.
    EXPECT_EQ(api->send(ApiClient::Method::Get, "/choices", "t", std::nullopt, "d"),
              tl::unexpected(ApiError::http("d", 300)));
}

TEST(ApiClientTest, RedirectsLeaveHttpAndHttpsNeverAndDropCredentialsOnAnotherOrigin) {
    HttpFake fake;
    HttpFake other;
    other.on("GET", "/elsewhere", data_reply("1"));
    auto api = client_for(fake.url());
    // A redirect to a file, ftp or dict URL is refused as Offline rather than followed.
    for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1:1/x", "dict://127.0.0.1:1/x"}) {
        SCOPED_TRACE(target);
        FakeReply r;
        r.status = 302;
        r.headers = {{"Location", target}};
        fake.on("GET", "/bad", r);
        auto result = api->send(ApiClient::Method::Get, "/bad", "t", std::nullopt, "d");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, ApiError::Kind::Offline);
    }

    FakeReply away;
    away.status = 302;
    // The second fake listens on another port, which makes it another origin.
    away.headers = {{"Location", other.url() + "/elsewhere"}};
    fake.on("GET", "/away", away);
    EXPECT_EQ(api->send(ApiClient::Method::Get, "/away", "zu_secret", std::nullopt, "d"), json(1));
    ASSERT_EQ(other.count(), 1u);
    // The Authorization header is not carried to the other origin, so the token never leaves the
    // first one.
    EXPECT_FALSE(other.received()[0].has_header("Authorization"));
}

TEST(ApiClientTest, UpperCaseHttpProxyIsHonouredAndNoProxyStillApplies) {
    // libcurl on its own reads only the lower-case http_proxy.
    HttpFake proxy;
    proxy.on_any([](const test::ReceivedRequest&) { return data_reply(R"("via proxy")"); });
    HttpFake direct;
    direct.on("GET", "/connect", data_reply(R"("direct")"));
    // The other proxy variables are cleared, so only the upper-case HTTP_PROXY can send the call
    // anywhere.
    for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);

    // Names under .invalid never resolve, so an answer can only come by way of the proxy.
    auto api = client_for("http://photos.example.invalid");
    EXPECT_EQ(api->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d"), json("via proxy"));
    ASSERT_EQ(proxy.count(), 1u);
    // A request through the proxy carries the absolute URL as its target.
    EXPECT_EQ(proxy.received()[0].target, "http://photos.example.invalid/connect");

    ::setenv("NO_PROXY", "127.0.0.1", 1);
    EXPECT_EQ(client_for(direct.url())->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d"),
              json("direct"));
    // The proxy's count stays at one, so the direct call never passed through it.
    EXPECT_EQ(proxy.count(), 1u);
    ::unsetenv("NO_PROXY");
    ::unsetenv("HTTP_PROXY");
}

TEST(ApiClientTest, OneClientServesManyThreadsAndReusesConnections) {
    HttpFake fake;
    fake.on("GET", "/connect", data_reply("1"));
    auto api = client_for(fake.url());
    ASSERT_EQ(api->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d"), json(1));
    ASSERT_EQ(api->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d"), json(1));
    auto got = fake.received();
    // An equal client-side port means the second call reused the first call's TCP connection.
    EXPECT_EQ(got[0].remote_port, got[1].remote_port) << "the second call opened a new connection";

    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                if (api->send(ApiClient::Method::Get, "/connect", "t", std::nullopt, "d") == json(1)) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Six threads making five calls each gives 30; every call must succeed while the client is
    // shared.
    EXPECT_EQ(ok.load(), 30);
}

}  // namespace
}  // namespace zu
