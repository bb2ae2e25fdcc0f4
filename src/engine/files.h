// Photo files on disk and on memory cards: the folder walk that finds photos, the lookup that finds a
// file again from the path text a row keeps, the content fingerprint that recognises duplicates, and
// the probe that finds inserted cards.
//
// Every function here is stateless and blocking; any thread may call them, several at once. None
// of them changes the current directory or takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "common/file_trouble.h"  // the errors of find_path_text, and how to take any of these errors

namespace zu {

// One photo file found by a walk. Lives for one pass of the scan.
struct FoundFile {
    std::string path;           // path text; begins with the path text of the walked folder as passed
    std::uint64_t size = 0;     // bytes, as the directory listing reports it
    std::int64_t modified = 0;  // last-write time, whole seconds since the Unix epoch (never negative)
    // The real bytes of the path, to open the file by: the walked folder exactly as passed, then the
    // names as the file system lists them. The same as path when every name is valid UTF-8; the path
    // text of a name that is not can name no file at all, or another one.
    std::string native{};

    bool operator==(const FoundFile&) const = default;
};

// Something a walk could not read, and the system's error: a folder that cannot be opened or listed
// (including the walked folder itself), or an entry whose type or metadata cannot be read. Whatever is
// under it is missing from the walk's files.
struct WalkProblem {
    std::string path;    // path text, as FoundFile::path
    std::string native;  // real bytes, as FoundFile::native
    std::error_code error;

    bool operator==(const WalkProblem&) const = default;
};

struct FolderWalk {
    std::vector<FoundFile> files;
    std::vector<WalkProblem> problems;  // in walk order
    // The directories whose entries were listed (real bytes, the keys of FolderMemory), and for each file
    // the index of the one it was listed in.
    std::vector<std::string> listed;
    std::vector<std::size_t> listed_in;
};

// What a directory's own metadata says of it: which directory it is and when its entries last changed.
// Adding, removing or renaming an entry moves both times; a rename of the directory, or a new directory
// in its place (a card mounted again), gives it another change time or identity. The change time is the
// kernel's and cannot be set back, so a tool that restores the modification time is still seen.
struct FolderStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_s = 0, modified_ns = 0;
    std::int64_t changed_s = 0, changed_ns = 0;

    bool operator==(const FolderStamp&) const = default;
};

// How long after its last change a directory's listing is trusted to hold every entry it has. Times
// are kept as coarse as whole seconds or two (FAT) on some file systems, and a network server's clock
// may run behind ours: an entry added just after a listing can leave the stamp as it was, so a
// directory listed within this many seconds of its last change is listed again at the next walk.
inline constexpr std::int64_t kFolderSettleSeconds = 10;

// One directory as the last walk that reached it saw it.
struct KnownFolder {
    FolderStamp stamp;
    std::vector<std::string> subfolders;  // names, in listing order
    std::uint64_t photos = 0;             // photo files at its last listing
    std::uint64_t listed_at = 0;          // the walk number of its last listing (0: never listed)
    std::uint64_t reached_at = 0;         // the walk number of the last walk that reached it
    // Listed at the next walk whatever its stamp says: changed too recently to trust, a listing that
    // failed part-way, or the caller's say (a photo in it that could not be taken yet).
    bool relist = true;
};

// What walks of one folder tree remember from one to the next, so that a walk lists again only the
// directories that changed since (and those marked to be listed again); the others give their
// subdirectories from memory and no files. The caller owns it and uses it from one thread at a time.
struct FolderMemory {
    std::unordered_map<std::string, KnownFolder> folders;  // by real bytes of the path, as walked
};

// The walk of walk_folder, listing only what changed since the walk that last used `memory`: every
// directory of the tree is still opened and examined (one fstat each), but only those that are new,
// changed, or marked to be listed again are read, and only their photo files are returned; every
// problem is reported as walk_folder reports it. `now` is the clock's whole seconds, to tell a recent
// change (kFolderSettleSeconds); `walk` is the caller's number of this walk, growing from walk to walk.
// Directories the walk no longer reaches are forgotten. Files in listed directories come in the order
// walk_folder gives them.
FolderWalk walk_folder(const std::string& folder, FolderMemory& memory, std::int64_t now, std::uint64_t walk);

// One memory card that is present now.
struct Card {
    std::string name;            // path text of the card root's last component, e.g. "EOS_DIGITAL"
    std::filesystem::path path;  // the card root joined with "DCIM"

    bool operator==(const Card&) const = default;
};

// The text form of a path: its bytes as UTF-8, each invalid sequence (a maximal ill-formed subpart)
// replaced by U+FFFD. Valid UTF-8 passes through unchanged.
// A card's DCIM path text is path_text(card.path.native()).
std::string path_text(std::string_view bytes);

// The photo files under folder, given by its real bytes (a photo file is a regular file whose name
// photo_mime accepts), in depth-first pre-order, entries of a directory in the order the file system
// lists them. The folder itself is followed when it is a symbolic link; links below it are neither
// listed nor entered. What cannot be read is reported as a problem and the walk goes on; a folder that
// vanishes or fails midway keeps what was listed before. Sizes and times come from the listing; no file
// is opened. Files whose last-write time lies before the epoch are left out. A folder that is a photo
// file gives that file alone; one that is any other file gives nothing.
FolderWalk walk_folder(const std::string& folder);

// The files of walk_folder, without its problems.
std::vector<FoundFile> scan_folder(const std::string& folder);

// How far find_path_text may go before it gives up. The defaults hold every path the system can open.
struct PathSearchLimits {
    std::size_t components = 2048;              // names in the text, separators aside
    std::size_t entries_per_level = 1'000'000;  // entries read from one folder to match one name
};

// The real bytes of the path whose path text is `text`, as the text is all that a file row keeps. A text
// without U+FFFD is its own bytes (nothing is read). Otherwise each name holding U+FFFD is matched
// against the entries of its folder whose name has that text; exactly one must match. Fails with
// PathLookupError::unresolved when none matches or the folder holds more entries than the limit,
// PathLookupError::ambiguous when several do (two names that differ only in bytes that are not UTF-8
// are never taken for each other), std::errc::filename_too_long over the component limit, and with
// the system's error when a folder cannot be listed. Links along the path are followed, as opening
// the path would.
tl::expected<std::string, std::error_code> find_path_text(const std::string& text,
                                                          const PathSearchLimits& limits = {});

// The content fingerprint of a file, given by its real bytes: 64 lower-case hex digits of the SHA-256
// of its length (8 bytes, little-endian, as the open file reports it), its first min(length, 262144)
// bytes and, when the length exceeds 524288, its last 262144 bytes. Reads at most 524288 bytes. Fails
// with the system's error on a failed open, length query or read, and with std::errc::io_error when
// the file turns out shorter than its reported length.
tl::expected<std::string, std::error_code> file_fingerprint(const std::string& path);

// The folders whose direct subdirectories are the removable-media mount roots probed for cards:
// /media/<user>, /run/media/<user> and /media, where <user> is the login name of the process's real
// user (the first two are left out when it has none).
std::vector<std::filesystem::path> default_card_parents();

// The cards present now: every entry directly inside each parent, parents in the given order and
// names sorted bytewise within a parent, that probe_card accepts. Missing or unreadable parents give
// no cards. Nothing reads the mount table.
std::vector<Card> detect_cards(const std::vector<std::filesystem::path>& parents = default_card_parents());

// A card when root joined with "DCIM" is a directory (links followed); none when it is not or cannot
// be examined.
std::optional<Card> probe_card(const std::filesystem::path& root);

}  // namespace zu
