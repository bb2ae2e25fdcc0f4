// Photo files: the folder walk, path text, fingerprints and the card probe, on real temp folders.
#include "engine/files.h"

#include <fcntl.h>
#include <fts.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>  // NAME_MAX
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/photo_mime.h"
#include "support/temp_dir.h"
#include "without_permission.h"

namespace zu {
namespace {

namespace fs = std::filesystem;
using test::run_without_dac_override;
using test::TempDir;
using test::write_file;

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

// Only the modification time is set: UTIME_OMIT in the first slot leaves the access time as it
// was, and AT_SYMLINK_NOFOLLOW would stamp a link itself rather than its target. The fatal
// ASSERT_EQ returns from this helper only, so a failed stamp does not stop the calling test by
// itself.
void set_mtime(const fs::path& file, std::int64_t sec, long nsec) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// What the platform's own walker (fts, physical, the root followed, unsorted) reports, through the same
// filter; scan_folder must give exactly this, in this order.
std::vector<FoundFile> fts_reference(const std::string& folder) {
    std::vector<FoundFile> out;
    std::string root = folder;
    // fts_open takes a null-terminated array of writable char pointers, so the folder text is
    // copied into a local string to hand out data().
    char* argv[] = {root.data(), nullptr};
    // FTS_PHYSICAL reports links as links instead of following them, FTS_COMFOLLOW still follows
    // the root when the root itself is a link, and FTS_NOCHDIR keeps fts_path built from the text
    // passed in. The null comparison function leaves entries in the order the directory gives
    // them.
    FTS* fts = fts_open(argv, FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR, nullptr);
    // A walker that cannot start yields an empty list, the same as a walk that finds nothing.
    if (fts == nullptr) return out;
    while (FTSENT* e = fts_read(fts)) {
        // FTS_F is given only to regular files whose stat worked, so links, pipes, folders,
        // unreadable folders and entries that could not be stat'd all drop out here. Files stamped
        // before the epoch are dropped too.
        if (e->fts_info != FTS_F || !photo_mime(e->fts_path) || e->fts_statp->st_mtim.tv_sec < 0) continue;
        // The first field is the display text and the last the raw bytes of fts_path, so a name
        // with invalid bytes yields two different strings. The time is whole seconds, from tv_sec.
        out.push_back(FoundFile{path_text(std::string_view(e->fts_path)),
                                static_cast<std::uint64_t>(e->fts_statp->st_size),
                                e->fts_statp->st_mtim.tv_sec, e->fts_path});
    }
    // Entries returned by fts_read are freed here, which is why every field was copied out
    // beforehand.
    fts_close(fts);
    return out;
}

// Each path loses its folder prefix and the list is sorted, so a comparison against a fixed list
// ignores walk order. rfind(prefix, 0) is 0 only when the path starts with the prefix.
std::vector<std::string> relative_paths(const std::vector<FoundFile>& files, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& f : files) {
        EXPECT_EQ(f.path.rfind(prefix, 0), 0u) << f.path;
        out.push_back(f.path.substr(prefix.size()));
    }
    // The sort is bytewise: "/IMG_0001.JPG" comes before "/a.Jpeg" because uppercase sorts before
    // lowercase, and "/a.Jpeg" comes before "/after/last.png" because '.' sorts before 'f'.
    std::sort(out.begin(), out.end());
    return out;
}

// A prefix that could still become a valid sequence but is cut short counts as one replacement. A
// lead byte that nothing valid can follow counts alone, and each continuation byte left after it
// counts again. So the three-byte overlong form gives three replacements, while the truncated
// four-byte form before ".jpg" gives one.
TEST(PathText, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ascii", "/photos/IMG_0001.JPG", "/photos/IMG_0001.JPG"},
        {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"stray byte",
         "a\xFF"
         "b",
         "a" + kBad + "b"},
        {"two stray bytes", "\xFF\xFE", kBad + kBad},
        {"truncated at the end", "a\xE2\x82", "a" + kBad},
        {"truncated before ascii", "\xF0\x9F\x98.jpg", kBad + ".jpg"},
        {"overlong", "\xC0\xAF", kBad + kBad},
        {"overlong three bytes", "\xE0\x80\x80", kBad + kBad + kBad},
        {"surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
        {"lone continuation", "\x80x", kBad + "x"},
        {"highest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // The case name is attached to any failure inside this iteration, so a wrong replacement
        // count points at its case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_text(c.in), c.out);
    }
}

// A tree with every kind of entry the walk must judge.
class ScanFolder : public ::testing::Test {
  protected:
    // The tree holds photo and non-photo extensions, names that only contain ".jpg", a folder
    // named x.jpg, links to a file, a folder and nothing, a pipe, and a name with invalid bytes.
    // Each of these is a kind of entry the walk must accept or skip.
    void SetUp() override {
        root_ = (tmp_ / "photos").string();
        for (const char* name :
             {"IMG_0001.JPG", "a.Jpeg", "b.png", "c.jpe", "d.heic", "e.tif", "f.jpg.txt", "g.", ".jpg",
              "h.jpg.", "sub/one.jpg", "sub/deep/z.png", "sub/two.JPG", "x.jpg/inner.jpg", "outside/far.jpg",
              "locked/secret.jpg", "after/last.png"}) {
            write_file(fs::path(root_) / name, "data");
        }
        // Nine bytes, unlike the four-byte "data" files, so the size check can tell this file
        // apart.
        write_file(fs::path(root_) / "sub/deep/nine.png", "123456789");
        // Two invalid bytes in the name become two replacement characters in the expected path
        // text. The one-byte content marks it in the size check.
        write_file(fs::path(root_) / "bad\xFF\xFE.jpg", "x");
        fs::create_symlink("IMG_0001.JPG", fs::path(root_) / "link.jpg");
        // linkdir.jpg has a photo name but points at a folder, and linkdir points at the same
        // folder. far.jpg must be listed once, reached only through the real "outside" folder.
        fs::create_symlink(root_ + "/outside", fs::path(root_) / "linkdir.jpg");
        fs::create_symlink(root_ + "/outside", fs::path(root_) / "linkdir");
        fs::create_symlink("missing.jpg", fs::path(root_) / "dangling.jpg");
        // A pipe with a photo name is not a regular file, so the walk must leave it out.
        ASSERT_EQ(mkfifo((root_ + "/pipe.jpg").c_str(), 0600), 0);
    }

    // tmp_ is built before SetUp runs, so root_ can be placed inside it.
    TempDir tmp_;
    std::string root_;
};

TEST_F(ScanFolder, ListsPhotoFilesOnlyAndNeverFollowsLinksBelowTheFolder) {
    const auto found = scan_folder(root_);
    // Not: other extensions, a directory named x.jpg, links to files or folders, a pipe.
    const std::vector<std::string> expected = {
        "/IMG_0001.JPG",
        "/a.Jpeg",
        "/after/last.png",
        "/b.png",
        "/bad" + kBad + kBad + ".jpg",
        "/locked/secret.jpg",
        "/outside/far.jpg",
        "/sub/deep/nine.png",
        "/sub/deep/z.png",
        "/sub/one.jpg",
        "/sub/two.JPG",
        "/x.jpg/inner.jpg",
    };
    // The expected list is already in bytewise order, matching what relative_paths returns.
    EXPECT_EQ(relative_paths(found, root_), expected);
    EXPECT_EQ(found, fts_reference(root_));  // same order as the platform walker: pre-order, unsorted
    for (const auto& f : found) {
        // Worked sizes: nine.png holds 9 bytes, the invalid-byte file 1 byte, and every other file
        // the 4 bytes of "data".
        EXPECT_EQ(f.size, f.path.ends_with("nine.png")              ? 9u
                          : f.path.find("bad") != std::string::npos ? 1u
                                                                    : 4u)
            << f.path;
    }
}

// Hunted: folders and photos the user may not read left out in silence, so that nothing ever says
// why their photos are not uploaded.
TEST_F(ScanFolder, ReportsWhatItCannotReadAndGoesOn) {
    // Mode 0 on a folder stops it being listed at all.
    ASSERT_EQ(chmod((root_ + "/locked").c_str(), 0), 0);
    ASSERT_EQ(chmod((root_ + "/sub/deep").c_str(), 0), 0);
    // Read without search permission lets the names be listed, but no entry can be stat'd, so
    // last.png shows up as a problem of its own rather than its folder.
    ASSERT_EQ(chmod((root_ + "/after").c_str(), 0444), 0);  // listed, but nothing in it can be looked at
    FolderWalk walk;
    std::vector<FoundFile> reference;
    // The mode changes only take effect for a process that cannot override file permissions, so
    // both walks, the engine's and the reference, run inside this helper.
    run_without_dac_override([&] {
        walk = walk_folder(root_);
        reference = fts_reference(root_);
    });
    const auto paths = relative_paths(walk.files, root_);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/locked/secret.jpg"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/sub/deep/z.png"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/sub/two.JPG"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/x.jpg/inner.jpg"), 1);
    EXPECT_EQ(walk.files, reference);
    // Eight files: the twelve of the full tree less locked/secret.jpg, sub/deep/nine.png,
    // sub/deep/z.png and after/last.png.
    EXPECT_EQ(walk.files.size(), 8u);

