// The page has room for one notice. When several concerns have something to say at once, it shows the one
// that matters most: the data folder that cannot be written (nothing else gets far while it lasts), then
// the service, then the saved links in the keyring, then the folders a scan cannot read.
#include <sys/stat.h>

#include "small_data_folder.h"
#include "without_permission.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

using NoticeOrderTest = SmallDataFolderTest;

// Each row leaves the concern it expects with the next one down speaking too, so every step of the order
// is tried once: the data folder over the service, the service over the keyring, the keyring over the
// folders.
TEST_F(NoticeOrderTest, TheMostImportantConcernThatSpeaksIsShown) {
    struct Case {
        const char* name;
        bool data_folder;      // the database can no longer be written
        bool service;          // the service's last call had trouble to tell
        std::string expected;  // how the notice shown begins
    };
    const Case cases[] = {
        {"all four", true, true, "Can't save to the data folder "},
        {"service, keyring and folders", false, true, kOfflineText},
        {"keyring and folders", false, false,
         "Photos for Event EV are waiting: the saved upload links can't"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(round++);
        data_dir = tmp / ("data" + n);
        const fs::path source = tmp / ("in" + n);
        const auto refused = with_small_data_folder([&] {
            open();
            // The event's token is not in memory and the keyring cannot be read: the keyring speaks.
            connect("EV");
            engine->set_links({});
            engine->links_unread(Engine::LinksState::Reading);
            engine->links_unread(Engine::LinksState::Unreadable);
            // A folder of the source the scan cannot read: the folders speak. The photo beside it waits,
            // so the service's notice is told.
            photo(source / "a.jpg", "a");
            photo(source / "closed" / "b.jpg", "b");
            ASSERT_EQ(::chmod((source / "closed").c_str(), 0), 0);
            add_source(source, "EV");
            run_without_dac_override([&] { engine->scan(); });
            ASSERT_EQ(::chmod((source / "closed").c_str(), 0755), 0);
            EXPECT_EQ(engine->upload_batch(), 0u);  // brings the keyring's notice up to date
            ASSERT_EQ(engine->status().counts.queued, 1);

            if (c.service) engine->set_notice(kOfflineText);
            if (c.data_folder) {
                fill();
                engine->set_paused(false);  // a write that now fails for the folder's sake
            }
            const std::string notice = engine->status().notice;
            EXPECT_TRUE(notice.starts_with(c.expected)) << notice;
        });
        if (refused) GTEST_SKIP() << "a small data folder needs a private mount: " << *refused;
    }
}

}  // namespace
}  // namespace zu::test
