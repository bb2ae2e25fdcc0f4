// The application shell as the program sees it: one window showing the page, a tray icon with a
// menu, notifications, page services (folder picker, opener, start at login), single instance, the
// page's command bridge, detached tasks and one shared value handed to every command.
//
// This header is platform-neutral: it names no toolkit. A backend (the GTK one in src/shell/gtk, the
// in-process double in src/shell/test_shell.h) implements `App` and runs a `Builder`.
//
// Threads: handlers (set-up, window events, tray menu, second start, the command dispatcher) run on
// the shell's main thread. `App` may be called from any thread. The window's actions (show, unminimize,
// set focus, hide), the tray's tooltip and notifications asked for off the main thread are carried
// onto it through the backend's one dispatch function, and answer success at once (their failures are
// ignored by contract anyway). The window's queries (is_visible, is_minimized, title) answer on the main
// thread only: they read the toolkit's state directly, so call them from a handler or a dispatched
// function, never from a task.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeinfo>
#include <vector>

#include "shell/context.h"

namespace zu::shell {

// What a shell operation that fails returns: a description for people, never parsed.
struct ShellError {
    std::string message;
};

// One answer to one page call: a JSON value, or a rejection whose value is a JSON string.
struct Answer {
    bool ok = false;
    std::string json;  // the JSON text of the value, or of the rejection string
};

// The reply handle of one command call. Copies share one call; the first answer wins and every later
// one is ignored, so the page's promise settles exactly once. Any thread may answer. A call whose last
// handle goes away unanswered is rejected, so the page never waits forever.
class Reply {
  public:
    using Sink = std::function<void(Answer)>;

    Reply(std::string command, Sink sink);

    // Answers with a JSON value (members keep their order). Returns false when already answered.
    bool resolve(const nlohmann::ordered_json& value) const;
    // Answers with a value given as JSON text, sent as it stands.
    bool resolve_json_text(std::string json_text) const;
    // Rejects with the text as a JSON string.
    bool reject(std::string_view message) const;

    const std::string& command() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The one value registered as shared state (the program's engine), handed to every command.
class ManagedState {
  public:
    ManagedState() = default;
    template <class T>
    static ManagedState of(std::shared_ptr<T> value) {
        ManagedState s;
        s.type_ = &typeid(T);
        s.value_ = std::move(value);
        return s;
    }
    // The value when one of type T is registered, else null.
    template <class T>
    std::shared_ptr<T> get() const {
        if (!value_ || type_ == nullptr || *type_ != typeid(T)) return nullptr;
        return std::static_pointer_cast<T>(value_);
    }
    explicit operator bool() const { return static_cast<bool>(value_); }

  private:
    const std::type_info* type_ = nullptr;
    std::shared_ptr<void> value_;
};

class App;

// One call of a command that is not a plugin command, as the dispatcher receives it.
struct Invocation {
    std::string command;    // byte-exact as the page sent it
    std::string args_text;  // the argument object's JSON text as sent (key order kept)
    nlohmann::json args;    // the same object, parsed
    ManagedState state;     // the registered shared state, or empty before registration
    Reply reply;
};

// The program's command dispatcher: returns true when it knows the command, and then answers the
// reply exactly once (now or later from a task); false leaves the call to the shell, which rejects
// it with "Command {name} not found".
using CommandHandler = std::function<bool(App&, Invocation&)>;

class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual tl::expected<void, ShellError> show() = 0;
    virtual tl::expected<void, ShellError> unminimize() = 0;
    virtual tl::expected<void, ShellError> set_focus() = 0;
    virtual tl::expected<void, ShellError> hide() = 0;
    // Queries the page may make; they answer for the moment of the call. Main thread only.
    virtual bool is_visible() const = 0;
    virtual bool is_minimized() const = 0;
    virtual std::string title() const = 0;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused };

class WindowEvent {
  public:
    explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
    WindowEventKind kind() const { return kind_; }
    // Refuses a close request: the window stays.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

  private:
    WindowEventKind kind_;
    bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// A menu item: id, text, enabled; no accelerator.
struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct Menu {
    std::vector<MenuItem> items;
};

struct MenuEvent {
    std::string id;  // the chosen item's id
};

using MenuHandler = std::function<void(App&, const MenuEvent&)>;

// An image as RGBA pixels, 4 bytes per pixel, rows top to bottom.
struct Image {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

struct TrayBuilder {
    std::string id;
    Menu menu;
    std::string tooltip;
    MenuHandler on_menu;
    std::optional<Image> icon;
};

class Tray {
  public:
    virtual ~Tray() = default;
    virtual const std::string& id() const = 0;
    virtual tl::expected<void, ShellError> set_tooltip(std::string text) = 0;
};

// The running application, as handlers and tasks reach it. Lives until the process ends.
class App {
  public:
    virtual ~App() = default;

    virtual const Context& context() const = 0;

    // The window with this label, or null.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    // A menu item; fails on an empty id.
    virtual tl::expected<MenuItem, ShellError> menu_item(std::string id, std::string text, bool enabled);

    // Builds a tray icon and keeps it under its id; fails when the id is taken or the icon cannot be made.
    virtual tl::expected<void, ShellError> build_tray(TrayBuilder builder) = 0;
    // The tray icon built with this id, or null.
    virtual std::shared_ptr<Tray> tray(std::string_view id) = 0;

    // The application's default window icon, when the shell has one.
    virtual std::optional<Image> default_window_icon() const = 0;

    // Ends the event loop; the program ends with this status. Any thread.
    virtual void exit(int status) = 0;

    // Registers the shared state; false (and nothing changed) when one is already registered.
    virtual bool manage(ManagedState state) = 0;
    virtual ManagedState state() const = 0;

    // Runs a task on a detached thread of its own. Any thread.
    virtual void spawn(std::function<void()> task) = 0;
    // Runs a function on the main thread (soon, in order). Any thread.
    virtual void dispatch(std::function<void()> fn) = 0;

    // The application data directory: $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
    virtual tl::expected<std::filesystem::path, ShellError> app_data_dir() const = 0;

    // Shows a desktop notification under the application's name and icon; failures are ignored.
    virtual void notify(std::string title, std::string body) = 0;
};

using SetupHandler = std::function<tl::expected<void, std::string>(App&)>;
using SecondInstanceHandler =
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;

// The services and handlers a backend runs with. A page service that is not registered answers its
// plugin commands as not found.
struct Services {
    std::optional<SecondInstanceHandler> single_instance;
    bool dialog = false;
    bool notification = false;
    bool opener = false;
    bool open_links_in_default_program = false;         // the opener's link-click rule
    std::optional<std::vector<std::string>> autostart;  // extra launch arguments when registered
};

class Builder {
  public:
    Builder& single_instance(SecondInstanceHandler on_second_start);
    Builder& dialog();
    Builder& notification();
    Builder& opener(bool open_links_in_default_program);
    Builder& autostart(std::vector<std::string> extra_args);
    Builder& setup(SetupHandler handler);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& invoke_handler(CommandHandler handler);

    Services services;
    SetupHandler setup_handler;
    WindowEventHandler window_event_handler;
    CommandHandler command_handler;
};

// What the shell writes on standard error when the set-up step fails; the program then ends with
// status 101.
std::string setup_failure_message(std::string_view error);
inline constexpr int kSetupFailureStatus = 101;

}  // namespace zu::shell