    const std::error_code denied(EACCES, std::system_category());
    std::map<std::string, std::error_code> problems;
    for (const auto& p : walk.problems) {
        // Every name in this tree is valid UTF-8, so the text of each problem path equals its
        // bytes.
        EXPECT_EQ(p.native, p.path);
        EXPECT_EQ(file_fault_of_error(p.error), FileFault::Denied) << p.path;
        // Keyed by relative path in a map, so the order in which the walk met the problems does
        // not matter.
        problems[p.path.substr(root_.size())] = p.error;
    }
    const std::map<std::string, std::error_code> expected = {
        {"/after/last.png", denied}, {"/locked", denied}, {"/sub/deep", denied}};
    EXPECT_EQ(problems, expected);

    FolderWalk unreadable_root;
    // With the root itself shut, the walk must still report it as exactly one problem instead of
    // returning nothing silently.
    ASSERT_EQ(chmod(root_.c_str(), 0), 0);
    run_without_dac_override([&] { unreadable_root = walk_folder(root_); });
    EXPECT_TRUE(unreadable_root.files.empty());
    // The root appears as both text and bytes, since its name is valid.
    EXPECT_EQ(unreadable_root.problems, (std::vector<WalkProblem>{{root_, root_, denied}}));
}

TEST_F(ScanFolder, PathsBeginWithTheFolderTextAsPassed) {
    const std::string linked_root = (tmp_ / "root-link").string();
    fs::create_symlink(root_, linked_root);
    struct Case {
        std::string folder;
        std::string prefix;  // what each path begins with, up to the names below the folder
    };
    // The prefix is always the folder text exactly as passed, plus one separator only when the
    // text does not already end in one.
    const Case cases[] = {
        {root_ + "/", root_ + "/"},        // no doubled separator
        {root_ + "//", root_ + "//"},      // but what was passed is kept
        {linked_root, linked_root + "/"},  // the folder itself is followed when it is a link
        {root_ + "/sub/../sub", root_ + "/sub/../sub/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const auto found = scan_folder(c.folder);
        ASSERT_FALSE(found.empty());
        for (const auto& f : found) {
            ASSERT_EQ(f.path.rfind(c.prefix, 0), 0u) << f.path;
            // The character after the prefix is the first byte of a name below the folder, so the
            // walk never doubles the separator it adds.
            EXPECT_NE(f.path[c.prefix.size()], '/') << f.path;
        }
        // Each spelling of the folder must still yield fts's list and order.
        EXPECT_EQ(found, fts_reference(c.folder));
    }
}

TEST(ScanFolderRoot, MissingFolderIsEmptyAndAFileIsItself) {
    TempDir tmp;
    write_file(tmp / "one.jpg", "abc");
    write_file(tmp / "notes.txt", "abc");
    // A missing root gives no files and a single problem, which maps to Gone.
    const auto missing = walk_folder((tmp / "missing").string());
    EXPECT_TRUE(missing.files.empty());
    ASSERT_EQ(missing.problems.size(), 1u);
    EXPECT_EQ(missing.problems[0].error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(file_fault_of_error(missing.problems[0].error), FileFault::Gone);
    // scan_folder returns files only, so only the empty result is checked for an empty folder
    // text.
    EXPECT_TRUE(scan_folder("").empty());
    // A root that is a non-photo file is neither listed nor reported as a problem.
    EXPECT_TRUE(walk_folder((tmp / "notes.txt").string()).problems.empty());
    EXPECT_TRUE(scan_folder((tmp / "notes.txt").string()).empty());
    // A root that is itself a photo is listed as one file, under exactly the text passed.
    const auto one = scan_folder((tmp / "one.jpg").string());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].path, (tmp / "one.jpg").string());
    EXPECT_EQ(one[0].size, 3u);
}

