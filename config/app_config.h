// The application configuration as data compiled into the program: identity, the one window, the
// package information, packaging data and the one capability with the plugin commands it grants.
// Nothing of it is read from disk at run time.
#pragma once

#include <string_view>
#include <vector>

#include "shell/context.h"

namespace zu::config {

inline constexpr std::string_view kProductName = "Zorbets Uploader";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.kestravo.zorbets.uploader";

struct PackageInfo {
    std::string_view name;
    int major, minor, patch;
    std::string_view authors;
    std::string_view description;
    std::string_view build_name;  // the internal build name
};
inline constexpr PackageInfo kPackage{
    "Zorbets Uploader", 0, 1, 0, "", "Uploads photos from a memory card or a folder to a Zorbets event",
    "zorbets-uploader"};

// Build-time data: the bundle icons in their order, the development address and the page's build folder.
inline constexpr std::string_view kBundleIcons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";
inline constexpr std::string_view kFrontendDist = "../dist";

shell::Identity identity();
shell::WindowConfig main_window();

// The capability resolved: the 117 plugin commands of the default permission sets of core (app, event,
// image, menu, path, resources, tray, webview, window), autostart, dialog, notification and opener,
// granted to the window "main"; and the opener's scope.
shell::Capability capability();

// The application icon as PNG bytes (128 x 128, made from the page's picture).
std::string_view icon_png();

// The whole context with the page's files from `assets`.
shell::Context make_context(shell::AssetProvider assets);

}  // namespace zu::config
