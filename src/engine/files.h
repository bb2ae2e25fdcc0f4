// Photo files on disk and on memory cards: the folder walk that finds photos, the content
// fingerprint that recognises duplicates, and the probe that finds inserted cards.
//
// Every function here is stateless and blocking; any thread may call them, several at once. None
// of them changes the current directory or takes a lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace zu {

// One photo file found by a walk. Lives for one pass of the scan.
struct FoundFile {
    std::string path;           // path text; begins with the walked folder's text exactly as passed
    std::uint64_t size = 0;     // bytes, as the directory listing reports it
    std::int64_t modified = 0;  // last-write time, whole seconds since the Unix epoch (never negative)

    bool operator==(const FoundFile&) const = default;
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

// The photo files under folder (a photo file is a regular file whose name photo_mime accepts), in
// depth-first pre-order, entries of a directory in the order the file system lists them. The folder
// itself is followed when it is a symbolic link; links below it are neither listed nor entered.
// Directories that cannot be read are skipped and the walk goes on. Sizes and times come from the
// listing; no file is opened. Files whose last-write time lies before the epoch are left out.
// Never fails: an unreadable or missing folder gives an empty list.
std::vector<FoundFile> scan_folder(const std::string& folder);

// The content fingerprint of a file: 64 lower-case hex digits of the SHA-256 of its length (8 bytes,
// little-endian, as the open file reports it), its first min(length, 262144) bytes and, when the
// length exceeds 524288, its last 262144 bytes. Reads at most 524288 bytes. Fails with the system's
// error on a failed open, length query or read, and with std::errc::io_error when the file turns out
// shorter than its reported length.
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