TEST(ScanFolderTimes, WholeSecondsAndNothingBeforeTheEpoch) {
    struct Case {
        const char* name;
        std::int64_t sec;
        long nsec;
        std::optional<std::int64_t> modified;  // none: not listed
    };
    // tv_sec is floored: -0.5 s is stored as -1 s plus 500000000 ns, so the negative seconds
    // exclude the file. 1.9 s keeps tv_sec 1.
    const Case cases[] = {
        {"before.jpg", -86400, 0, std::nullopt},
        {"half-second-before.jpg", -1, 500'000'000, std::nullopt},  // -0.5 s
        {"epoch.jpg", 0, 0, 0},
        {"fraction.jpg", 1, 900'000'000, 1},  // 1.9 s rounds down
        {"recent.jpg", 1'700'000'000, 999'999'999, 1'700'000'000},
    };
    TempDir tmp;
    for (const auto& c : cases) {
        write_file(tmp / c.name, "x");
        set_mtime(tmp / c.name, c.sec, c.nsec);
    }
    std::map<std::string, std::int64_t> listed;
    // Results are keyed by file name, so the walk order plays no part.
    for (const auto& f : scan_folder(tmp.path().string())) {
        listed[fs::path(f.path).filename().string()] = f.modified;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = listed.find(c.name);
        // A case is listed exactly when it expects a time, and an absent case stops here before
        // it->second could be read.
        ASSERT_EQ(it != listed.end(), c.modified.has_value());
        if (c.modified) {
            EXPECT_EQ(it->second, *c.modified);
        }
    }
}

