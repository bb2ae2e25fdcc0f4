// Saved upload links: the stored text, what loads, the size limit, and the keeper that reads and writes
// them: a keyring that is locked, missing or slow loses no link and turns no event off.
#include "lib/saved_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "common/failure_log.h"
#include "gated_store.h"
#include "lib_fixture.h"

namespace zu::test {
namespace {

using Kind = shell::CredentialError::Kind;
using namespace std::chrono_literals;

TEST(SavedLinks, OnlyAnObjectOfStringsWithinTheLimitLoads) {
    // {"e…e":""} takes exactly the limit in bytes; one more byte is refused unparsed.
    const std::string at_limit = R"({")" + std::string(shell::kMaxCredentialBytes - 7, 'e') + R"(":""})";
    const std::string over_limit = R"({")" + std::string(shell::kMaxCredentialBytes - 6, 'e') + R"(":""})";
    struct Case {
        std::string stored;
        std::optional<LinkMap> loaded;
    };
    const Case cases[] = {
        {"{}", LinkMap{}},
        {R"({"E1":"zu_a","E2":"zu_b"})", LinkMap{{"E1", "zu_a"}, {"E2", "zu_b"}}},
        {R"(["E1","zu_a"])", std::nullopt},
        {R"({"E1":"zu_a","E2":5})", std::nullopt},
        {R"({"E1":null})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {at_limit, LinkMap{{std::string(shell::kMaxCredentialBytes - 7, 'e'), ""}}},
        {over_limit, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.substr(0, 40));
        EXPECT_EQ(parse_links(c.stored), c.loaded);
    }
}

TEST(SavedLinks, TextIsCompactJsonWithEscapes) {
    EXPECT_EQ(links_json({}), "{}");
    EXPECT_EQ(links_json({{"E\"1", "zu_a/b"}, {"Ä", "t\n"}}), R"({"E\"1":"zu_a/b","Ä":"t\n"})");
}

// The failure log of a test: every line the program would have written to standard error, on a clock
// the test moves past the log's quiet minute.
class Lines {
  public:
    Lines()
        : log_([this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(later_.load())); },
               [this](const std::string& line) { add(line); }),
          scoped_(log_) {}
    void a_minute_later() { later_ += FailureLog::kQuietPeriod.count() + 1; }
    std::vector<std::string> get() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& part) const {
        for (const auto& line : get()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

  private:
    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    std::atomic<std::int64_t> later_{0};  // seconds
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    FailureLog log_;
    ScopedFailureLog scoped_;
};

TEST_F(LibTest, SaveWritesTheWholeMap) {
    ASSERT_TRUE(eventually([&] { return links_->reads() == 1; }));
    EXPECT_EQ(links_->writes(), 0) << "nothing is written at start";
    engine().set_links({{"E1", kToken}, {"E2", kToken + "x"}});
    saved_->save_links();
    EXPECT_TRUE(eventually(
        [&] { return links_->get() == R"({"E1":")" + kToken + R"(","E2":")" + kToken + R"(x"})"; }));
}

TEST_F(LibTest, SaveOverTheSizeLimitKeepsTheOlderText) {
    Lines lines;
    links_->set("{}");
    LinkMap links;
    // Each member is about 60 UTF-16 units; 22 of them pass 1,280.
    for (int i = 0; links_json(links).size() <= kMaxLinksUtf16Units; ++i) {
        links["EVENT" + std::to_string(i)] = kToken + std::string(30, 'a');
    }
    engine().set_links(links);
    saved_->save_links();
    ASSERT_TRUE(eventually([&] { return lines.has("keyring write: the links take"); }));
    EXPECT_EQ(links_->get(), "{}");

    // Just at the limit is written; non-ASCII counts in UTF-16 units, not bytes.
    std::string name(kMaxLinksUtf16Units - 7, 'e');  // {"…":""} adds 7
    std::string wide, wider;
    for (std::size_t i = 0; i < kMaxLinksUtf16Units - 7; ++i) wide += "é";   // 2 bytes, 1 unit each
    for (std::size_t i = 0; i < kMaxLinksUtf16Units - 7; ++i) wider += "€";  // 3 bytes, 1 unit each
    for (const std::string& key : {name, wider, wide}) {
        engine().set_links({{key, ""}});
        saved_->save_links();
        EXPECT_TRUE(eventually([&] { return links_->get() == links_json({{key, ""}}); }));
    }
    const int written = links_->writes();
    lines.a_minute_later();
    engine().set_links({{wide.substr(2) + "😀", ""}});  // one unit fewer and 2 more (4 bytes): over
    saved_->save_links();
    ASSERT_TRUE(eventually([&] { return lines.get().size() == 2; }));
    EXPECT_EQ(links_->writes(), written);
    EXPECT_EQ(links_->get(), links_json({{wide, ""}}));
}

TEST_F(LibTest, AFailedWriteKeepsTheOlderTextAndLeavesOneLine) {
    Lines lines;
    links_->set(R"({"OLD":"zu_old"})");
    links_->fail_writes(Kind::Locked);
    engine().set_links({{"E1", kToken}});
    saved_->save_links();
    ASSERT_TRUE(eventually([&] { return lines.has("keyring write: writing the credential failed"); }));
    EXPECT_EQ(links_->get(), R"({"OLD":"zu_old"})");
    for (const auto& line : lines.get()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

class KeeperTest : public LibTest {
  protected:
    KeeperTest() { start_keeper_ = false; }

    void start_keeper(std::shared_ptr<shell::CredentialStore> store) {
        saved_ = std::make_shared<SavedLinks>(engine_, std::move(store), 20ms);
        saved_->load_links();
    }
    void add_connection(const std::string& event_code) {
        ASSERT_TRUE(store_of(engine())->save_connection(LinkInfo{event_code, "Event " + event_code, "", ""}));
    }
};

TEST_F(KeeperTest, ALockedKeyringLetsEventsWaitAndLosesNoLink) {
    Lines lines;
    links_->set(links_json({{"E1", "zu_saved_one"}, {"E2", "zu_saved_two"}}));
    links_->fail_reads(Kind::Locked);
    for (const char* event : {"E1", "E2", "E3"}) add_connection(event);
    ASSERT_TRUE(store_of(engine())->insert_file("/p/a.jpg", 10, 1, "fa", "E1", FileStatus::Queued, ""));
    start_keeper(links_);

    // The photos wait, no connection is turned off, and the notice names the keyring.
    ASSERT_TRUE(
        eventually([&] { return engine().upload_batch() == 0 && !engine().status().notice.empty(); }));
    const auto status = engine().status();
    EXPECT_EQ(status.counts.queued, 1);
    for (const auto& c : status.connections) EXPECT_TRUE(c.active) << c.event_code;
    EXPECT_NE(status.notice.find("keyring"), std::string::npos) << status.notice;
    EXPECT_TRUE(service_.received().empty());

    // A link pasted and an event disconnected meanwhile: held in memory, written over nothing unread.
    const int prompting = links_->prompting_reads();
    ASSERT_TRUE(engine().connect(LinkInfo{"E3", "E3", "Studio", "Link"}, "zu_pasted_three"));
    saved_->save_links();
    engine().disconnect("E2");
    saved_->save_links();
    ASSERT_TRUE(eventually([&] { return links_->prompting_reads() > prompting; })) << "the save asks again";
    EXPECT_EQ(links_->writes(), 0);

    // Unlocked: the saved links join, the merged map is written, the notice goes, uploads start.
    links_->fail_reads(std::nullopt);
    const LinkMap merged{{"E1", "zu_saved_one"}, {"E3", "zu_pasted_three"}};
    ASSERT_TRUE(eventually([&] { return links_->get() == links_json(merged); }))
        << links_->get().value_or("<none>");
    EXPECT_EQ(links_->writes(), 1);
    EXPECT_EQ(engine().links(), merged);
    EXPECT_EQ(engine().status().notice, "");
    engine().upload_batch();
    ASSERT_FALSE(service_.received().empty());
    EXPECT_EQ(service_.received()[0].header("Authorization"), "Connector zu_saved_one");

    // One line for the failed reads, without a token.
    EXPECT_TRUE(lines.has("keyring read: reading the credential failed"));
    for (const auto& line : lines.get()) EXPECT_EQ(line.find("zu_saved"), std::string::npos) << line;
}

TEST_F(KeeperTest, EachKindOfFailedReadHasItsNotice) {
    links_->set(links_json({{"E1", "zu_saved_one"}}));
    add_connection("E1");
    ASSERT_TRUE(store_of(engine())->insert_file("/p/a.jpg", 10, 1, "fa", "E1", FileStatus::Queued, ""));
    links_->fail_reads(Kind::Unavailable);
    start_keeper(links_);
    struct Case {
        Kind kind;
        std::string notice;  // a part of it
    };
    // An entry that is not usable text reads the same next time: it counts as no links (the next save
    // replaces it), so the event's link is gone. The others are tried again. Each row's notice differs
    // from the row's before, so that each is seen to come.
    const Case cases[] = {{Kind::Locked, "can't be read from the keyring"},
                          {Kind::Unavailable, "no keyring is available"},
                          {Kind::Failed, "can't be read from the keyring"},
                          {Kind::Unavailable, "no keyring is available"},
                          {Kind::Gone, "can't be read from the keyring"},
                          {Kind::Unusable, "This event's link was turned off."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        links_->fail_reads(c.kind);
        EXPECT_TRUE(eventually([&] {
            engine().upload_batch();
            return engine().status().notice.find(c.notice) != std::string::npos;
        })) << engine().status().notice;
    }
    EXPECT_TRUE(engine().links().empty());
    EXPECT_EQ(links_->writes(), 0);
}

TEST_F(KeeperTest, ADismissedPromptIsNotShownAgainUntilTheUserSavesALink) {
    links_->fail_reads(Kind::Locked);
    start_keeper(links_);
    ASSERT_TRUE(eventually([&] { return links_->reads() >= 4; }));
    EXPECT_EQ(links_->prompting_reads(), 1) << "the first read may prompt, the retries may not";
    saved_->save_links();
    EXPECT_TRUE(eventually([&] { return links_->prompting_reads() == 2; }));
}

// The keyring's daemon goes away while the read waits on its unlock prompt (a restart, a crash), and a
// link is pasted meanwhile: the read ends, is made again, and nothing is lost.
TEST_F(KeeperTest, AReadCutOffByTheKeyringLeavingIsMadeAgainAndLosesNoLink) {
    Lines lines;
    auto store = std::make_shared<GatedStore>();
    store->set_text(links_json({{"E1", "zu_saved_one"}}));
    store->hold_reads(true);
    for (const char* event : {"E1", "E3"}) add_connection(event);
    ASSERT_TRUE(store_of(engine())->insert_file("/p/a.jpg", 10, 1, "fa", "E1", FileStatus::Queued, ""));
    start_keeper(store);
    ASSERT_TRUE(eventually([&] { return store->held() == 1; }));

    ASSERT_TRUE(engine().connect(LinkInfo{"E3", "E3", "Studio", "Link"}, "zu_pasted_three"));
    saved_->save_links();
    store->fail_held_reads(Kind::Gone);

    const LinkMap merged{{"E1", "zu_saved_one"}, {"E3", "zu_pasted_three"}};
    ASSERT_TRUE(eventually([&] { return store->text() == links_json(merged); }))
        << store->text().value_or("<none>");
    EXPECT_EQ(engine().links(), merged);
    EXPECT_EQ(engine().status().notice, "");
    engine().upload_batch();
    ASSERT_FALSE(service_.received().empty());
    EXPECT_EQ(service_.received()[0].header("Authorization"), "Connector zu_saved_one");
    EXPECT_TRUE(lines.has("keyring read: the held read ended"));
}

// A call whose keyring left is not one the person refused: a read that could prompt may prompt again,
// and a write is made again with the newest map instead of being dropped like a refused one.
TEST_F(KeeperTest, ACallCutOffByTheKeyringLeavingIsMadeAgain) {
    Lines lines;
    links_->set(links_json({{"E0", "zu_zero"}}));
    links_->fail_reads(Kind::Gone);
    start_keeper(links_);
    EXPECT_TRUE(eventually([&] { return links_->prompting_reads() >= 3; }))
        << "the prompt went with its keyring";

    links_->fail_reads(std::nullopt);
    ASSERT_TRUE(eventually([&] { return engine().links() == LinkMap{{"E0", "zu_zero"}}; }));
    links_->fail_writes(Kind::Gone);
    ASSERT_TRUE(engine().connect(LinkInfo{"E1", "E1", "Studio", "Link"}, "zu_one"));
    saved_->save_links();
    ASSERT_TRUE(eventually([&] { return lines.has("keyring write: writing the credential failed"); }));
    links_->fail_writes(std::nullopt);
    EXPECT_TRUE(eventually([&] {
        return links_->get() == links_json({{"E0", "zu_zero"}, {"E1", "zu_one"}});
    })) << links_->get().value_or("<none>");
}

// Saves land in the order they were made, one at a time: a slow write is never overtaken, and the last
// write carries the newest map.
TEST_F(KeeperTest, WritesLandInOrderOneAtATime) {
    auto store = std::make_shared<GatedStore>();
    start_keeper(store);

    store->delay_next_write(500ms);
    ASSERT_TRUE(engine().connect(LinkInfo{"E1", "E1", "Studio", "Link"}, "zu_one"));
    saved_->save_links();
    ASSERT_TRUE(eventually([&] { return store->held() == 1; }));  // the first write waits at the keyring
    ASSERT_TRUE(engine().connect(LinkInfo{"E2", "E2", "Studio", "Link"}, "zu_two"));
    saved_->save_links();
    engine().disconnect("E1");
    saved_->save_links();

    ASSERT_TRUE(eventually([&] { return store->writes() >= 2 && store->in_flight() == 0; }));
    EXPECT_EQ(store->text(), links_json({{"E2", "zu_two"}}));
    EXPECT_EQ(store->max_in_flight(), 1);
}

}  // namespace
}  // namespace zu::test
