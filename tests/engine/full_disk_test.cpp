// A data folder that runs full while the program works: a small tmpfs mounted over it in a mount
// namespace of the test's own (the tests run as root), filled through a descriptor while a scan or an
// upload is under way, and emptied again.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "engine_fixture.h"
#include "fake_service.h"
#include "log_lines.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;


// Writes to fd until the file system has no page left.
void fill(int fd) {
    static const std::string chunk(64 * 1024, 'x');
    for (std::size_t size : {chunk.size(), std::size_t{4096}, std::size_t{1}}) {
        while (::write(fd, chunk.data(), size) > 0) {
        }
    }
}

class FullDiskTest : public EngineTest {
  protected:
    // Runs body on a thread in a mount namespace of its own, where the data folder is a tmpfs of a few
    // MB; what the thread starts shares it. The engine goes before the tmpfs does. Returns why it could
    // not, or nothing.
    std::optional<std::string> with_small_data_folder(const std::function<void()>& body) {
        std::optional<std::string> refused;
        std::thread inside([&] {
            if (::unshare(CLONE_NEWNS) != 0) {
                refused = std::string("no mount namespace: ") + std::strerror(errno);
                return;
            }
            // Nothing mounted here may reach the namespace the rest of the machine sees.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                refused = std::string("mounts cannot be made private: ") + std::strerror(errno);
                return;
            }
            fs::create_directories(data_dir);
            if (::mount("tmpfs", data_dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
                refused = std::string("tmpfs refused: ") + std::strerror(errno);
                return;
            }
            filler = ::open((data_dir / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            EXPECT_GE(filler, 0) << std::strerror(errno);
            body();
            engine.reset();
            ::close(filler);
            ::umount2(data_dir.c_str(), MNT_DETACH);
        });
        inside.join();
        return refused;
    }

    void start() {
        open(service.base_url());
        connect("EV", kToken);
        add_source(source, "EV");
    }
    void make_room() { ASSERT_EQ(::ftruncate(filler, 0), 0); }

    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const DbRow& r : rows()) out.push_back(r.status);
        return out;
    }
    bool notice_names_the_data_folder() {
        const std::string notice = engine->status().notice;
        return notice.find("data folder " + data_dir.string()) != std::string::npos &&
               notice.find("full") != std::string::npos;
    }

    FakeService service;  // declared first: it outlives the engine and its connections
    fs::path source = tmp / "in";
    int filler = -1;
};

TEST_F(FullDiskTest, AScanThatCannotWriteLosesNothingAndSaysWhy) {
    LogLines log;
    const auto refused = with_small_data_folder([&] {
        start();
        for (int i = 0; i < 4; ++i)
            photo(source / ("p" + std::to_string(i) + ".jpg"), "bytes " + std::to_string(i));
        fill(filler);
        engine->scan();
        EXPECT_TRUE(rows().empty());
        EXPECT_TRUE(notice_names_the_data_folder()) << engine->status().notice;
        // The service's concerns wait behind it.
        engine->set_notice("No connection to Zorbets.");
        EXPECT_TRUE(notice_names_the_data_folder()) << engine->status().notice;

        make_room();
        engine->scan();
        EXPECT_EQ(statuses(), (std::vector<std::string>(4, "queued")));
        EXPECT_EQ(engine->status().notice, "No connection to Zorbets.");
    });
    if (refused) GTEST_SKIP() << "a small data folder needs a private mount: " << *refused;
    EXPECT_TRUE(log.any({"database write, insert_file", "full"}));
}

TEST_F(FullDiskTest, ConfirmedPhotosAreBookedOnceTheFolderTakesWritesAgainAndNeverSentTwice) {
    LogLines log;
    const auto refused = with_small_data_folder([&] {
        start();
        for (int i = 0; i < 3; ++i)
            photo(source / ("p" + std::to_string(i) + ".jpg"), "bytes " + std::to_string(i));
        engine->scan();
        ASSERT_EQ(statuses(), (std::vector<std::string>(3, "queued")));

        // Full before the claim: nothing goes out, nothing is left "uploading".
        fill(filler);
        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_EQ(service.target_requests(), 0);
        EXPECT_TRUE(notice_names_the_data_folder());
        make_room();

        // Full while the service confirms: the bookings cannot be written.
        service.set_complete_hook([this] { fill(filler); });
        EXPECT_EQ(engine->upload_batch(), 3u);
        EXPECT_EQ(service.complete_requests(), 1);
        EXPECT_EQ(statuses(), (std::vector<std::string>(3, "uploading")));
        EXPECT_TRUE(notice_names_the_data_folder());
        // Still full: the worker tries the bookings again and claims nothing.
        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_EQ(service.target_requests(), 1);

        service.set_complete_hook(nullptr);
        make_room();
        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_EQ(statuses(), (std::vector<std::string>(3, "uploaded")));
        EXPECT_EQ(engine->status().notice, "");
        EXPECT_EQ(engine->status().session_uploaded, 3u);
        // A later cycle finds nothing to send again.
        EXPECT_EQ(engine->upload_batch(), 0u);
    });
    if (refused) GTEST_SKIP() << "a small data folder needs a private mount: " << *refused;
    EXPECT_EQ(service.target_requests(), 1);
    EXPECT_EQ(service.complete_requests(), 1);
    std::set<std::string> uuids;
    for (const auto& p : service.stored()) uuids.insert(p.uuid);
    EXPECT_EQ(uuids.size(), 3u);
    EXPECT_EQ(service.stored().size(), 3u);
    EXPECT_TRUE(log.any({"database write, mark_uploaded", "full"}));
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
}

}  // namespace
}  // namespace zu::test
