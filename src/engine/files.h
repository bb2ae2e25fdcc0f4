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
};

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
