// Photo files on disk and on memory cards: folder walk, path lookup, fingerprint, card probe.
#include "engine/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/photo_mime.h"
#include "common/utf8.h"

namespace zu {

namespace {

constexpr std::size_t kPieceSize = 262'144;  // bytes hashed from the start, and from the end of long files

std::error_code last_error() { return {errno, std::system_category()}; }

// A directory entry kept while its directory is walked.
struct Entry {
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};

std::string join(const std::string& dir, const std::string& name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out = dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

// Callers take the error before anything else can change errno. An entry below the walked folder that
// has vanished since it was listed is no problem: the walk reports what is there.
void report(std::vector<WalkProblem>& problems, std::string native, std::error_code error) {
    problems.push_back(WalkProblem{path_text(native), std::move(native), error});
}

void report_entry(std::vector<WalkProblem>& problems, std::string native, std::error_code error) {
    if (error != std::errc::no_such_file_or_directory) report(problems, std::move(native), error);
}

// The photo files and subdirectories of the directory open at fd (whose path is dir), in listing order.
// Sizes and times are read now, while the listing is fresh. A read error ends the listing with what
// came before it. What cannot be read is reported.
std::vector<Entry> list_directory(int fd, const std::string& dir, std::vector<WalkProblem>& problems) {
    std::vector<Entry> entries;
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        const std::error_code error = last_error();
        close(fd);
        report(problems, dir, error);
        return entries;
    }
    for (;;) {
        errno = 0;
        const dirent* d = readdir(stream);
        if (d == nullptr) {
            if (const int error = errno; error != 0) report(problems, dir, {error, std::system_category()});
            break;
        }
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

        unsigned char type = d->d_type;
        struct stat st {};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            // Some file systems leave the type out of the listing; ask without following links. Unknown,
            // it may be a folder of photos, so a failure is reported.
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const std::error_code error = last_error();
                report_entry(problems, join(dir, name), error);
                continue;
            }
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            entries.push_back(Entry{name, true, 0, 0});
            continue;
        }
        // Links are never listed; pipes, sockets and devices are no photos (and reading a pipe would
        // block the scan).
        if (type != DT_REG) continue;
        // The name is tested before anything else is asked of the file.
        if (!photo_mime(name)) continue;
        if (!have_stat && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const std::error_code error = last_error();
            report_entry(problems, join(dir, name), error);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;   // replaced since it was listed
        if (st.st_mtim.tv_sec < 0) continue;  // before the epoch (a negative time rounds down)
        entries.push_back(Entry{name, false, static_cast<std::uint64_t>(st.st_size),
                                static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
    closedir(stream);
    return entries;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Whether path_text(bytes) == text, without building it.
bool has_text(std::string_view bytes, std::string_view text) {
    std::size_t i = 0, t = 0;
    while (i < bytes.size()) {
        const long n = utf8_sequence(bytes, i);
        const std::string_view piece = n > 0 ? bytes.substr(i, static_cast<std::size_t>(n)) : kReplacement;
        if (text.substr(t, piece.size()) != piece) return false;
        t += piece.size();
        i += static_cast<std::size_t>(n > 0 ? n : -n);
    }
    return t == text.size();
}

// The one entry of folder whose name has the given text.
tl::expected<std::string, std::error_code> match_entry(const std::string& folder, std::string_view text,
                                                       std::size_t max_entries) {
    DIR* stream = opendir(folder.c_str());
    if (stream == nullptr) return tl::unexpected(last_error());
    std::optional<std::string> found;
    std::error_code error;
    std::size_t read = 0;
    for (;;) {
        errno = 0;
        const dirent* d = readdir(stream);
        if (d == nullptr) {
            if (errno != 0) error = last_error();
            break;
        }
        // Until the listing has been read to its end, a single match may not be the only one.
        if (++read > max_entries) {
            error = PathLookupError::unresolved;
            break;
        }
        if (!has_text(d->d_name, text)) continue;
        if (found) {
            error = PathLookupError::ambiguous;
            break;
        }
        found.emplace(d->d_name);
    }
    closedir(stream);
    if (error) return tl::unexpected(error);
    if (!found) return tl::unexpected(make_error_code(PathLookupError::unresolved));
    return std::move(*found);
}

constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);

struct Frame {
    std::string path;
    std::vector<Entry> entries;
    std::size_t next = 0;
    std::size_t listed = kNotListed;  // index in FolderWalk::listed, when its entries were read
};

FolderStamp stamp_of(const struct stat& st) {
    return FolderStamp{
        static_cast<std::uint64_t>(st.st_dev),        static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
        static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
};

// Reads exactly n bytes at offset; a file that ends sooner is an I/O error.
tl::expected<void, std::error_code> read_exact(int fd, unsigned char* buf, std::size_t n, off_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(last_error());
        }
        if (got == 0) return tl::unexpected(std::error_code(EIO, std::system_category()));  // shrank
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

std::string path_text(std::string_view bytes) { return utf8_text(bytes); }

FolderWalk walk_folder(const std::string& folder) {
    // Nothing is remembered, so everything is listed.
    FolderMemory memory;
    return walk_folder(folder, memory, 0, 1);
}

FolderWalk walk_folder(const std::string& folder, FolderMemory& memory, std::int64_t now,
                       std::uint64_t walk_number) {
    FolderWalk walk;
    // The folder itself is followed when it is a link.
    const int root_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        const std::error_code error = last_error();
        memory.folders.clear();
        // A walk of a file reports that file alone.
        struct stat st {};
        if (error == std::errc::not_a_directory && stat(folder.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode) && st.st_mtim.tv_sec >= 0 && photo_mime(folder)) {
                walk.files.push_back(FoundFile{path_text(folder), static_cast<std::uint64_t>(st.st_size),
                                               static_cast<std::int64_t>(st.st_mtim.tv_sec), folder});
            }
            return walk;
        }
        report(walk.problems, folder, error);
        return walk;
    }

    // The frame of an open directory: listed when it may hold something new, else its subdirectories
    // from memory. Takes the descriptor.
    const auto enter = [&](int fd, std::string path) {
        struct stat st {};
        const bool stamped = fstat(fd, &st) == 0;
        const FolderStamp stamp = stamped ? stamp_of(st) : FolderStamp{};
        KnownFolder& known = memory.folders[path];
        known.reached_at = walk_number;
        if (stamped && known.listed_at != 0 && !known.relist && known.stamp == stamp) {
            close(fd);
            Frame frame{std::move(path), {}, 0, kNotListed};
            frame.entries.reserve(known.subfolders.size());
            for (const std::string& name : known.subfolders) frame.entries.push_back(Entry{name, true, 0, 0});
            return frame;
        }
        const std::size_t problems_before = walk.problems.size();
        Frame frame{path, list_directory(fd, path, walk.problems), 0, walk.listed.size()};
        walk.listed.push_back(path);
        known.stamp = stamp;
        known.listed_at = walk_number;
        known.subfolders.clear();
        known.photos = 0;
        for (const Entry& entry : frame.entries) {
            if (entry.is_dir) {
                known.subfolders.push_back(entry.name);
            } else {
                ++known.photos;
            }
        }
        // The stamp's seconds are those of the last change; one within the settle time may hide an entry
        // added after this listing. A clock before the epoch trusts nothing.
        known.relist = !stamped || walk.problems.size() != problems_before ||
                       std::max(stamp.modified_s, stamp.changed_s) > now - kFolderSettleSeconds;
        return frame;
    };

    // Depth-first pre-order: a directory's listing is read whole, then its entries are taken in
    // order, each subdirectory walked completely before the next entry.
    std::vector<Frame> stack;
    stack.push_back(enter(root_fd, folder));
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        Entry& entry = top.entries[top.next++];
        std::string path = join(top.path, entry.name);
        if (!entry.is_dir) {
            std::string text = path_text(path);
            walk.files.push_back(FoundFile{std::move(text), entry.size, entry.modified, std::move(path)});
            walk.listed_in.push_back(top.listed);
            continue;
        }
        // O_NOFOLLOW guards the last component only: a directory swapped for a link since it was listed is
        // not entered (swapped for a link or a file, it is no folder any more and so no problem either).
        // The folders above it are named again by the full path, so one of them swapped for a link since
        // this walk entered it would be followed; the walk holds no descriptor per level to prevent that.
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const std::error_code error = last_error();
            if (error != std::errc::too_many_symbolic_link_levels && error != std::errc::not_a_directory) {
                report_entry(walk.problems, std::move(path), error);
            }
            continue;
        }
        stack.push_back(enter(fd, std::move(path)));  // invalidates top
    }
    std::erase_if(memory.folders,
                  [walk_number](const auto& known) { return known.second.reached_at != walk_number; });
    return walk;
}

std::vector<FoundFile> scan_folder(const std::string& folder) { return walk_folder(folder).files; }

tl::expected<std::string, std::error_code> find_path_text(const std::string& text,
                                                          const PathSearchLimits& limits) {
    if (text.find(kReplacement) == std::string::npos) return text;

    std::size_t components = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '/' && (i == 0 || text[i - 1] == '/')) ++components;
    }
    if (components > limits.components)
        return tl::unexpected(std::make_error_code(std::errc::filename_too_long));

    // The bytes are built level by level; separators and names without U+FFFD are taken as they stand,
    // and only a name with U+FFFD costs a listing of its folder.
    std::string bytes;
    bytes.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '/') {
            bytes.push_back('/');
            ++i;
            continue;
        }
        const std::size_t end = std::min(text.find('/', i), text.size());
        const std::string_view name(text.data() + i, end - i);
        i = end;
        if (name.find(kReplacement) == std::string_view::npos) {
            bytes.append(name);
            continue;
        }
        auto match = match_entry(bytes.empty() ? std::string(".") : bytes, name, limits.entries_per_level);
        if (!match) return tl::unexpected(match.error());
        bytes += *match;
    }
    return bytes;
}

