// The connector calls and the upload-link token rule: what goes on the wire and how each reply is read.
#include <gtest/gtest.h>

#include "api_test_util.h"

namespace zu {
namespace {

using nlohmann::json;
using test::client_for;
using test::data_reply;
using test::HttpFake;

// Exactly the shortest token that is accepted: the cases below refuse "zu_" plus 17 characters (20
// in all) and accept "zu_" plus 18. Every test sends it as the link token.
const std::string kToken = "zu_AbCdEfGhIjKlMnOpQr";  // 21 characters

// Per these cases, the token is the last piece after a '/', '?', '=' or '#' once white space is
// trimmed. A trailing slash or query leaves a last piece that is no token, and no earlier piece is
// tried. The prefix must be lowercase "zu_", and '.', '+', a space or 'é' inside refuses it, while
// '-' and '_' pass.
TEST(ParseLinkTokenTest, FindsTheTokenAfterTheLastSeparator) {
    struct Case {
        std::string pasted;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"https://zorbets.example/connect/" + kToken, kToken},
        {"https://zorbets.example/connect?link=" + kToken, kToken},
        {"https://zorbets.example/connect#" + kToken, kToken},
        {"  " + kToken + "\n", kToken},
        {"\u3000\t" + kToken + "\u00a0\r\n", kToken},  // Unicode spaces count as white space
        {"https://x/ " + kToken + " ", kToken},        // white space around the piece too
        {"zu_" + std::string(17, 'a'), std::nullopt},  // 20 characters
        {"zu_" + std::string(18, 'a'), "zu_" + std::string(18, 'a')},
        {"zu_-_" + std::string(16, 'Z'), "zu_-_" + std::string(16, 'Z')},
        {"https://x/connect/" + kToken + "/", std::nullopt},
        {"https://x/connect/" + kToken + "?ref=mail", std::nullopt},
        {"https://x/connect/" + kToken + "?a=b", std::nullopt},
        {"ZU_AbCdEfGhIjKlMnOpQr", std::nullopt},
        {"Zu_AbCdEfGhIjKlMnOpQr", std::nullopt},
        {"xy_AbCdEfGhIjKlMnOpQr", std::nullopt},
        {"zu_AbCdEfGhIj.lMnOpQr", std::nullopt},
        {"zu_AbCdEfGhIj+lMnOpQr", std::nullopt},
        {"zu_AbCdEfGhIj lMnOpQr", std::nullopt},
        {"zu_AbCdEfGhIjélMnOpQr", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the pasted text in any failure, since one test runs every case.
        SCOPED_TRACE(c.pasted);
        EXPECT_EQ(parse_link_token(c.pasted), c.token);
    }
}

// resolve_link needs "event" to be an object whose "code" is a non-empty string. The event name,
// studio and link name fall back to empty when they are not strings, and extra members are
// ignored.
TEST(ResolveLinkTest, ReadsTheLinkAndNeedsAnEventCode) {
    struct Case {
        std::string data;
        ApiResult<LinkInfo> expected;
    };
    // A malformed success reply is reported as a server error: status 500 with the call's default
    // text, not the 200 the fake sent.
    const auto failed = tl::unexpected(ApiError::http("Could not connect.", 500));
    const std::vector<Case> cases = {
        {R"({"event":{"code":"EV1","name":"Wedding","x":1},"studio":"Studio A","name":"Door link","y":2})",
         LinkInfo{"EV1", "Wedding", "Studio A", "Door link"}},
        {R"({"event":{"code":"EV1"}})", LinkInfo{"EV1", "", "", ""}},
        {R"({"event":{"code":"EV1","name":5},"studio":null,"name":["x"]})", LinkInfo{"EV1", "", "", ""}},
        {R"({"event":{"code":12,"name":"Wedding"},"studio":"S","name":"N"})", failed},
        {R"({"event":{"code":""}})", failed},
        {R"({"event":"EV1","studio":"S"})", failed},
        {R"({"studio":"S","name":"N"})", failed},
        {"null", failed},
        {R"(["EV1"])", failed},
    };
    HttpFake fake;
    auto api = client_for(fake.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        // The route is set again for each case, so each call reads that case's data.
        fake.on("GET", "/connect", data_reply(c.data));
        EXPECT_EQ(resolve_link(*api, kToken), c.expected);
    }
    // Only the first request is checked for method and header.
    const auto got = fake.received();
    EXPECT_EQ(got.at(0).method, "GET");
    EXPECT_EQ(got.at(0).header("Authorization"), "Connector " + kToken);

    // A 401 turns the link off whatever its body says. The 502 below keeps its real status, and
    // its body "{}" has no message, so the default text is used.
    fake.on("GET", "/connect", data_reply(R"({"message":"gone"})", 401));
    EXPECT_EQ(resolve_link(*api, kToken), tl::unexpected(ApiError::link_turned_off()));
    fake.on("GET", "/connect", data_reply("{}", 502));
    EXPECT_EQ(resolve_link(*api, kToken), tl::unexpected(ApiError::http("Could not connect.", 502)));
}

TEST(UploadUrlsTest, AsksForOneTargetPerPhotoInBatchOrder) {
    // photo_entries takes the path, size and name, and keeps the name as given, quotes included.
    // The content type comes from the extension: .JPG and .jpeg give image/jpeg and .png gives
    // image/png.
    const auto entries = photo_entries({{"/cards/EOS/DCIM/100/IMG_1.JPG", 3'000'000, "IMG_1.JPG"},
                                        {"/shoot/b.png", 12, "b.png"},
                                        {"/shoot/c.jpeg", 26'214'400, "c \"q\".jpeg"}});
    EXPECT_EQ(entries, (std::vector<PhotoEntry>{{"IMG_1.JPG", "image/jpeg", 3'000'000},
                                                {"b.png", "image/png", 12},
                                                {"c \"q\".jpeg", "image/jpeg", 26'214'400}}));
    // A name without an extension falls back to image/jpeg.
    EXPECT_EQ(photo_entries({{"/x/noext", 1, "noext"}}).at(0).content_type, "image/jpeg");

    HttpFake fake;
    // The empty id and url are accepted here because they occur once. The "extra" member is
    // ignored.
    const json targets = json::array({
        {{"zorbet_uuid", "u1"}, {"url", "https://s/1"}, {"fields", {{"key", "a"}}}, {"extra", true}},
        {{"zorbet_uuid", ""}, {"url", ""}, {"fields", json::object()}},
        {{"zorbet_uuid", "u3"}, {"url", "https://s/3"}, {"fields", {{"n", 5}}}},
    });
    fake.on("POST", "/connect/upload-urls", data_reply(json{{"uploads", targets}}.dump()));
    auto api = client_for(fake.url());
    auto got = upload_urls(*api, kToken, entries);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, (std::vector<UploadTarget>{{"u1", "https://s/1", {{"key", "a"}}},
                                               {"", "", json::object()},
                                               {"u3", "https://s/3", {{"n", 5}}}}));
    const auto sent = fake.received().at(0);
    // The keys come out in sorted order, as nlohmann::json's default object keeps them. The quotes
    // in the third name are escaped, and sizes go as plain integers.
    EXPECT_EQ(sent.body, R"({"files":[{"content_type":"image/jpeg","filename":"IMG_1.JPG","size":3000000},)"
                         R"({"content_type":"image/png","filename":"b.png","size":12},)"
                         R"({"content_type":"image/jpeg","filename":"c \"q\".jpeg","size":26214400}]})");
    EXPECT_EQ(sent.header("Authorization"), "Connector " + kToken);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