// One-shot SHA-256 into 32 bytes, written as lowercase hex with the high nibble first; for
// example, the byte 0xA5 becomes "a5".
std::string sha256_hex(const std::string& bytes) {
    std::array<unsigned char, 32> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : md) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The i / 251 term moves the sequence off its 256-byte period, so the head and tail windows of a
// long file hold different bytes. Hashing the wrong window would then give a different digest.
// Worked: i=251 gives (7781 + 1) % 256 = 102.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) % 256);
    return s;
}

// The length goes out lowest byte first; for example, 3 becomes one byte 0x03 followed by seven
// zero bytes.
std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

// The expected hex follows the rule the next test checks: the digest of le64(3) followed by the
// three content bytes.
TEST(FileFingerprint, KnownVector) {
    TempDir tmp;
    write_file(tmp / "abc.jpg", "abc");
    EXPECT_EQ(file_fingerprint((tmp / "abc.jpg").string()),
              "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
}

// k is 256 KiB. The digest covers the 8-byte length, the first min(length, k) bytes and, only when
// length exceeds 2k, the last k bytes. Worked: at 2k the tail is not hashed at all, and at 3k+7
// the bytes from k up to 2k+6 are left out.
TEST(FileFingerprint, CoversLengthHeadAndTailOnly) {
    constexpr std::size_t k = 262'144;
    struct Case {
        std::size_t length;
        std::vector<std::size_t> uncovered;  // offsets whose change leaves the fingerprint alone
        std::vector<std::size_t> covered;    // offsets whose change must show
    };
    // Each uncovered offset lies in the gap between the head and tail windows. A covered offset
    // sits at a window edge, or covers a change that only the length prefix would otherwise catch.
    const Case cases[] = {
        {0, {}, {}},
        {1, {}, {0}},
        {k, {}, {0, k - 1}},
        {k + 1, {k}, {k - 1}},
        {2 * k, {k, 2 * k - 1}, {0, k - 1}},
        {2 * k + 1, {k}, {0, k - 1, k + 1, 2 * k}},
        {3 * k + 7, {k, 2 * k}, {k - 1, 2 * k + 7, 3 * k + 6}},
    };
    TempDir tmp;
    const auto file = tmp / "f.jpg";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string content = pattern(c.length);
        std::string hashed = le64(c.length) + content.substr(0, std::min(c.length, k));
        if (c.length > 2 * k) hashed += content.substr(c.length - k);
        write_file(file, content);
        const auto base = file_fingerprint(file.string());
        ASSERT_TRUE(base) << base.error().message();
        EXPECT_EQ(*base, sha256_hex(hashed));
        for (std::size_t offset : c.uncovered) {
            std::string changed = content;
            // Bitwise negation always changes the byte, whatever it held, and the file keeps its
            // length.
            changed[offset] = static_cast<char>(~changed[offset]);
            write_file(file, changed);
            EXPECT_EQ(file_fingerprint(file.string()), base) << "offset " << offset;
        }
        for (std::size_t offset : c.covered) {
            std::string changed = content;
            changed[offset] = static_cast<char>(~changed[offset]);
            write_file(file, changed);
            EXPECT_NE(file_fingerprint(file.string()), base) << "offset " << offset;
        }
    }
}