tl::expected<std::string, std::error_code> file_fingerprint(const std::string& path) {
    // O_NONBLOCK keeps a pipe from hanging the caller; it changes nothing for regular files.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return tl::unexpected(last_error());
    const FdCloser closer{fd};

    struct stat st {};
    if (fstat(fd, &st) != 0) return tl::unexpected(last_error());
    const auto length = static_cast<std::uint64_t>(st.st_size);

    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return tl::unexpected(std::error_code(ENOMEM, std::system_category()));
    }
    std::array<unsigned char, 8> le{};
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<unsigned char>(length >> (8 * i));
    EVP_DigestUpdate(ctx.get(), le.data(), le.size());

    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceSize));
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(std::max<std::size_t>(n, 1));
    if (auto r = read_exact(fd, buf.get(), n, 0); !r) return tl::unexpected(r.error());
    EVP_DigestUpdate(ctx.get(), buf.get(), n);

    if (length > 2 * kPieceSize) {
        const auto offset = static_cast<off_t>(length - kPieceSize);
        if (auto r = read_exact(fd, buf.get(), kPieceSize, offset); !r) return tl::unexpected(r.error());
        EVP_DigestUpdate(ctx.get(), buf.get(), kPieceSize);
    }

    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_len) != 1 || digest_len != 32) {
        return tl::unexpected(std::error_code(EIO, std::system_category()));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(64, '0');
    for (unsigned int i = 0; i < 32; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return hex;
}

std::vector<std::filesystem::path> default_card_parents() {
    std::vector<std::filesystem::path> parents;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_name != nullptr && result->pw_name[0] != '\0') {
        const std::string user = result->pw_name;
        parents.push_back(std::filesystem::path("/media") / user);
        parents.push_back(std::filesystem::path("/run/media") / user);
    }
    parents.emplace_back("/media");
    return parents;
}

std::vector<Card> detect_cards(const std::vector<std::filesystem::path>& parents) {
    std::vector<Card> cards;
    for (const auto& parent : parents) {
        DIR* dir = opendir(parent.c_str());
        if (dir == nullptr) continue;
        std::vector<std::string> names;
        while (const dirent* d = readdir(dir)) {
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            names.emplace_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());  // bytewise
        for (const auto& name : names) {
            // An entry that is no directory has no DCIM below it, so the probe alone decides.
            if (auto card = probe_card(parent / name)) cards.push_back(std::move(*card));
        }
    }
    return cards;
}

std::optional<Card> probe_card(const std::filesystem::path& root) {
    std::filesystem::path dcim = root / "DCIM";
    struct stat st {};
    if (stat(dcim.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;

    // The last component, ignoring trailing separators; the whole root when it has none.
    std::string_view text = root.native();
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const auto slash = text.rfind('/');
    std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (last.empty()) last = root.native();
    return Card{path_text(last), std::move(dcim)};
}

}  // namespace zu
