// "connect": answered later from its task, against a fake of the service.
#include <gtest/gtest.h>

#include "lib/commands.h"
#include "lib/saved_links.h"
#include "lib_fixture.h"

namespace zu::test {
namespace {

// A reply with the given status and its body sent as is; below, a 403 carries the service's
// message this way.
FakeReply error_reply(int status, std::string body) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// The event name holds escaped quotes, so the test checks that they survive into the answer and
// into the store.
const std::string kEvent =
    R"({"event":{"code":"E1","name":"Wedding \"A\""},"studio":"Studio","name":"Main link"})";

class ConnectTest : public AppTest {
  protected:
    // The answer must not be ready when invoke returns; exactly one spawned task has to run before
    // it is.
    shell::Answer connect_call(const std::string& link) {
        auto answer = app_->invoke("connect", nlohmann::json{{"link", link}}.dump());
        // The call stays open until its task has run.
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        EXPECT_EQ(app_->run_spawned(), 1);
        return answer.get();
    }
    // A rejection's answer is a JSON string holding the text.
    std::string rejection(const std::string& link) {
        const auto a = connect_call(link);
        EXPECT_FALSE(a.ok) << a.json;
        return nlohmann::json::parse(a.json).get<std::string>();
    }
};

// A queued file of another event is put into back-off and a notice is set, so the test can show
// that connecting clears the notice and makes that file due.
TEST_F(ConnectTest, ConnectsRecordsKeepsTheTokenAndMakesTheQueueDue) {
    service_resolves(kEvent);
    ASSERT_TRUE(store_of(engine())->insert_file("/p/a.jpg", 1, 1, "f", "OTHER", FileStatus::Queued, ""));
    ASSERT_TRUE(store_of(engine())->requeue_with_backoff(1, "No connection"));
    engine().set_notice("No connection to Zorbets. Uploads continue when you're back online.");

    // Surrounding blanks, a newline and the full link URL are all accepted; only the token is
    // kept.
    const auto a = connect_call("  https://app.zorbets.com/#/connect/" + kToken + " \n");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(
        a.json,
        R"({"event_code":"E1","event_name":"Wedding \"A\"","studio":"Studio","link_name":"Main link"})");

    const auto received = service_.received();
    ASSERT_EQ(received.size(), 1u);
    // The token reaches the service as a "Connector" credential.
    EXPECT_EQ(received[0].header("Authorization"), "Connector " + kToken);
    EXPECT_EQ(*store_of(engine())->list_connections(),
              (std::vector<EventConnection>{{"E1", "Wedding \"A\"", "Studio", "Main link", true}}));
    EXPECT_EQ(engine().links(), (LinkMap{{"E1", kToken}}));
    // The saved links are written in the background, so the test polls until they appear.
    EXPECT_TRUE(eventually([&] {
        return links_->get() == links_json({{"E1", kToken}});
    })) << links_->get().value_or("<none>");
    EXPECT_EQ(engine().status().notice, "");
    // The queued file of another event, waiting out its back-off, is due at once.
    ASSERT_TRUE(store_of(engine())->save_connection(LinkInfo{"OTHER", "", "", ""}));
    // The file is claimed although its back-off has not run out.
    EXPECT_EQ(store_of(engine())->claim_batch(12)->size(), 1u);
}

// Resolving the same event code again reactivates the connection, takes the new name and link name
// (a missing studio becomes ""), replaces the token and clears the notice.
TEST_F(ConnectTest, ReconnectAfterATurnedOffLinkReactivatesAndReplacesTheToken) {
    service_resolves(kEvent);
    ASSERT_TRUE(connect_call(kToken).ok);
    ASSERT_TRUE(store_of(engine())->deactivate_connection("E1"));
    engine().set_notice("This event's link was turned off. Ask the host for a new link.");
    const std::string new_token = kToken + "_new";
    service_resolves(R"({"event":{"code":"E1","name":"Renamed"},"name":"Second"})");
    const auto a = connect_call(new_token);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, R"({"event_code":"E1","event_name":"Renamed","studio":"","link_name":"Second"})");
    EXPECT_EQ(*store_of(engine())->list_connections(),
              (std::vector<EventConnection>{{"E1", "Renamed", "", "Second", true}}));
    EXPECT_EQ(engine().links(), (LinkMap{{"E1", new_token}}));
    EXPECT_EQ(engine().status().notice, "");
}

// Texts that are not links are refused without a request; the others make one request each. In
// every case nothing is stored or saved and the notice stays as it was.
TEST_F(ConnectTest, FailuresChangeNothing) {
    const std::string before = "an earlier notice";
    struct Case {
        const char* name;
        std::string link;
        std::optional<test::FakeReply> reply;
        std::string text;
    };
    const Case cases[] = {
        {"not a link", "https://example.com/", std::nullopt, kInvalidLink},
        {"short token", "zu_short", std::nullopt, kInvalidLink},
        {"turned off", kToken, data_reply("null", 401),
         "This event's link was turned off. Ask the host for a new link."},
        {"service message", kToken, error_reply(403, R"({"message":"Event closed."})"), "Event closed."},
        {"no event code", kToken, data_reply(R"({"event":{"name":"x"}})"), "Could not connect."},
        {"empty event code", kToken, data_reply(R"({"event":{"code":""}})"), "Could not connect."},
    };
    keep_a_photo_pending();  // a failed connect leaves the notice as it was: seen while a photo waits
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine().set_notice(before);
        const auto requests = service_.count();
        if (c.reply) service_.on("GET", "/connect", *c.reply);
        EXPECT_EQ(rejection(c.link), c.text);
        // A request is counted only for the cases that have a reply.
        EXPECT_EQ(service_.count(), requests + (c.reply ? 1 : 0));
        EXPECT_TRUE(store_of(engine())->list_connections()->empty());
        EXPECT_TRUE(engine().links().empty());
        EXPECT_EQ(links_->get(), std::nullopt);
        EXPECT_EQ(engine().status().notice, before);
    }
}

// Calls connect directly on an engine whose service cannot be reached; the answer is the offline
// text and no connection is stored.
TEST(ConnectOffline, NoServiceAnswersWithTheOfflineText) {
    TempDir dir;
    EngineOptions options;
    options.data_dir = dir / "data";
    options.api_base_url = "http://127.0.0.1:1";  // nothing listens there
    auto engine = Engine::create(std::move(options));
    ASSERT_TRUE(engine);
    SavedLinks links(*engine, std::make_shared<shell::MemoryCredentialStore>());
    auto result = connect(**engine, links, kToken);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No connection to Zorbets. Uploads continue when you're back online.");
    EXPECT_TRUE(store_of(**engine)->list_connections()->empty());
}

}  // namespace
}  // namespace zu::test
