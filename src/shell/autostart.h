// Start at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop
// (default ~/.config/autostart), starting the program's own file with the given arguments.
// Plain file work; any thread, but not concurrently with itself.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "shell/context.h"

namespace zu::shell {

class XdgAutostart {
  public:
    XdgAutostart(std::filesystem::path autostart_dir, Identity identity, std::filesystem::path program,
                 std::vector<std::string> args);

    // True when our entry is there and not switched off (Hidden=true or X-GNOME-Autostart-enabled=false).
    tl::expected<bool, std::string> is_enabled() const;
    // Writes the entry whole (replacing any older one).
    tl::expected<void, std::string> enable() const;
    // Removes the entry; no entry is fine.
    tl::expected<void, std::string> disable() const;

    std::filesystem::path entry_path() const;
    std::string entry_text() const;

  private:
    std::filesystem::path dir_;
    Identity identity_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
};

// One argument of an Exec line, quoted as desktop entries require: inside double quotes, with
// '"', '`', '$' and '\' escaped by '\', then the value escapes ('\' doubled, newline as \n) and '%'
// doubled for the field codes.
std::string quote_exec_argument(std::string_view arg);

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path, else $HOME/.config/autostart.
tl::expected<std::filesystem::path, std::string> default_autostart_dir();

// $XDG_DATA_HOME (when absolute, else $HOME/.local/share) joined with the identifier.
tl::expected<std::filesystem::path, std::string> default_app_data_dir(const std::string& identifier);

}  // namespace zu::shell
