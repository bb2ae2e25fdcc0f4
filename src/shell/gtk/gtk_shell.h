// The desktop shell on GTK 3: GtkApplication (single instance on the session bus, with a lock file in
// the data folder where no bus can be reached), one window with a WebKitGTK web view showing the page
// from the asset provider under the program's own scheme, the page's command bridge, the tray icon on
// Ayatana AppIndicator (with a GtkStatusIcon where no StatusNotifierItem host runs), libnotify
// notifications, the folder picker, the opener and start at login.
//
// This header names no toolkit type; only the backend's source includes GTK.
#pragma once

#include <tl/expected.hpp>

#include "shell/shell.h"

namespace zu::shell::gtk {

// The scheme and host the page is served under: zorbets://localhost/index.html.
inline constexpr const char* kScheme = "zorbets";
inline constexpr const char* kHost = "localhost";

// Test facility, only in builds configured with ZU_AUTOMATION (the tests' builds; elsewhere the switch
// is an argument like any other, and a start with it is handed to a running instance like any other
// start). Started with this switch, the program can be driven by WebKitWebDriver. The web
// context then allows automation and names every automation session kAutomationSessionName (what a
// WebDriver client asks for as "browserName"); the main view is created controlled by automation and
// is the view each session's "create-web-view" gets; closing that view ends the program; and the start
// is never handed to a running instance (each start with the switch runs on its own). Without the
// switch none of this exists. WebKitWebDriver passes the browser only the arguments the client gives
// ("webkitgtk:browserOptions" "args"), so the client names the switch there.
inline constexpr const char* kAutomationSwitch = "--automation";
inline constexpr const char* kAutomationSessionName = "zorbets-uploader";

// Runs the shell on the calling thread, which becomes the main thread, until the program exits.
// Returns the exit status: the one given to App::exit, 0 for a second start handed to the running
// instance, 101 after the set-up step failed (the shell has then written the message on standard
// error). Returns an error when the shell cannot start at all (no display, or the single-instance name
// cannot be registered on the session bus). Nothing is joined: tasks still running are the caller's to
// end with the process.
tl::expected<int, ShellError> run(Builder builder, Context context, int argc, char** argv);

}  // namespace zu::shell::gtk
