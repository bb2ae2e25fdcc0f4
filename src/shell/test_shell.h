// An in-process stand-in for the desktop shell, for tests of the program's handlers and commands:
// windows, trays and notifications are records; the main thread is the test's thread, which runs
// what `dispatch` queued when it calls run_pending().
//
// start() does what the real shell does at start (the configured window, visible, then the set-up
// step); invoke() feeds one page call through the same bridge the real shell uses.
#pragma once

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "common/guarded.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace zu::shell::test {

class TestWindow final : public Window {
  public:
    TestWindow(std::string label, std::string title);
    const std::string& label() const override { return label_; }
    tl::expected<void, ShellError> show() override;
    tl::expected<void, ShellError> unminimize() override;
    tl::expected<void, ShellError> set_focus() override;
    tl::expected<void, ShellError> hide() override;
    bool is_visible() const override;
    bool is_minimized() const override;
    std::string title() const override { return title_; }

    bool focused() const;
    void minimize();
    // Every call in order ("show", "unminimize", "focus", "hide").
    std::vector<std::string> calls() const;

  private:
    std::string label_;
    std::string title_;
    struct State {
        bool visible = false;
        bool minimized = false;
        bool focused = false;
        std::vector<std::string> calls;
    };
    Guarded<State> state_;
};

class TestTray final : public Tray {
  public:
    explicit TestTray(TrayBuilder builder) : builder_(std::move(builder)), tooltip_(builder_.tooltip) {}
    const std::string& id() const override { return builder_.id; }
    tl::expected<void, ShellError> set_tooltip(std::string text) override;
    std::string tooltip() const;
    const TrayBuilder& built_with() const { return builder_; }

  private:
    TrayBuilder builder_;
    Guarded<std::string> tooltip_;
};

struct Notification {
    std::string title;
    std::string body;
};

class TestApp final : public App, private PagePlatform {
  public:
    // Detached: spawn() starts a real detached thread. Queued: tasks wait in a queue until
    // run_spawned() runs them on the calling thread.
    enum class SpawnMode { Detached, Queued };

    TestApp(Context context, std::filesystem::path data_dir, SpawnMode mode = SpawnMode::Queued);
    ~TestApp() override;

    // Like the real shell's start: the window from the configuration, shown; then the set-up step.
    // Returns the set-up step's result.
    tl::expected<void, std::string> start(Builder builder);

    // One page call from `caller` (the own page in "main" by default); the answer once it is given.
    std::future<Answer> invoke(std::string command, std::string args_text = "{}",
                               Caller caller = Caller{"main", true});
    // The window-manager's close request on a window; true when it was refused.
    bool request_close(std::string_view label);
    // A second start of the program with these arguments.
    void second_start(std::vector<std::string> args, std::string cwd);
    // Chooses a tray menu item.
    void choose_menu_item(std::string_view tray_id, std::string item_id);

    // Runs what dispatch() queued, until the queue is empty.
    void run_pending();
    // Runs queued tasks (SpawnMode::Queued), including ones they queue; returns how many ran. The first
    // `left` tasks queued are left in the queue (loops that never end, such as the tray task).
    int run_spawned(std::size_t left = 0);

    std::optional<int> exit_status() const;
    std::vector<Notification> notifications() const;
    std::shared_ptr<TestTray> test_tray(std::string_view id);
    std::shared_ptr<TestWindow> test_window(std::string_view label);

    // What the folder picker answers next (nothing = cancel) and the addresses opened so far.
    void set_picked_folder(std::optional<std::string> path);
    std::vector<std::string> opened_urls() const;

    // App
    const Context& context() const override { return context_; }
    std::shared_ptr<Window> window(std::string_view label) override;
    tl::expected<void, ShellError> build_tray(TrayBuilder builder) override;
    std::shared_ptr<Tray> tray(std::string_view id) override;
    std::optional<Image> default_window_icon() const override;
    void exit(int status) override;
    bool manage(ManagedState state) override;
    ManagedState state() const override;
    void spawn(std::function<void()> task) override;
    void dispatch(std::function<void()> fn) override;
    tl::expected<std::filesystem::path, ShellError> app_data_dir() const override;
    void notify(std::string title, std::string body) override;

  private:
    void pick_folder(const nlohmann::json& options, Reply reply) override;
    tl::expected<void, std::string> open_url(const std::string& url) override;

    Context context_;
    std::filesystem::path data_dir_;
    SpawnMode mode_;
    Builder builder_;
    std::unique_ptr<XdgAutostart> autostart_;  // under the data folder, when registered
    std::unique_ptr<Bridge> bridge_;

    struct Shared {
        std::map<std::string, std::shared_ptr<TestWindow>, std::less<>> windows;
        std::map<std::string, std::shared_ptr<TestTray>, std::less<>> trays;
        std::vector<Notification> notifications;
        std::optional<int> exit_status;
        ManagedState state;
        std::deque<std::function<void()>> pending;
        std::deque<std::function<void()>> spawned;
        std::optional<std::string> picked_folder;
        std::vector<std::string> opened_urls;
    };
    Guarded<Shared> shared_;
};

}  // namespace zu::shell::test
