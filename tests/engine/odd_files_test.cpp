// Photos the program cannot simply open by their path text, through the scan and the upload worker
// against the loopback fake: names that are not UTF-8, names it cannot tell apart, files and folders
// the user may not read. Each photo is uploaded with its own bytes, or shown with the reason.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>  // NAME_MAX
#include <future>
#include <map>
#include <optional>

#include "engine_fixture.h"
#include "fake_service.h"
#include "log_lines.h"
#include "without_permission.h"

namespace zu::test {
namespace {

namespace fs = std::filesystem;


class OddFilesTest : public EngineTest {
  protected:
    void SetUp() override {
        open(service.base_url());
        connect("EV", kToken);
        add_source(source, "EV");
    }

    // Runs the upload worker until it finds nothing more to do.
    void upload_all() {
        for (int i = 0; i < 20 && engine->upload_batch() > 0; ++i) {
        }
    }

    // The photos storage received, by the uuid the service handed out for them.
    std::map<std::string, std::string> stored_bytes() {
        std::map<std::string, std::string> out;
        for (const auto& p : service.stored()) {
            EXPECT_TRUE(out.emplace(p.uuid, p.bytes).second) << "sent twice: " << p.uuid;
        }
        return out;
    }

    FakeService service;  // declared first: it outlives the engine and its connections
    fs::path source = tmp / "in";
};

TEST_F(OddFilesTest, OddNamesAreUploadedWithTheirOwnBytesOrFailedWithTheirText) {
    struct Case {
        const char* name;
        std::string relative;              // bytes below the source folder
        std::optional<const char*> error;  // none: uploaded
    };
    const Case cases[] = {
        {"Latin-1 file", "caf\xE9.jpg", std::nullopt},
        {"Latin-1 folder", "\xC9t\xE9/IMG_0001.JPG", std::nullopt},
        {"twin, one invalid byte", "twin\xE9.jpg", kBadName},
        {"twin, another invalid byte", "twin\xE8.jpg", kBadName},
        {"newline", "line\nbreak.jpg", std::nullopt},
        {"NAME_MAX bytes, each one invalid", std::string(NAME_MAX - 4, '\xFF') + ".jpg", std::nullopt},
        {"valid UTF-8 beside them", "plain.jpg", std::nullopt},
    };
    // Path text -> the bytes that file holds (the twins share their text, and fail).
    std::map<std::string, std::string> bytes_of;
    for (const Case& c : cases) {
        const std::string bytes = std::string("photo of ") + c.name;
        const fs::path file = source / c.relative;
        photo(file, bytes);
        bytes_of[path_text(file.native())] = bytes;
    }
    // A source folder whose own name is Latin-1, recorded by its text as the page would add it.
    const fs::path odd_source = tmp / "Fotos\xE9";
    photo(odd_source / "in odd folder.jpg", "photo in the odd source");
    bytes_of[path_text((odd_source / "in odd folder.jpg").native())] = "photo in the odd source";
    ASSERT_TRUE(store_of(*engine)->upsert_source(path_text(odd_source.native()), "EV", "Event EV",
                                                 SourceKind::Folder));

    engine->scan();
    ASSERT_EQ(rows().size(), std::size(cases) + 1) << "every photo is found, by its text";
    upload_all();

    const auto stored = stored_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DbRow r = row(path_text((source / c.relative).native()));
        if (c.error) {
            EXPECT_EQ(r.status, "failed");
            EXPECT_EQ(r.error, *c.error);
            continue;
        }
        EXPECT_EQ(r.status, "uploaded") << r.error;
        const auto sent = stored.find(r.zorbet_uuid);
        ASSERT_NE(sent, stored.end());
        EXPECT_EQ(sent->second, bytes_of[r.path]);
    }
    const DbRow in_odd_source = row(path_text((odd_source / "in odd folder.jpg").native()));
    EXPECT_EQ(in_odd_source.status, "uploaded");
    EXPECT_EQ(stored.count(in_odd_source.zorbet_uuid), 1u);
    for (const DbRow& r : rows()) {
        if (r.path == path_text((source / "twin\xE9.jpg").native())) {
            EXPECT_EQ(r.status, "failed");
        }
    }
    // The twins were never announced: nothing of them reached the service or storage.
    EXPECT_EQ(stored.size(), std::size(cases) + 1 - 2);
    EXPECT_EQ(engine->status().notice, "");
}

TEST_F(OddFilesTest, UnreadableFilesAndFoldersAreToldAndRetriedOnceReadable) {
    LogLines log;
    photo(source / "ok.jpg", "ok bytes");
    photo(source / "locked.jpg", "locked bytes");
    photo(source / "later.jpg", "later bytes");
    photo(source / "closed" / "inside.jpg", "inside bytes");
    ASSERT_EQ(chmod((source / "locked.jpg").c_str(), 0), 0);
    ASSERT_EQ(chmod((source / "closed").c_str(), 0), 0);
    const std::string closed = (source / "closed").string();

    run_without_dac_override([&] { engine->scan(); });
    EXPECT_EQ(row((source / "ok.jpg").string()).status, "queued");
    EXPECT_EQ(row((source / "later.jpg").string()).status, "queued");
    const DbRow locked = row((source / "locked.jpg").string());
    EXPECT_EQ(locked.status, "failed");
    EXPECT_EQ(locked.error, kDenied);
    EXPECT_EQ(rows().size(), 3u);
    // The folder has no rows to show, so the notice names it.
    const std::string notice = engine->status().notice;
    EXPECT_NE(notice.find(closed), std::string::npos) << notice;
    EXPECT_NE(notice.find("Permission denied"), std::string::npos) << notice;
    EXPECT_EQ(engine->status().counts.failed, 1u);

    // Unreadable by the time it is sent: the storage readers lack the permission as the worker does.
    ASSERT_EQ(chmod((source / "later.jpg").c_str(), 0), 0);
    run_without_dac_override([&] { upload_all(); });
    EXPECT_EQ(row((source / "ok.jpg").string()).status, "uploaded");
    EXPECT_EQ(row((source / "later.jpg").string()).status, "failed");
    EXPECT_EQ(row((source / "later.jpg").string()).error, kDenied);
    EXPECT_EQ(service.stored().size(), 1u);

    EXPECT_TRUE(log.any({"folder", closed, "Permission denied"}));
    EXPECT_TRUE(log.any({"photo file", (source / "locked.jpg").string(), "Permission denied"}));
    EXPECT_TRUE(log.any({"photo file", (source / "later.jpg").string(), "Permission denied"}));
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;

    // Readable again: "Retry" sends what failed, the next pass finds the folder's photo, the notice goes.
    for (const char* name : {"locked.jpg", "later.jpg"}) ASSERT_EQ(chmod((source / name).c_str(), 0644), 0);
    ASSERT_EQ(chmod((source / "closed").c_str(), 0755), 0);
    EXPECT_EQ(store_of(*engine)->retry_failed(), 2u);
    run_without_dac_override([&] {
        engine->scan();
        upload_all();
    });
    EXPECT_EQ(engine->status().notice, "");
    for (const DbRow& r : rows()) EXPECT_EQ(r.status, "uploaded") << r.path;
    EXPECT_EQ(rows().size(), 4u);
    std::vector<std::string> sent;
    for (const auto& [uuid, bytes] : stored_bytes()) sent.push_back(bytes);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"inside bytes", "later bytes", "locked bytes", "ok bytes"}));
}

