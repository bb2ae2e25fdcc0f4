// Saved upload links: the stored text, what loads, the size limit and failures that are ignored.
#include "lib/saved_links.h"

#include <gtest/gtest.h>

#include "lib_fixture.h"

namespace zu::test {
namespace {

TEST(SavedLinks, OnlyAnObjectOfStringsLoads) {
    struct Case {
        std::optional<std::string> stored;
        std::optional<LinkMap> loaded;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"{}", LinkMap{}},
        {R"({"E1":"zu_a","E2":"zu_b"})", LinkMap{{"E1", "zu_a"}, {"E2", "zu_b"}}},
        {R"(["E1","zu_a"])", std::nullopt},
        {R"({"E1":"zu_a","E2":5})", std::nullopt},
        {R"({"E1":null})", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<no entry>"));
        shell::MemoryCredentialStore store;
        store.set(c.stored);
        EXPECT_EQ(load_links(store), c.loaded);
    }
    shell::MemoryCredentialStore failing;
    failing.set("{}");
    failing.fail_reads(true);
    EXPECT_EQ(load_links(failing), std::nullopt);
}

TEST(SavedLinks, TextIsCompactJsonWithEscapes) {
    EXPECT_EQ(links_json({}), "{}");
    EXPECT_EQ(links_json({{"E\"1", "zu_a/b"}, {"Ä", "t\n"}}), R"({"E\"1":"zu_a/b","Ä":"t\n"})");
}

TEST_F(LibTest, SaveWritesTheWholeMapAndLoadsBack) {
    engine().set_links({{"E1", kToken}, {"E2", kToken + "x"}});
    save_links(engine(), *links_);
    EXPECT_EQ(load_links(*links_), engine().links());
    EXPECT_EQ(links_->get(), R"({"E1":")" + kToken + R"(","E2":")" + kToken + R"(x"})");
}

TEST_F(LibTest, SaveOverTheSizeLimitKeepsTheOlderText) {
    links_->set("{}");
    LinkMap links;
    // Each member is about 60 UTF-16 units; 22 of them pass 1,280.
    for (int i = 0; links_json(links).size() <= kMaxLinksUtf16Units; ++i) {
        links["EVENT" + std::to_string(i)] = kToken + std::string(30, 'a');
    }
    engine().set_links(links);
    save_links(engine(), *links_);
    EXPECT_EQ(links_->get(), "{}");

    // Just at the limit is written; non-ASCII counts in UTF-16 units, not bytes.
    std::string name(kMaxLinksUtf16Units - 7, 'e');  // {"…":""} adds 7
    engine().set_links({{name, ""}});
    save_links(engine(), *links_);
    EXPECT_EQ(links_->get(), links_json({{name, ""}}));
    std::string wide;
    for (std::size_t i = 0; i < kMaxLinksUtf16Units - 7; ++i) wide += "é";  // 2 bytes, 1 unit each
    engine().set_links({{wide, ""}});
    save_links(engine(), *links_);
    EXPECT_EQ(links_->get(), links_json({{wide, ""}}));
    engine().set_links({{wide + "😀", ""}});  // 2 more units: over
    save_links(engine(), *links_);
    EXPECT_EQ(links_->get(), links_json({{wide, ""}}));
}

TEST_F(LibTest, SaveFailureIsIgnored) {
    links_->set("{\"OLD\":\"zu_old\"}");
    links_->fail_writes(true);
    engine().set_links({{"E1", kToken}});
    save_links(engine(), *links_);
    EXPECT_EQ(links_->get(), "{\"OLD\":\"zu_old\"}");
}

}  // namespace
}  // namespace zu::test