TEST(FileFingerprint, FailuresCarryTheSystemError) {
    TempDir tmp;
    write_file(tmp / "locked.jpg", "abc");
    ASSERT_EQ(chmod((tmp / "locked.jpg").c_str(), 0), 0);
    ASSERT_EQ(mkfifo((tmp / "pipe.jpg").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::errc error;
        FileFault trouble;  // only a refusal is there to stay
    };
    // A folder passed as a file maps to Gone like a missing one, and only the permission refusal
    // maps to Denied.
    const Case cases[] = {
        {(tmp / "missing.jpg").string(), std::errc::no_such_file_or_directory, FileFault::Gone},
        {tmp.path().string(), std::errc::is_a_directory, FileFault::Gone},
        {(tmp / "locked.jpg").string(), std::errc::permission_denied, FileFault::Denied},
    };
    run_without_dac_override([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            const auto r = file_fingerprint(c.path);
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error() == c.error) << r.error().message();
            EXPECT_EQ(file_fault_of_error(r.error()), c.trouble);
        }
    });
    // A pipe without a writer must not hang the caller; it reads as empty.
    EXPECT_TRUE(file_fingerprint((tmp / "pipe.jpg").string()));
}

TEST(FileFingerprint, FileShorterThanItsReportedLengthFails) {
    // sysfs attribute files report a length of a page but hold fewer bytes: to the reader they are
    // a file that shrank after its length was taken.
    for (const char* path : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                             "/sys/kernel/uevent_seqnum", "/sys/devices/system/cpu/online"}) {
        // The probe file is skipped if stat fails, the read fails, or the stat size is not larger
        // than what was read. Only a file that truly reads short makes the test.
        struct stat st {};
        std::ifstream in(path, std::ios::binary);
        std::ostringstream read;  // not through istreambuf_iterator, where g++ 12 warns falsely
        read << in.rdbuf();
        const std::string bytes = read.str();
        if (stat(path, &st) != 0 || !in || static_cast<std::size_t>(st.st_size) <= bytes.size()) continue;
        const auto r = file_fingerprint(path);
        // On an unexpected success, the message prints the fingerprint that was computed.
        ASSERT_FALSE(r) << *r;
        EXPECT_TRUE(r.error() == std::errc::io_error) << r.error().message();
        // The first suitable file settles the test, and the return skips the GTEST_SKIP below.
        return;
    }
    GTEST_SKIP() << "no sysfs file that reports more bytes than it holds";
}

