// A database that another program holds with a write transaction of its own (a sqlite3 shell, a backup
// tool): the notice says so, the photos wait, and everything goes on once it lets go.
#include <sqlite3.h>

#include "engine_fixture.h"
#include "log_lines.h"

namespace zu::test {
namespace {

// A connection of another program holding the write lock of the engine's database while it lives.
class OtherProgram {
  public:
    explicit OtherProgram(const std::filesystem::path& db_file) {
        EXPECT_EQ(sqlite3_open(db_file.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~OtherProgram() { let_go(); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    void let_go() {
        if (db_ == nullptr) return;
        EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
};

TEST_F(EngineTest, ADatabaseHeldByAnotherProgramIsToldUntilAWriteGoesThrough) {
    LogLines log;
    open();
    connect("EV");
    const std::filesystem::path source = tmp / "in";
    add_source(source, "EV");
    photo(source / "a.jpg", "a");

    OtherProgram other(data_dir / "uploader.db");
    // The insert waits out the busy timeout, then gives up; the photo is found again by the next pass.
    engine->scan();
    EXPECT_TRUE(rows().empty());
    const std::string notice = engine->status().notice;
    EXPECT_EQ(notice, "Another program is holding the uploader's database in the data folder " +
                          data_dir.string() +
                          ". New photos wait until it lets go; then everything goes on by itself.");
    EXPECT_TRUE(log.any({"database write, insert_file", "locked"}));

    other.let_go();
    engine->scan();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].status, "queued");
    EXPECT_EQ(engine->status().notice, "");
}

}  // namespace
}  // namespace zu::test
