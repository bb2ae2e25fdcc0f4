// photo_mime: tells a photo by its file name and gives its content type. The scan uses it as the
// filter of what counts as a photo; the uploads use it as the content type they announce.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zu {

// "image/jpeg" for .jpg and .jpeg, "image/png" for .png (ASCII case ignored), none otherwise. The
// extension is what follows the last "." of the last path component; a name without a "." or whose
// only "." is its first character has none.
inline std::optional<std::string> photo_mime(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "png") return "image/png";
    return std::nullopt;
}

}  // namespace zu