// Each case has one fault: a count other than the three photos, a missing or mistyped member, or a
// repeated id. Each must end as status 500 with the call's default text, never as a partial list
// of targets.
TEST(UploadUrlsTest, AMalformedOrMiscountedReplyIsAServerError) {
    const std::vector<PhotoEntry> entries = {
        {"a.jpg", "image/jpeg", 1}, {"b.jpg", "image/jpeg", 2}, {"c.jpg", "image/jpeg", 3}};
    const auto good = [](const std::string& id) {
        return json{{"zorbet_uuid", id}, {"url", "https://s/" + id}, {"fields", json::object()}};
    };
    auto with = [&](json bad) {
        return json{{"uploads", json::array({good("u1"), good("u2"), std::move(bad)})}};
    };
    const std::vector<std::pair<std::string, json>> cases = {
        {"two targets", json{{"uploads", json::array({good("u1"), good("u2")})}}},
        {"four targets", json{{"uploads", json::array({good("u1"), good("u2"), good("u3"), good("u4")})}}},
        {"no uploads", json{{"targets", json::array({good("u1"), good("u2"), good("u3")})}}},
        {"uploads not an array", json{{"uploads", good("u1")}}},
        {"payload null", nullptr},
        {"target without fields", with({{"zorbet_uuid", "u"}, {"url", "https://s/u"}})},
        {"fields an array", with({{"zorbet_uuid", "u"}, {"url", "https://s/u"}, {"fields", json::array()}})},
        {"url a number", with({{"zorbet_uuid", "u"}, {"url", 5}, {"fields", json::object()}})},
        {"uuid null", with({{"zorbet_uuid", nullptr}, {"url", "https://s/u"}, {"fields", json::object()}})},
        {"target a string", with("https://s/u")},
        // One storage key for two photos: the later would replace the earlier and both be booked.
        {"an id repeated", with(good("u1"))},
        {"an id repeated with another url",
         with({{"zorbet_uuid", "u2"}, {"url", "https://s/x"}, {"fields", json::object()}})},
        {"the empty id twice", json{{"uploads", json::array({good(""), good("u2"), good("")})}}},
    };
    HttpFake fake;
    auto api = client_for(fake.url());
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        fake.on("POST", "/connect/upload-urls", data_reply(data.dump()));
        EXPECT_EQ(upload_urls(*api, kToken, entries),
                  tl::unexpected(ApiError::http("Could not start the upload.", 500)));
    }
    // A refusal that carries a message passes both its text and its status 409 through.
    test::FakeReply full;
    full.status = 409;
    full.body = R"({"message":"Event is full"})";
    fake.on("POST", "/connect/upload-urls", full);
    EXPECT_EQ(upload_urls(*api, kToken, entries), tl::unexpected(ApiError::http("Event is full", 409)));
}

