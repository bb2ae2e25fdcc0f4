// Why a photo file could not be reached or read, and whether that will pass by itself. The walk, the
// fingerprint, the path lookup and the storage read all fail with a std::error_code; the scan and the
// upload worker decide by file_trouble what to do about it, never by the message.
//
// Header only, any thread; nothing here touches the file system.
#pragma once

#include <cerrno>
#include <string>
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

enum class FileTrouble {
    Passing,     // gone, busy or briefly absent (a card pulled, a file being written): try again later
    Permission,  // the user may not read it: retrying will not help until someone changes the rights
    Name,        // its name cannot be turned back into the file: retrying will not help until it is renamed
};

inline FileTrouble file_trouble(std::error_code error) noexcept {
    if (error.category() == path_lookup_category()) return FileTrouble::Name;
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return FileTrouble::Permission;
    }
    // A path the system will not take whole stays too long until it is moved or renamed.
    if (error == std::errc::filename_too_long) return FileTrouble::Name;
    return FileTrouble::Passing;
}

}  // namespace zu
