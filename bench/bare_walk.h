// Benchmark support: the least a walk of a folder tree does, the baseline of the walk and of the rescan.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zu::bench {

struct BareFile {
    std::string path;
    std::int64_t size;
    std::int64_t modified;
};

// Each folder's entries by readdir, each entry examined by one fstatat relative to its folder, folders
// entered by openat; the path, size and time of each regular file kept. (The benchmarks' trees are a few
// levels deep.)
inline void bare_walk_at(int fd, const std::string& path, std::vector<BareFile>& out) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    while (const dirent* d = readdir(dir)) {
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string child = path + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) bare_walk_at(sub, child, out);
        } else if (S_ISREG(st.st_mode)) {
            out.push_back(BareFile{std::move(child), st.st_size, st.st_mtim.tv_sec});
        }
    }
    closedir(dir);
}

inline void bare_walk(const std::string& root, std::vector<BareFile>& out) {
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) bare_walk_at(fd, root, out);
}

}  // namespace zu::bench
