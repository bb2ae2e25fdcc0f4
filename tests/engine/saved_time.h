// Test support: a folder's modification time put back exactly as it was, as a sync tool leaves it after
// it has changed the folder's entries (the change time, which only the kernel sets, moves on regardless).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace zu::test {

struct SavedTime {
    explicit SavedTime(std::filesystem::path dir) : path(std::move(dir)) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        time = st.st_mtim;
    }
    void restore() const {
        const timespec times[2] = {{0, UTIME_OMIT}, time};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    std::filesystem::path path;
    timespec time{};
};

}  // namespace zu::test
