// Why a photo file could not be reached or read, and whether that will pass by itself. The walk, the
// fingerprint, the path lookup and the storage read all fail with a std::error_code; the scan and the
// upload worker decide by its FileFault what to do about it, never by the message.
//
// Header only, any thread; nothing here touches the file system.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace zu {

// Why a stored path text could not be turned back into the real name of a file.
enum class PathLookupError {
    unresolved = 1,  // no entry of a folder level has the name's text (or the level is too large to read)
    ambiguous,       // several entries of a folder level have the name's text: taking one would be a guess
};

}  // namespace zu

template <>
struct std::is_error_code_enum<zu::PathLookupError> : std::true_type {};

namespace zu {

inline const std::error_category& path_lookup_category() noexcept {
    class Category final : public std::error_category {
      public:
        const char* name() const noexcept override { return "path lookup"; }
        std::string message(int code) const override {
            switch (static_cast<PathLookupError>(code)) {
                case PathLookupError::unresolved:
                    return "no file has this name";
                case PathLookupError::ambiguous:
                    return "several files have this name";
            }
            return "unknown path lookup error";
        }
    };
    static const Category category;
    return category;
}

inline std::error_code make_error_code(PathLookupError e) noexcept {
    return {static_cast<int>(e), path_lookup_category()};
}

// Why a photo file could not be reached, read or sent. Nothing of it reached storage, and the failure
// is the file's, not the service's: callers decide by this code, never by the text.
enum class FileFault : std::uint8_t {
    None,     // not a file fault
    Gone,     // gone, busy or briefly absent (a card pulled, a file being written): it may pass by itself
    Changed,  // the file's size is no longer the one recorded (nor announced to the service)
    Denied,   // the user may not read the file (or a folder on its way): it stays so until the rights change
    BadName,  // the file cannot be found again from its stored name: it stays so until it is renamed
};

// The text shown for a file fault (empty for None). It is also what a failed row stores as its error.
inline std::string_view file_fault_text(FileFault fault) noexcept {
    switch (fault) {
        case FileFault::None:
            return {};
        case FileFault::Gone:
            return "This file is no longer there. Was the card or drive removed?";
        case FileFault::Changed:
            // Short enough that the page's recent list still shows the file's name beside it.
            return "This file changed after it was found, so it was not sent.";
        case FileFault::Denied:
            return "No permission to read this file.";
        case FileFault::BadName:
            return "This file's name can't be read. Rename it.";
    }
    return {};
}

// The fault whose text a stored error is exactly, or None: how the store reads a failed row back.
inline FileFault file_fault_of_text(std::string_view stored_error) noexcept {
    for (const FileFault fault :
         {FileFault::Gone, FileFault::Changed, FileFault::Denied, FileFault::BadName}) {
        if (stored_error == file_fault_text(fault)) return fault;
    }
    return FileFault::None;
}

// The fault of a failed open, read, walk or path lookup: Denied, BadName, else Gone (anything else may
// pass by itself).
inline FileFault file_fault_of_error(std::error_code error) noexcept {
    if (error.category() == path_lookup_category()) return FileFault::BadName;
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return FileFault::Denied;
    }
    // A path the system will not take whole stays too long until it is moved or renamed.
    if (error == std::errc::filename_too_long) return FileFault::BadName;
    return FileFault::Gone;
}

}  // namespace zu
