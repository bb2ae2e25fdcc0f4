// A data folder that can run full: a tmpfs of 2 MB mounted over it in a mount namespace of the test's own
// (the tests run as root), with a file that takes its free pages on demand and gives them back.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "engine_fixture.h"

namespace zu::test {

class SmallDataFolderTest : public EngineTest {
  protected:
    // Runs body on a thread in a mount namespace of its own, where the data folder is the small tmpfs;
    // what the thread starts shares it. The engine goes before the tmpfs does. Returns why it could not,
    // or nothing.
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
            std::filesystem::create_directories(data_dir);
            if (::mount("tmpfs", data_dir.c_str(), "tmpfs", 0, "size=2m") != 0) {
                refused = std::string("tmpfs refused: ") + std::strerror(errno);
                return;
            }
            filler_ = ::open((data_dir / "filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            EXPECT_GE(filler_, 0) << std::strerror(errno);
            body();
            engine.reset();
            ::close(filler_);
            filler_ = -1;
            ::umount2(data_dir.c_str(), MNT_DETACH);
        });
        inside.join();
        return refused;
    }

    // Takes every free page of the data folder, so the next write of the database fails. Safe from any
    // thread while the folder is mounted.
    void fill() {
        static const std::string chunk(64 * 1024, 'x');
        for (std::size_t size : {chunk.size(), std::size_t{4096}, std::size_t{1}}) {
            while (::write(filler_, chunk.data(), size) > 0) {
            }
        }
    }
    void make_room() { ASSERT_EQ(::ftruncate(filler_, 0), 0); }

  private:
    int filler_ = -1;
};

}  // namespace zu::test