// upload_complete reads "missing" only when it is an array made wholly of strings. Any other
// shape, a null payload included, reads as nothing missing rather than as an error.
TEST(UploadCompleteTest, ConfirmsInOrderAndReadsMissingLeniently) {
    struct Case {
        std::string data;
        std::vector<std::string> missing;
    };
    const std::vector<Case> cases = {
        {R"({"missing":[]})", {}},
        {R"({"missing":["u2","not-sent"]})", {"u2", "not-sent"}},
        {R"({})", {}},
        {R"({"missing":null})", {}},
        {R"({"missing":"u2"})", {}},
        {R"({"missing":["u2",3]})", {}},
        {"null", {}},
    };
    HttpFake fake;
    auto api = client_for(fake.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        fake.on("POST", "/connect/upload-complete", data_reply(c.data));
        // The ids are sent in the order given, u2 before u1, not sorted. The body check below
        // shows this.
        EXPECT_EQ(upload_complete(*api, kToken, {"u2", "u1", "u3"}), c.missing);
    }
    EXPECT_EQ(fake.received().at(0).body, R"({"zorbet_uuids":["u2","u1","u3"]})");

    // A server error on confirmation keeps its status with the default text, while a 401 turns the
    // link off as in resolve_link.
    fake.on("POST", "/connect/upload-complete", data_reply("{}", 500));
    EXPECT_EQ(upload_complete(*api, kToken, {"u1"}),
              tl::unexpected(ApiError::http("Could not finish the upload.", 500)));
    fake.on("POST", "/connect/upload-complete", data_reply("{}", 401));
    EXPECT_EQ(upload_complete(*api, kToken, {"u1"}), tl::unexpected(ApiError::link_turned_off()));
}

}  // namespace
}  // namespace zu
