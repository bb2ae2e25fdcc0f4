// The in-process stand-in for the desktop shell.
#include "shell/test_shell.h"

namespace zu::shell::test {

// A new window starts hidden, not minimized and unfocused; start() shows and focuses it.
TestWindow::TestWindow(std::string label, std::string title)
    : label_(std::move(label)), title_(std::move(title)) {}

tl::expected<void, ShellError> TestWindow::show() {
    auto state = state_.lock();
    state->visible = true;
    state->calls.push_back("show");
    return {};
}
tl::expected<void, ShellError> TestWindow::unminimize() {
    auto state = state_.lock();
    state->minimized = false;
    state->calls.push_back("unminimize");
    return {};
}
// Focus takes only on a visible, unminimized window. After minimize(), set_focus() leaves focused
// false but still records "focus"; unminimize() then set_focus() makes it true.
tl::expected<void, ShellError> TestWindow::set_focus() {
    auto state = state_.lock();
    state->focused = state->visible && !state->minimized;
    state->calls.push_back("focus");
    return {};
}
// Hiding also drops focus, so a later show() needs set_focus() again.
tl::expected<void, ShellError> TestWindow::hide() {
    auto state = state_.lock();
    state->visible = false;
    state->focused = false;
    state->calls.push_back("hide");
    return {};
}
bool TestWindow::is_visible() const { return state_.lock()->visible; }
bool TestWindow::is_minimized() const { return state_.lock()->minimized; }
bool TestWindow::focused() const { return state_.lock()->focused; }
// A test hook: it is not recorded in calls(), and it drops focus the way a real minimize would.
void TestWindow::minimize() {
    auto state = state_.lock();
    state->minimized = true;
    state->focused = false;
}
std::vector<std::string> TestWindow::calls() const { return state_.lock()->calls; }

tl::expected<void, ShellError> TestTray::set_tooltip(std::string text) {
    *tooltip_.lock() = std::move(text);
    return {};
}
std::string TestTray::tooltip() const { return *tooltip_.lock(); }

TestApp::TestApp(Context context, std::filesystem::path data_dir, SpawnMode mode)
    : context_(std::move(context)), data_dir_(std::move(data_dir)), mode_(mode) {}

TestApp::~TestApp() = default;

// The autostart service is built first because the Bridge takes its pointer, which is null when
// autostart is not registered. The window is then shown, focused and stored, and the set-up
// handler runs last; without one, start succeeds.
tl::expected<void, std::string> TestApp::start(Builder builder) {
    builder_ = std::move(builder);
    if (builder_.services.autostart) {
        autostart_ =
            std::make_unique<XdgAutostart>(data_dir_ / "autostart", context_.identity,
                                           "/usr/bin/zorbets-uploader", *builder_.services.autostart);
    }
    // The Bridge reaches the private PagePlatform base, so its folder picker and link opening land
    // in pick_folder() and open_url() below.
    bridge_ = std::make_unique<Bridge>(builder_.services, builder_.command_handler,
                                       static_cast<PagePlatform&>(*this), autostart_.get());
    auto window = std::make_shared<TestWindow>(context_.window.label, context_.window.title);
    window->show();
    window->set_focus();
    shared_.lock()->windows[context_.window.label] = window;
    if (!builder_.setup_handler) return {};
    return builder_.setup_handler(*this);
}

// The promise is shared with the sink that every Reply copy holds. If the bridge keeps no copy and
// gives no answer, the State destructor rejects the call when `reply` goes out of scope, so the
// future is still set, and never twice.
std::future<Answer> TestApp::invoke(std::string command, std::string args_text, Caller caller) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply(command, [promise](Answer answer) { promise->set_value(std::move(answer)); });
    bridge_->handle(*this, BridgeCall{std::move(command), std::move(args_text), std::move(caller)}, reply);
    return future;
}

// An unknown label returns false. Unless the handler calls prevent_close(), the window is erased,
// and later window() lookups of it return null.
bool TestApp::request_close(std::string_view label) {
    auto w = test_window(label);
    if (!w) return false;
    WindowEvent event(WindowEventKind::CloseRequested);
    if (builder_.window_event_handler) builder_.window_event_handler(*w, event);
    if (!event.close_prevented()) shared_.lock()->windows.erase(std::string(label));
    return event.close_prevented();
}

void TestApp::second_start(std::vector<std::string> args, std::string cwd) {
    if (builder_.services.single_instance) (*builder_.services.single_instance)(*this, args, cwd);
}

// An unknown tray, or one built without a menu handler, ignores the choice.
void TestApp::choose_menu_item(std::string_view tray_id, std::string item_id) {
    auto t = test_tray(tray_id);
    if (t && t->built_with().on_menu) t->built_with().on_menu(*this, MenuEvent{std::move(item_id)});
}

