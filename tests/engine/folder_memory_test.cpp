// The walk with memory: what a second walk of a tree lists again, on real temp folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <string>

#include "engine/files.h"
#include "saved_time.h"
#include "support/temp_dir.h"
#include "without_permission.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::run_without_dac_override;
using test::SavedTime;
using test::TempDir;
using test::write_file;

// Far enough after every stamp of the tree that no folder counts as changed lately.
std::int64_t settled_now() { return static_cast<std::int64_t>(std::time(nullptr)) + 3600; }

class FolderMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(root / "a" / "x.jpg", "x");
        write_file(root / "b" / "y.jpg", "y");
        write_file(root / "b" / "c" / "z.jpg", "z");
    }
    // The folders a walk listed and the files it gave, relative to the root.
    std::set<std::string> relative(const std::vector<std::string>& paths) const {
        std::set<std::string> out;
        for (const std::string& p : paths)
            out.insert(p == root.string() ? "." : p.substr(root.string().size() + 1));
        return out;
    }
    std::set<std::string> listed(const FolderWalk& walk) const { return relative(walk.listed); }
    std::set<std::string> files(const FolderWalk& walk) const {
        std::vector<std::string> paths;
        for (const FoundFile& f : walk.files) paths.push_back(f.native);
        return relative(paths);
    }
    FolderWalk walk(std::int64_t now) { return walk_folder(root.string(), memory, now, ++walks); }

    TempDir tmp;
    fs::path root = tmp / "root";
    FolderMemory memory;
    std::uint64_t walks = 0;
};

// Hunted: a change that leaves its directory's stamp as it was, or a walk that lists unchanged folders
// (at a million photos, the cost that kept new photos waiting for minutes).
TEST_F(FolderMemoryTest, ASecondWalkListsExactlyWhatChanged) {
    struct Case {
        const char* name;
        std::function<void()> change;
        std::set<std::string> listed;
        std::set<std::string> files;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, {}, {}},
        {"a photo added deep down",
         [this] { write_file(root / "b" / "c" / "new.jpg", "n"); },
         {"b/c"},
         {"b/c/z.jpg", "b/c/new.jpg"}},
        {"a subfolder made with a photo in it",
         [this] { write_file(root / "a" / "d" / "p.jpg", "p"); },
         {"a", "a/d"},
         {"a/x.jpg", "a/d/p.jpg"}},
        {"a photo renamed into a folder whose time is then set back",
         [this] {
             const SavedTime b(root / "b");
             write_file(tmp / "outside.jpg", "o");
             fs::rename(tmp / "outside.jpg", root / "b" / "moved.jpg");
             b.restore();
         },
         {"b"},
         {"b/y.jpg", "b/moved.jpg"}},
        {"a folder replaced by another of the same names and times (a card mounted again)",
         [this] {
             const SavedTime b(root / "b"), c(root / "b" / "c");
             write_file(tmp / "card" / "y.jpg", "y");
             write_file(tmp / "card" / "c" / "z.jpg", "z2");
             fs::rename(root / "b", tmp / "away");
             fs::rename(tmp / "card", root / "b");
             c.restore();
             b.restore();
         },
         {".", "b", "b/c"},
         {"b/y.jpg", "b/c/z.jpg"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memory = {};
        const FolderWalk first = walk(settled_now());
        ASSERT_EQ(listed(first), (std::set<std::string>{".", "a", "b", "b/c"}));
        c.change();
        const FolderWalk second = walk(settled_now());
        EXPECT_EQ(listed(second), c.listed);
        EXPECT_EQ(files(second), c.files);
        ASSERT_EQ(second.listed_in.size(), second.files.size());
        for (std::size_t i = 0; i < second.files.size(); ++i) {
            EXPECT_EQ(second.files[i].native.rfind(second.listed[second.listed_in[i]] + "/", 0), 0u);
        }
        // Put back for the next case.
        fs::remove_all(root);
        fs::remove_all(tmp / "away");
        SetUp();
    }
}

// Hunted: a listing trusted although an entry added after it, within the file system's time
// granularity, would leave the stamp as it was.
TEST_F(FolderMemoryTest, AFolderListedSoonAfterItsLastChangeIsListedAgain) {
    fs::remove_all(root);
    write_file(root / "only.jpg", "o");
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    const std::int64_t changed = std::max<std::int64_t>(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    struct Case {
        std::int64_t after;  // the clock at the first listing, in seconds after the folder's last change
        bool listed_again;
    };
    const Case cases[] = {
        {kFolderSettleSeconds - 1, true},
        {kFolderSettleSeconds, false},
        {-5, true},  // the file system's clock ahead of ours
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        memory = {};
        walk(changed + c.after);
        EXPECT_EQ(walk(changed + c.after).listed.size(), c.listed_again ? 1u : 0u);
    }
    // Marked by the caller (a photo in it could not be taken yet): listed again.
    memory.folders.at(root.string()).relist = true;
    EXPECT_EQ(files(walk(settled_now())), std::set<std::string>{"only.jpg"});
}

// Hunted: an unreadable folder told only by the walk that first met it, so that the page's notice
// about it would go away at the next pass although nothing changed.
TEST_F(FolderMemoryTest, WhatCannotBeReadIsReportedByEveryWalk) {
    ASSERT_EQ(chmod((root / "b" / "c").c_str(), 0), 0);
    std::vector<WalkProblem> first, second;
    run_without_dac_override([&] {
        first = walk(settled_now()).problems;
        second = walk(settled_now()).problems;
    });
    chmod((root / "b" / "c").c_str(), 0755);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].native, (root / "b" / "c").string());
    EXPECT_EQ(second, first);
}

}  // namespace
}  // namespace zu
