// The page has room for one notice. When several concerns have something to say at once, it shows the one
// that matters most: the data folder that cannot be written (nothing else gets far while it lasts), then
// the service, then the saved links in the keyring, then the folders a scan cannot read.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "engine_fixture.h"
#include "without_permission.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceText = "No connection to Zorbets. Uploads continue when you're back online.";

class NoticeOrderTest : public EngineTest {
  protected:
    // Runs body on a thread in a mount namespace of its own, where the data folder is a tmpfs of 2 MB that
    // fill() can leave without a free page. The engine goes before the tmpfs does. Returns why it could
    // not, or nothing.
    std::optional<std::string> with_small_data_folder(const std::function<void()>& body) {
        std::optional<std::string> refused;
        std::thread inside([&] {
            if (::unshare(CLONE_NEWNS) != 0) {
                refused = std::string("no mount namespace: ") + std::strerror(errno);
                return;
            }
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                refused = std::string("mounts cannot be made private: ") + std::strerror(errno);
                return;
            }
            fs::create_directories(data_dir);
            if (::mount("tmpfs", data_dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
                refused = std::string("tmpfs refused: ") + std::strerror(errno);
                return;
            }
            body();
            engine.reset();
            ::umount2(data_dir.c_str(), MNT_DETACH);
        });
        inside.join();
        return refused;
    }

    // Takes every free page of the data folder, so the next write of the database fails.
    void fill() {
        const int fd = ::open((data_dir / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        static const std::string chunk(64 * 1024, 'x');
        for (std::size_t size : {chunk.size(), std::size_t{4096}, std::size_t{1}}) {
            while (::write(fd, chunk.data(), size) > 0) {
            }
        }
        ::close(fd);
    }
};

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
        {"service, keyring and folders", false, true, kServiceText},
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

            if (c.service) engine->set_notice(kServiceText);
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