// Names that are no valid UTF-8 (Latin-1 from older cameras and copied cards), and other odd ones. Hunted:
// a file opened by its path text (no such file on every pass), and two files whose names differ only
// in invalid bytes taken for each other (one uploaded with the other's bytes).
TEST(OddNames, FoundByTextReachedByBytesAndFoundAgainFromTheText) {
    struct Case {
        const char* name;
        std::string relative;                     // bytes below the walked folder
        std::optional<PathLookupError> found_as;  // none: the text finds this very file again
    };
    // Each pair of twins has one invalid byte at the same place, so both share one path text, and
    // looking the text up must refuse rather than pick one.
    const Case cases[] = {
        {"Latin-1 file", "caf\xE9.jpg", std::nullopt},
        {"a longer name that begins with it", "caf\xE9.jpg.jpg", std::nullopt},
        {"Latin-1 folder", "\xC9t\xE9/IMG_0001.JPG", std::nullopt},
        {"twin, one invalid byte", "twin\xE9.jpg", PathLookupError::ambiguous},
        {"twin, another invalid byte", "twin\xE8.jpg", PathLookupError::ambiguous},
        {"twin folder", "dir\xE9/x.jpg", PathLookupError::ambiguous},
        {"other twin folder", "dir\xE8/x.jpg", PathLookupError::ambiguous},
        {"a real U+FFFD in a valid name", "real" + kBad + ".jpg", std::nullopt},
        {"newline", "line\nbreak.jpg", std::nullopt},
        {"NAME_MAX bytes, each one invalid", std::string(NAME_MAX - 4, '\xFF') + ".jpg", std::nullopt},
    };
    TempDir tmp;
    const std::string root = (tmp / "odd").string();
    // Each file holds its own relative name as content, so size and fingerprint show which file
    // was really opened.
    for (const auto& c : cases) write_file(fs::path(root) / c.relative, c.relative);  // own content each

    // Keyed by raw bytes, twins keep separate entries. A map the size of the case list means no
    // two files collapsed into one.
    std::map<std::string, FoundFile> by_bytes;
    for (const auto& f : scan_folder(root)) by_bytes.emplace(f.native, f);
    EXPECT_EQ(by_bytes.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = root + "/" + c.relative;
        const auto it = by_bytes.find(bytes);
        ASSERT_NE(it, by_bytes.end());
        const FoundFile& f = it->second;
        EXPECT_EQ(f.path, root + "/" + path_text(c.relative));
        EXPECT_EQ(f.size, c.relative.size());
        // The content is far shorter than k, so the whole of it is hashed after the length.
        EXPECT_EQ(file_fingerprint(f.native), sha256_hex(le64(c.relative.size()) + c.relative));

        // find_path_text maps the display text back to bytes by searching the folders.
        const auto again = find_path_text(f.path);
        if (c.found_as) {
            ASSERT_FALSE(again) << *again;
            EXPECT_EQ(again.error(), *c.found_as);
            EXPECT_EQ(file_fault_of_error(again.error()), FileFault::BadName);
        } else {
            EXPECT_EQ(again, bytes);
        }
    }
}

TEST(FindPathText, RefusesWhatItCannotTellApart) {
    TempDir tmp;
    const std::string root = tmp.path().string();
    write_file(tmp / "plain.jpg", "x");
    for (const char* name : {"one\xE9.jpg", "a.jpg", "b.jpg", "c.jpg", "d.jpg"})
        write_file(tmp / "five" / name, "x");
    write_file(tmp / "shut/caf\xE9.jpg", "x");
    ASSERT_EQ(chmod((tmp / "shut").c_str(), 0), 0);

    struct Case {
        const char* name;
        std::string text;
        PathSearchLimits limits;
        std::string bytes;  // empty: fails
        std::error_condition error{};
        FileFault trouble = FileFault::Gone;
    };
    // The lookup enum is turned into an error_condition, so it can share the error field with errc
    // values.
    const auto lookup = [](PathLookupError e) { return make_error_code(e).default_error_condition(); };
    using std::errc;
    // The limits are given as component limit then entry limit, as the "too many components" and
    // "entries" cases below show.
    const Case cases[] = {
        // Valid text is its own bytes; nothing is read, so a missing file is the opener's to find.
        {"valid text", root + "/missing/x.jpg", {}, root + "/missing/x.jpg"},
        {"no such name",
         root + "/gone" + kBad + ".jpg",
         {},
         "",
         lookup(PathLookupError::unresolved),
         FileFault::BadName},
        {"folder before the name missing",
         root + "/missing/caf" + kBad + ".jpg",
         {},
         "",
         errc::no_such_file_or_directory},
        {"a file where a folder should be",
         root + "/plain.jpg/caf" + kBad + ".jpg",
         {},
         "",
         errc::not_a_directory},
        {"entries within the limit (five and the two dots)",
         root + "/five/one" + kBad + ".jpg",
         {2048, 7},
         root + "/five/one\xE9.jpg"},
        // Past the limit a match may not be the only one, wherever the listing put it.
        {"entries over the limit",
         root + "/five/one" + kBad + ".jpg",
         {2048, 6},
         "",
         lookup(PathLookupError::unresolved),
         FileFault::BadName},
        // The folder's own path has at least two names: four in all is over a limit of three.
        {"too many components",
         root + "/five/one" + kBad + ".jpg",
         {3, 1000},
         "",
         errc::filename_too_long,
         FileFault::BadName},
        {"a folder that cannot be listed",
         root + "/shut/caf" + kBad + ".jpg",
         {},
         "",
         errc::permission_denied,
         FileFault::Denied},
    };
    run_without_dac_override([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto r = find_path_text(c.text, c.limits);
            // Non-empty bytes mean success is expected; otherwise the error and its fault class
            // are checked.
            if (!c.bytes.empty()) {
                EXPECT_EQ(r, c.bytes) << (r ? *r : r.error().message());
                continue;
            }
            ASSERT_FALSE(r) << *r;
            EXPECT_EQ(r.error(), c.error) << r.error().message();
            EXPECT_EQ(file_fault_of_error(r.error()), c.trouble);
        }
    });
}

