// The in-process stand-in for the desktop shell.
#include "shell/test_shell.h"

namespace zu::shell::test {

TestWindow::TestWindow(std::string label, std::string title)
    : label_(std::move(label)), title_(std::move(title)) {}

tl::expected<void, ShellError> TestWindow::show() {
    std::lock_guard lock(mutex_);
    visible_ = true;
    calls_.push_back("show");
    return {};
}
tl::expected<void, ShellError> TestWindow::unminimize() {
    std::lock_guard lock(mutex_);
    minimized_ = false;
    calls_.push_back("unminimize");
    return {};
}
tl::expected<void, ShellError> TestWindow::set_focus() {
    std::lock_guard lock(mutex_);
    focused_ = visible_ && !minimized_;
    calls_.push_back("focus");
    return {};
}
tl::expected<void, ShellError> TestWindow::hide() {
    std::lock_guard lock(mutex_);
    visible_ = false;
    focused_ = false;
    calls_.push_back("hide");
    return {};
}
bool TestWindow::is_visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}
bool TestWindow::is_minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}
bool TestWindow::focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}
void TestWindow::minimize() {
    std::lock_guard lock(mutex_);
    minimized_ = true;
    focused_ = false;
}
std::vector<std::string> TestWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

tl::expected<void, ShellError> TestTray::set_tooltip(std::string text) {
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(text);
    return {};
}
std::string TestTray::tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
}

TestApp::TestApp(Context context, std::filesystem::path data_dir, SpawnMode mode)
    : context_(std::move(context)), data_dir_(std::move(data_dir)), mode_(mode) {}

TestApp::~TestApp() = default;

tl::expected<void, std::string> TestApp::start(Builder builder) {
    builder_ = std::move(builder);
    if (builder_.services.autostart) {
        autostart_ =
            std::make_unique<XdgAutostart>(data_dir_ / "autostart", context_.identity,
                                           "/usr/bin/zorbets-uploader", *builder_.services.autostart);
    }
    bridge_ = std::make_unique<Bridge>(builder_.services, builder_.command_handler,
                                       static_cast<PagePlatform&>(*this), autostart_.get());
    auto window = std::make_shared<TestWindow>(context_.window.label, context_.window.title);
    window->show();
    window->set_focus();
    {
        std::lock_guard lock(mutex_);
        windows_[context_.window.label] = window;
    }
    if (!builder_.setup_handler) return {};
    return builder_.setup_handler(*this);
}

std::future<Answer> TestApp::invoke(std::string command, std::string args_text, Caller caller) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply(command, [promise](Answer answer) { promise->set_value(std::move(answer)); });
    bridge_->handle(*this, BridgeCall{std::move(command), std::move(args_text), std::move(caller)}, reply);
    return future;
}

bool TestApp::request_close(std::string_view label) {
    auto w = test_window(label);
    if (!w) return false;
    WindowEvent event(WindowEventKind::CloseRequested);
    if (builder_.window_event_handler) builder_.window_event_handler(*w, event);
    if (!event.close_prevented()) {
        std::lock_guard lock(mutex_);
        windows_.erase(std::string(label));
    }
    return event.close_prevented();
}

void TestApp::second_start(std::vector<std::string> args, std::string cwd) {
    if (builder_.services.single_instance) (*builder_.services.single_instance)(*this, args, cwd);
}

void TestApp::choose_menu_item(std::string_view tray_id, std::string item_id) {
    auto t = test_tray(tray_id);
    if (t && t->built_with().on_menu) t->built_with().on_menu(*this, MenuEvent{std::move(item_id)});
}

void TestApp::run_pending() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (pending_.empty()) return;
            fn = std::move(pending_.front());
            pending_.pop_front();
        }
        fn();
    }
}

int TestApp::run_spawned(std::size_t left) {
    int ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (spawned_.size() <= left) return ran;
            const auto next = spawned_.begin() + static_cast<std::ptrdiff_t>(left);
            fn = std::move(*next);
            spawned_.erase(next);
        }
        fn();
        ++ran;
    }
}

std::optional<int> TestApp::exit_status() const {
    std::lock_guard lock(mutex_);
    return exit_status_;
}
std::vector<Notification> TestApp::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}
std::shared_ptr<TestTray> TestApp::test_tray(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = trays_.find(id);
    return it == trays_.end() ? nullptr : it->second;
}
std::shared_ptr<TestWindow> TestApp::test_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}
void TestApp::set_picked_folder(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    picked_folder_ = std::move(path);
}
std::vector<std::string> TestApp::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

std::shared_ptr<Window> TestApp::window(std::string_view label) { return test_window(label); }

tl::expected<void, ShellError> TestApp::build_tray(TrayBuilder builder) {
    std::lock_guard lock(mutex_);
    if (trays_.count(builder.id) != 0)
        return tl::unexpected(ShellError{"a tray icon with the id " + builder.id + " exists"});
    const std::string id = builder.id;
    trays_[id] = std::make_shared<TestTray>(std::move(builder));
    return {};
}

std::shared_ptr<Tray> TestApp::tray(std::string_view id) { return test_tray(id); }

std::optional<Image> TestApp::default_window_icon() const {
    if (context_.icon_png.empty()) return std::nullopt;
    return Image{std::vector<std::uint8_t>(4, 0xff), 1, 1};
}

void TestApp::exit(int status) {
    std::lock_guard lock(mutex_);
    if (!exit_status_) exit_status_ = status;
}

bool TestApp::manage(ManagedState state) {
    std::lock_guard lock(mutex_);
    if (state_) return false;
    state_ = std::move(state);
    return true;
}

ManagedState TestApp::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void TestApp::spawn(std::function<void()> task) {
    if (mode_ == SpawnMode::Detached) {
        std::thread(std::move(task)).detach();
        return;
    }
    std::lock_guard lock(mutex_);
    spawned_.push_back(std::move(task));
}

void TestApp::dispatch(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(fn));
}

tl::expected<std::filesystem::path, ShellError> TestApp::app_data_dir() const { return data_dir_; }

void TestApp::notify(std::string title, std::string body) {
    std::lock_guard lock(mutex_);
    notifications_.push_back({std::move(title), std::move(body)});
}

void TestApp::pick_folder(const nlohmann::json&, Reply reply) {
    std::optional<std::string> picked;
    {
        std::lock_guard lock(mutex_);
        picked = picked_folder_;
    }
    if (picked) {
        reply.resolve(*picked);
    } else {
        reply.resolve(nullptr);
    }
}

tl::expected<void, std::string> TestApp::open_url(const std::string& url) {
    std::lock_guard lock(mutex_);
    opened_urls_.push_back(url);
    return {};
}

}  // namespace zu::shell::test