// A photo replaced by a named pipe after it was found: opening a pipe for reading waits for a writer that
// never comes, so a read that waits hangs the batch (and every batch after it) for good. The batch goes on
// without it, and the row tells why it was not sent.
TEST_F(OddFilesTest, APhotoReplacedByAPipeDoesNotHoldUpTheBatch) {
    for (const char* name : {"p0.jpg", "p1.jpg", "p2.jpg"})
        photo(source / name, std::string("bytes of ") + name);
    engine->scan();
    ASSERT_EQ(rows().size(), 3u);
    const fs::path pipe = source / "p1.jpg";
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);

    auto batch = std::async(std::launch::async, [this] { return engine->upload_batch(); });
    // Generous, for a loaded machine: the batch ends in well under a second.
    if (batch.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the batch is still waiting on the pipe";
        // A writer that comes and goes lets a waiting open go on, so the test ends.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(batch.get(), 3u);

    EXPECT_EQ(row(pipe.string()).status, "failed");
    EXPECT_EQ(row(pipe.string()).error, kGone);
    const auto stored = stored_bytes();
    for (const char* name : {"p0.jpg", "p2.jpg"}) {
        SCOPED_TRACE(name);
        const DbRow r = row((source / name).string());
        EXPECT_EQ(r.status, "uploaded");
        ASSERT_EQ(stored.count(r.zorbet_uuid), 1u);
        EXPECT_EQ(stored.at(r.zorbet_uuid), std::string("bytes of ") + name);
    }
    EXPECT_EQ(stored.size(), 2u);
}

}  // namespace
}  // namespace zu::test