TEST(Cards, ProbesEveryEntryOfEachParentInOrder) {
    TempDir tmp;
    const auto p1 = tmp / "media-user";
    const auto p2 = tmp / "run-media-user";
    fs::create_directories(p1 / "EOS_DIGITAL/DCIM/100CANON");
    fs::create_directories(p1 / "B_CARD/DCIM");
    fs::create_directories(p1 / "USB_STICK/Documents");
    fs::create_directories(p1 / "card\xFF/DCIM");
    // A DCIM that is a file, not a folder, does not make a card.
    write_file(p1 / "FILE_DCIM/DCIM", "not a folder");
    write_file(p1 / "plain-file", "");
    fs::create_directories(tmp / "elsewhere/DCIM");
    fs::create_directories(p2);
    fs::create_directory_symlink(tmp / "elsewhere", p2 / "LINKED");
    fs::create_directories(p2 / "A_CARD/real");
    fs::create_directory_symlink(p2 / "A_CARD/real", p2 / "A_CARD/DCIM");

    // A missing parent is passed over, and the parents are probed in the order given.
    const auto cards = detect_cards({p1, tmp / "absent", p2});
    // Within a parent, entries come in bytewise order, uppercase before lowercase, so "card" with
    // its invalid byte follows "EOS_DIGITAL". Both entries of the second parent come after all of
    // the first.
    const std::vector<Card> expected = {
        {"B_CARD", p1 / "B_CARD/DCIM"},        {"EOS_DIGITAL", p1 / "EOS_DIGITAL/DCIM"},
        {"card" + kBad, p1 / "card\xFF/DCIM"}, {"A_CARD", p2 / "A_CARD/DCIM"},  // links are followed
        {"LINKED", p2 / "LINKED/DCIM"},
    };
    EXPECT_EQ(cards, expected);
    // The card path joins its root and DCIM with a single separator.
    EXPECT_EQ(path_text(cards[1].path.native()), (p1 / "EOS_DIGITAL").string() + "/DCIM");
    EXPECT_TRUE(detect_cards({}).empty());
}

TEST(Cards, ProbeNamesTheCardAfterItsRoot) {
    TempDir tmp;
    fs::create_directories(tmp / "CARD/DCIM");
    struct Case {
        std::string root;
        std::optional<Card> card;
    };
    // A trailing separator still names the card after its root. A DCIM folder passed as the root
    // has no DCIM inside it, so it is no card.
    const Case cases[] = {
        {(tmp / "CARD").string(), Card{"CARD", tmp / "CARD/DCIM"}},
        {(tmp / "CARD").string() + "/", Card{"CARD", tmp / "CARD/DCIM"}},
        {(tmp / "CARD/DCIM").string(), std::nullopt},
        {(tmp / "missing").string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        EXPECT_EQ(probe_card(c.root), c.card);
    }
}

TEST(Cards, DefaultParentsAreTheRemovableMediaFolders) {
    const auto parents = default_card_parents();
    ASSERT_FALSE(parents.empty());
    // /media is always the last parent.
    EXPECT_EQ(parents.back(), fs::path("/media"));
    // Three parents means two per-user folders, one under /media and one under /run/media with the
    // same name. Any other count must be exactly one, /media alone.
    if (parents.size() == 3) {
        EXPECT_EQ(parents[0].parent_path(), fs::path("/media"));
        EXPECT_EQ(parents[1].parent_path(), fs::path("/run/media"));
        EXPECT_EQ(parents[0].filename(), parents[1].filename());
    } else {
        EXPECT_EQ(parents.size(), 1u);
    }
}

}  // namespace
}  // namespace zu
