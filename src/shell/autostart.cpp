// Start at login through an XDG autostart entry, and the XDG base directories the shell uses.
#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zu::shell {

namespace fs = std::filesystem;

namespace {

// A base directory from an XDG variable: used only when absolute, as the base-directory rules say.
tl::expected<fs::path, std::string> xdg_base(const char* variable, const char* home_relative) {
    const char* value = std::getenv(variable);
    // A relative or empty value is ignored and the HOME fallback is used instead. HOME must be
    // absolute too.
    if (value != nullptr && value[0] == '/') return fs::path(value);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return tl::unexpected(
            std::string("cannot find the home folder: HOME is not set to an absolute path"));
    }
    return fs::path(home) / home_relative;
}

// A desktop-entry string value: '\' and control characters escaped.
std::string entry_value(std::string_view text) {
    std::string out;
    // Only backslash, newline, tab and carriage return are rewritten. Every other byte, including
    // other control characters and UTF-8, is copied as it is.
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string errno_text(const std::string& what, const fs::path& path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

std::string quote_exec_argument(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        // First pass, the shell-style quoting: a$b becomes "a\$b" inside the quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The value escapes apply before the quoting is read, so every '\' of the quoted form is doubled.
    std::string out;
    // Second pass, over the quoted text: each '\' becomes '\\' and each '%' becomes '%%'. So a$b
    // is finally written as "a\\$b" with its quotes, and 50% as "50%%".
    for (char c : entry_value(quoted)) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

tl::expected<fs::path, std::string> default_autostart_dir() {
    // Fails only when neither XDG_CONFIG_HOME nor HOME is absolute. The error passes through map
    // unchanged.
    return xdg_base("XDG_CONFIG_HOME", ".config").map([](fs::path base) { return base / "autostart"; });
}

tl::expected<fs::path, std::string> default_app_data_dir(const std::string& identifier) {
    return xdg_base("XDG_DATA_HOME", ".local/share").map([&](fs::path base) { return base / identifier; });
}

XdgAutostart::XdgAutostart(fs::path autostart_dir, Identity identity, fs::path program,
                           std::vector<std::string> args)
    : dir_(std::move(autostart_dir)),
      identity_(std::move(identity)),
      program_(std::move(program)),
      args_(std::move(args)) {}

// Named after the identifier, so enable, disable and is_enabled all work on the same file.
fs::path XdgAutostart::entry_path() const { return dir_ / (identity_.identifier + ".desktop"); }

std::string XdgAutostart::entry_text() const {
    // The program path is quoted like any argument, so a path with spaces stays one word on the
    // Exec line.
    std::string exec = quote_exec_argument(program_.string());
    // Piece by piece: `" " + text` makes g++ 12 warn falsely of overlapping copies (-Wrestrict).
    for (const auto& arg : args_) {
        exec += ' ';
        exec += quote_exec_argument(arg);
    }
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=" + entry_value(identity_.product_name) + "\n";
    text += "Exec=" + exec + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    return text;
}

tl::expected<bool, std::string> XdgAutostart::is_enabled() const {
    const fs::path path = entry_path();
    std::ifstream in(path);
    if (!in) {
        std::error_code ec;
        // An entry that cannot be opened counts as switched off only when exists() reports,
        // without error, that the file is absent. An existing file that cannot be read is an
        // error.
        if (!fs::exists(path, ec) && !ec) return false;
        return tl::unexpected("cannot read " + path.string());
    }
    std::string line;
    while (std::getline(in, line)) {
        // Lines are compared whole, so "Hidden = true" or a trailing space does not switch the
        // entry off. An entry with neither line counts as enabled.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

tl::expected<void, std::string> XdgAutostart::enable() const {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return tl::unexpected("cannot create " + dir_.string() + ": " + ec.message());
    // Written beside the entry and renamed over it, so a half-written entry never starts anything.
    const fs::path path = entry_path();
    // ~/.config/autostart/id.desktop is first written as id.desktop.tmp in the same folder, so the
    // rename stays within one file system.
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << entry_text();
        out.flush();
        // The flush comes before the check, so a failed write shows in the stream state while the
        // temporary file is still open.
        if (!out) {
            const int err = errno;
            fs::remove(temp, ec);
            return tl::unexpected(errno_text("cannot write", temp, err));
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        // A separate error code keeps the rename's error for the message.
        fs::remove(temp, ignored);
        return tl::unexpected("cannot write " + path.string() + ": " + ec.message());
    }
    return {};
}

tl::expected<void, std::string> XdgAutostart::disable() const {
    std::error_code ec;
    // remove reports no error for a missing file, so disabling twice succeeds.
    fs::remove(entry_path(), ec);
    if (ec) return tl::unexpected("cannot remove " + entry_path().string() + ": " + ec.message());
    return {};
}

}  // namespace zu::shell
