// A data folder that runs full while the program works: a small tmpfs mounted over it in a mount
// namespace of the test's own (the tests run as root), filled through a descriptor while a scan or an
// upload is under way, and emptied again.
#include <set>

#include "fake_service.h"
#include "log_lines.h"
#include "small_data_folder.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;

class FullDiskTest : public SmallDataFolderTest {
  protected:
    void start() {
        open(service.base_url());
        connect("EV", kToken);
        add_source(source, "EV");
    }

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
};

TEST_F(FullDiskTest, AScanThatCannotWriteLosesNothingAndSaysWhy) {
    LogLines log;
    const auto refused = with_small_data_folder([&] {
        start();
        for (int i = 0; i < 4; ++i)
            photo(source / ("p" + std::to_string(i) + ".jpg"), "bytes " + std::to_string(i));
        fill();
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

TEST_F(FullDiskTest, AnIdleUploadCycleLeavesTheFullDiskNoticeUp) {
    const auto refused = with_small_data_folder([&] {
        start();
        photo(source / "p.jpg", "bytes");
        fill();
        engine->scan();
        ASSERT_TRUE(notice_names_the_data_folder()) << engine->status().notice;
        // Nothing to claim: the claim succeeds on a full disk without writing a row, which says nothing
        // about the disk.
        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_TRUE(notice_names_the_data_folder()) << engine->status().notice;

        // Once a write goes through, the notice goes.
        make_room();
        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_EQ(engine->status().notice, "");
    });
    if (refused) GTEST_SKIP() << "a small data folder needs a private mount: " << *refused;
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
        fill();
        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_EQ(service.target_requests(), 0);
        EXPECT_TRUE(notice_names_the_data_folder());
        make_room();

        // Full while the service confirms: the bookings cannot be written.
        service.set_complete_hook([this] { fill(); });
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

// The service confirmed the photos but their bookings could not be written when the user removed their
// source: what the service confirmed stays, so the rows must outlive the withdrawal to be booked.
TEST_F(FullDiskTest, AWithdrawalKeepsTheRowsOfConfirmedPhotosWhoseBookingsWait) {
    const auto refused = with_small_data_folder([&] {
        start();
        for (int i = 0; i < 2; ++i)
            photo(source / ("p" + std::to_string(i) + ".jpg"), "bytes " + std::to_string(i));
        engine->scan();
        ASSERT_EQ(statuses(), (std::vector<std::string>(2, "queued")));

        service.set_complete_hook([this] { fill(); });
        EXPECT_EQ(engine->upload_batch(), 2u);
        ASSERT_EQ(statuses(), (std::vector<std::string>(2, "uploading")));
        service.set_complete_hook(nullptr);
        make_room();

        const std::int64_t source_id = store_of(*engine)->list_sources().value().at(0).id;
        ASSERT_TRUE(engine->remove_source(source_id));
        EXPECT_EQ(statuses(), (std::vector<std::string>(2, "uploading")));
        EXPECT_EQ(engine->upload_batch(), 0u);
        EXPECT_EQ(statuses(), (std::vector<std::string>(2, "uploaded")));
        EXPECT_EQ(engine->status().session_uploaded, 2u);
    });
    if (refused) GTEST_SKIP() << "a small data folder needs a private mount: " << *refused;
    EXPECT_EQ(service.complete_requests(), 1);
}

}  // namespace
}  // namespace zu::test