// Each function is taken off the queue under the guard and run outside it, so it may dispatch()
// again. Those are run by this same loop, which ends only when the queue is empty.
void TestApp::run_pending() {
    for (;;) {
        std::function<void()> fn;
        {
            auto shared = shared_.lock();
            if (shared->pending.empty()) return;
            fn = std::move(shared->pending.front());
            shared->pending.pop_front();
        }
        fn();
    }
}

// Always takes the entry at index `left`. With [A, B, C] and left = 1, it runs B, then C, returns
// 2 and leaves A. Tasks appended by a running task are run in the same loop.
int TestApp::run_spawned(std::size_t left) {
    int ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            auto shared = shared_.lock();
            if (shared->spawned.size() <= left) return ran;
            const auto next = shared->spawned.begin() + static_cast<std::ptrdiff_t>(left);
            fn = std::move(*next);
            shared->spawned.erase(next);
        }
        fn();
        ++ran;
    }
}

std::optional<int> TestApp::exit_status() const { return shared_.lock()->exit_status; }
std::vector<Notification> TestApp::notifications() const { return shared_.lock()->notifications; }
std::shared_ptr<TestTray> TestApp::test_tray(std::string_view id) {
    auto shared = shared_.lock();
    auto it = shared->trays.find(id);
    return it == shared->trays.end() ? nullptr : it->second;
}
std::shared_ptr<TestWindow> TestApp::test_window(std::string_view label) {
    auto shared = shared_.lock();
    auto it = shared->windows.find(label);
    return it == shared->windows.end() ? nullptr : it->second;
}
void TestApp::set_picked_folder(std::optional<std::string> path) {
    shared_.lock()->picked_folder = std::move(path);
}
std::vector<std::string> TestApp::opened_urls() const { return shared_.lock()->opened_urls; }

std::shared_ptr<Window> TestApp::window(std::string_view label) { return test_window(label); }

// The id is copied before the builder is moved into the tray; an id already taken is refused and
// leaves the map as it was.
tl::expected<void, ShellError> TestApp::build_tray(TrayBuilder builder) {
    auto shared = shared_.lock();
    if (shared->trays.count(builder.id) != 0)
        return tl::unexpected(ShellError{"a tray icon with the id " + builder.id + " exists"});
    const std::string id = builder.id;
    shared->trays[id] = std::make_shared<TestTray>(std::move(builder));
    return {};
}

std::shared_ptr<Tray> TestApp::tray(std::string_view id) { return test_tray(id); }

// When the context has icon bytes, it returns a single opaque white 1×1 pixel; the bytes
// themselves are not read.
std::optional<Image> TestApp::default_window_icon() const {
    if (context_.icon_png.empty()) return std::nullopt;
    return Image{std::vector<std::uint8_t>(4, 0xff), 1, 1};
}

// Only the first status is kept, and nothing is stopped; tests read it through exit_status().
void TestApp::exit(int status) {
    auto shared = shared_.lock();
    if (!shared->exit_status) shared->exit_status = status;
}

bool TestApp::manage(ManagedState state) {
    auto shared = shared_.lock();
    if (shared->state) return false;
    shared->state = std::move(state);
    return true;
}

ManagedState TestApp::state() const { return shared_.lock()->state; }

// In Queued mode nothing runs until run_spawned(); Detached starts a real thread that the test
// cannot join.
void TestApp::spawn(std::function<void()> task) {
    if (mode_ == SpawnMode::Detached) {
        std::thread(std::move(task)).detach();
        return;
    }
    shared_.lock()->spawned.push_back(std::move(task));
}

// Only queues the function; it runs when the test thread calls run_pending().
void TestApp::dispatch(std::function<void()> fn) { shared_.lock()->pending.push_back(std::move(fn)); }

tl::expected<std::filesystem::path, ShellError> TestApp::app_data_dir() const { return data_dir_; }

void TestApp::notify(std::string title, std::string body) {
    shared_.lock()->notifications.push_back({std::move(title), std::move(body)});
}

// Answers at once with the path set by set_picked_folder(), or JSON null as a cancel; the options
// are ignored, and the choice stays for later calls.
void TestApp::pick_folder(const nlohmann::json&, Reply reply) {
    const std::optional<std::string> picked = shared_.lock()->picked_folder;
    if (picked) {
        reply.resolve(*picked);
    } else {
        reply.resolve(nullptr);
    }
}

// Records the address and never fails.
tl::expected<void, std::string> TestApp::open_url(const std::string& url) {
    shared_.lock()->opened_urls.push_back(url);
    return {};
}

}  // namespace zu::shell::test
