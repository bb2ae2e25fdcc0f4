// Benchmark support: the least a walk of a folder tree does, the baseline of the walk and of the rescan.
// It does the work the program's walk must do and no more: list each folder, tell photos by their name
// before asking anything of them, stat each photo, and keep for each its path as the system knows it and
// its text (the path checked as UTF-8, with a replacement where it is not), its size and its time.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zu::bench {

struct BareFile {
    std::string path;  // the bytes the system knows
    std::string text;  // as UTF-8 text
    std::int64_t size;
    std::int64_t modified;
};

// A name ending in .jpg, .jpeg or .png, ASCII case ignored, with something before the dot.
inline bool bare_is_photo(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr || dot == name) return false;
    const auto is = [dot](const char* ext) { return strcasecmp(dot + 1, ext) == 0; };
    return is("jpg") || is("jpeg") || is("png");
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
inline std::size_t bare_utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return n;
}

// The path as text: each byte that starts no well-formed sequence becomes U+FFFD. Well-formed paths, the
// usual case, are checked and copied whole.
inline std::string bare_text(std::string_view path) {
    std::size_t valid = 0;
    while (valid < path.size()) {
        const std::size_t n = bare_utf8_length(path, valid);
        if (n == 0) break;
        valid += n;
    }
    if (valid == path.size()) return std::string(path);
    std::string text(path.substr(0, valid));
    for (std::size_t i = valid; i < path.size();) {
        const std::size_t n = bare_utf8_length(path, i);
        if (n == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(path.substr(i, n));
            i += n;
        }
    }
    return text;
}

// Each folder's entries by readdir, folders entered by openat, photos told by name and examined by one
// fstatat relative to their folder (entries whose type the listing leaves out are examined first). (The
// benchmarks' trees are a few levels deep.)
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
        unsigned char type = d->d_type;
        bool examined = false;
        if (type == DT_UNKNOWN) {
            if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            examined = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            const int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) bare_walk_at(sub, path + "/" + name, out);
            continue;
        }
        if (type != DT_REG || !bare_is_photo(name)) continue;
        if (!examined && fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        std::string child;
        child.reserve(path.size() + 1 + std::strlen(name));
        child.append(path).append(1, '/').append(name);
        std::string text = bare_text(child);
        out.push_back(BareFile{std::move(child), std::move(text), st.st_size, st.st_mtim.tv_sec});
    }
    closedir(dir);
}

inline void bare_walk(const std::string& root, std::vector<BareFile>& out) {
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) bare_walk_at(fd, root, out);
}

}  // namespace zu::bench
