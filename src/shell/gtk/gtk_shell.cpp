// The desktop shell on GTK 3, WebKitGTK 4.1, Ayatana AppIndicator and libnotify.
//
// One way onto the main thread: post() (an idle source on the default main context). Every answer to
// the page and every window, tray or notification call made from another thread goes through it.
#include "shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "common/failure_log.h"
#include "common/guarded.h"
#include "shell/autostart.h"
#include "shell/bridge.h"
#include "shell/page_restarts.h"

namespace zu::shell::gtk {

namespace {

constexpr const char* kHandlerName = "zuBridge";

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Queues a function for the main thread, in order.
void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs now when on the main thread, else queues it there.
void on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
    } else {
        post(std::move(fn));
    }
}

std::string page_origin() { return std::string(kScheme) + "://" + kHost; }

bool is_own_page(const char* uri) {
    if (uri == nullptr) return false;
    const std::string prefix = page_origin() + "/";
    return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

std::string content_type(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [ext, type] : types) {
        if (path.ends_with(ext)) return std::string(type);
    }
    return "application/octet-stream";
}

// The bridge in the page: __SHELL_INTERNALS__.invoke(cmd, args, options) returns a promise that
// resolves with the command's reply or rejects with its error value. Calls travel as JSON text, so
// argument objects keep their key order.
const char* kBridgeScript = R"JS((function () {
  if (location.protocol !== "zorbets:" || window.__SHELL_INTERNALS__) return;
  const handler = window.webkit.messageHandlers.zuBridge;
  function invoke(cmd, args, options) {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return handler.postMessage(text).then(function (reply) {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.value;
    });
  }
  Object.defineProperty(window, "__SHELL_INTERNALS__", {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();)JS";

// The page's alert and confirm as the program's own message dialog, modal to the main window and
// titled with the program's name rather than the web view's "JavaScript - <address>": the buttons and
// answers are the web view's own (an alert is closed; a confirm is true only for OK, and closing the
// dialog is Cancel). Answered without a nested main loop: the page waits while the program runs on.
// Prompts and leave-page questions, which the page never asks, stay the web view's.
gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer title) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
    GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
    GtkWidget* box = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
        confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_CLOSE, "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), static_cast<const char*>(title));
    gtk_dialog_set_default_response(GTK_DIALOG(box), confirm ? GTK_RESPONSE_OK : GTK_RESPONSE_CLOSE);
    // The page is released however the dialog goes, also when it is destroyed unanswered.
    g_object_set_data_full(G_OBJECT(box), "zu-script-dialog", webkit_script_dialog_ref(dialog),
                           [](gpointer d) {
                               webkit_script_dialog_close(static_cast<WebKitScriptDialog*>(d));
                               webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(d));
                           });
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer) {
                         auto* d = static_cast<WebKitScriptDialog*>(
                             g_object_get_data(G_OBJECT(shown), "zu-script-dialog"));
                         if (webkit_script_dialog_get_dialog_type(d) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
                             webkit_script_dialog_confirm_set_confirmed(d, response == GTK_RESPONSE_OK);
                         gtk_widget_destroy(GTK_WIDGET(shown));
                     }),
                     nullptr);
    gtk_widget_show(box);
    return TRUE;
}

GdkPixbuf* pixbuf_from_png(const std::string& png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

std::optional<Image> image_from_pixbuf(GdkPixbuf* source) {
    if (source == nullptr) return std::nullopt;
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
    if (rgba == nullptr) return std::nullopt;
    Image image;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.reserve(static_cast<size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
        const guchar* row = pixels + static_cast<ptrdiff_t>(y) * stride;
        image.rgba.insert(image.rgba.end(), row, row + static_cast<ptrdiff_t>(image.width) * 4);
    }
    g_object_unref(rgba);
    return image;
}

GdkPixbuf* pixbuf_from_image(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
        return nullptr;
    }
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                  image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

class GtkShell;

class MainWindow final : public Window {
  public:
    MainWindow(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}
    const std::string& label() const override { return label_; }

    tl::expected<void, ShellError> show() override {
        on_main([w = window_] { gtk_widget_show(GTK_WIDGET(w)); });
        return {};
    }
    tl::expected<void, ShellError> unminimize() override {
        on_main([w = window_] { gtk_window_deiconify(w); });
        return {};
    }
    tl::expected<void, ShellError> set_focus() override {
        on_main([w = window_] { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
        return {};
    }
    tl::expected<void, ShellError> hide() override {
        on_main([w = window_] { gtk_widget_hide(GTK_WIDGET(w)); });
        return {};
    }
    // Queries answer on the main thread only (the bridge asks from there).
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    bool is_minimized() const override {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    std::string title() const override {
        const char* t = gtk_window_get_title(window_);
        return t != nullptr ? t : "";
    }

  private:
    std::string label_;
    GtkWindow* window_;
};

// A tray icon: a StatusNotifierItem through Ayatana AppIndicator, whose title carries the tooltip.
// Where no StatusNotifierItem host runs, Ayatana asks its class for a fallback icon; ours is a
// GtkStatusIcon with the same menu and the text as its real tooltip.
class TrayIcon final : public Tray {
  public:
    TrayIcon(App& app, TrayBuilder builder, const std::string& icon_dir, const std::string& icon_name)
        : app_(app), builder_(std::move(builder)) {
        menu_ = GTK_MENU(gtk_menu_new());
        g_object_ref_sink(menu_);
        for (const auto& item : builder_.menu.items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            g_object_set_data_full(G_OBJECT(widget), "zu-item-id", g_strdup(item.id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer self) {
                                 static_cast<TrayIcon*>(self)->activated(
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(w), "zu-item-id")));
                             }),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
        }
        gtk_widget_show_all(GTK_WIDGET(menu_));
        if (builder_.icon) pixbuf_ = pixbuf_from_image(*builder_.icon);

        AppIndicatorClass* klass = APP_INDICATOR_CLASS(g_type_class_ref(APP_INDICATOR_TYPE));
        klass->fallback = &TrayIcon::fallback;
        klass->unfallback = &TrayIcon::unfallback;
        g_type_class_unref(klass);

        indicator_ = app_indicator_new_with_path(builder_.id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
        g_object_set_data(G_OBJECT(indicator_), "zu-tray", this);
        app_indicator_set_title(indicator_, builder_.tooltip.c_str());
        app_indicator_set_menu(indicator_, menu_);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    const std::string& id() const override { return builder_.id; }

    tl::expected<void, ShellError> set_tooltip(std::string text) override {
        on_main([this, text = std::move(text)] {
            builder_.tooltip = text;
            app_indicator_set_title(indicator_, text.c_str());
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (status_icon_ != nullptr) gtk_status_icon_set_tooltip_text(status_icon_, text.c_str());
            G_GNUC_END_IGNORE_DEPRECATIONS
        });
        return {};
    }

  private:
    void activated(const char* id) {
        if (id != nullptr && builder_.on_menu) builder_.on_menu(app_, MenuEvent{id});
    }

    static TrayIcon* of(AppIndicator* indicator) {
        return static_cast<TrayIcon*>(g_object_get_data(G_OBJECT(indicator), "zu-tray"));
    }

    static GtkStatusIcon* fallback(AppIndicator* indicator) {
        TrayIcon* self = of(indicator);
        if (self == nullptr) return nullptr;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkStatusIcon* icon = self->pixbuf_ != nullptr ? gtk_status_icon_new_from_pixbuf(self->pixbuf_)
                                                       : gtk_status_icon_new_from_icon_name("image-missing");
        gtk_status_icon_set_tooltip_text(icon, self->builder_.tooltip.c_str());
        gtk_status_icon_set_title(icon, self->builder_.tooltip.c_str());
        // Either button opens the same menu.
        g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                             gtk_menu_popup_at_pointer(static_cast<TrayIcon*>(data)->menu_, nullptr);
                         }),
                         self);
        g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                             gtk_menu_popup_at_pointer(static_cast<TrayIcon*>(data)->menu_, nullptr);
                         }),
                         self);
        gtk_status_icon_set_visible(icon, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        self->status_icon_ = icon;
        return icon;
    }

    static void unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
        if (TrayIcon* self = of(indicator); self != nullptr && self->status_icon_ == icon)
            self->status_icon_ = nullptr;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(icon, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(icon);
    }

    App& app_;
    TrayBuilder builder_;  // tooltip: main thread only
    GtkMenu* menu_ = nullptr;
    GdkPixbuf* pixbuf_ = nullptr;
    AppIndicator* indicator_ = nullptr;
    GtkStatusIcon* status_icon_ = nullptr;  // the fallback, while there is one
};

class GtkShell final : public App, private PagePlatform {
  public:
    GtkShell(Builder builder, Context context, bool automation)
        : builder_(std::move(builder)), context_(std::move(context)), automation_(automation) {}

    int start(GtkApplication* app) {
        app_ = app;
        if (builder_.services.single_instance && !automation_ && !take_instance_lock()) return 0;
        icon_ = pixbuf_from_png(context_.icon_png);
        if (icon_ != nullptr) gtk_window_set_default_icon(icon_);
        if (builder_.services.autostart) {
            auto dir = default_autostart_dir();
            gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
            if (dir && exe != nullptr) {
                autostart_ = std::make_unique<XdgAutostart>(*dir, context_.identity, exe,
                                                            *builder_.services.autostart);
            }
            g_free(exe);
        }
        bridge_ = std::make_unique<Bridge>(builder_.services, builder_.command_handler,
                                           static_cast<PagePlatform&>(*this), autostart_.get());

        g_application_hold(G_APPLICATION(app_));
        create_window();
        started_ = true;
        if (builder_.setup_handler) {
            auto done = builder_.setup_handler(*this);
            if (!done) {
                std::fprintf(stderr, "%s\n", setup_failure_message(done.error()).c_str());
                std::fflush(stderr);
                finish(kSetupFailureStatus);
            }
        }
        return 0;
    }

    void second_start(GApplicationCommandLine* command_line) {
        if (!started_ || !builder_.services.single_instance || automation_) return;
        std::vector<std::string> args;
        gchar** argv = g_application_command_line_get_arguments(command_line, nullptr);
        for (gchar** a = argv; a != nullptr && *a != nullptr; ++a) args.emplace_back(*a);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        (*builder_.services.single_instance)(*this, args, cwd != nullptr ? cwd : "");
    }

    int status() const { return status_; }

    // App
    const Context& context() const override { return context_; }

    std::shared_ptr<Window> window(std::string_view label) override {
        auto shared = shared_.lock();
        return shared->main_window && shared->main_window->label() == label ? shared->main_window : nullptr;
    }

    // Trays are built on the main thread only, so no other can take the id between the look and the
    // insertion; the picture is written and the icon made without the lock.
    tl::expected<void, ShellError> build_tray(TrayBuilder builder) override {
        if (!on_main_thread()) return tl::unexpected(ShellError{"a tray icon is built on the main thread"});
        if (builder.id.empty()) return tl::unexpected(ShellError{"a tray icon needs an id"});
        const std::string id = builder.id;
        if (shared_.lock()->trays.count(id) != 0) {
            return tl::unexpected(ShellError{"a tray icon with the id \"" + id + "\" exists"});
        }
        auto dir = tray_icon_dir(builder.icon);
        auto icon = std::make_shared<TrayIcon>(*this, std::move(builder), dir, context_.identity.identifier);
        shared_.lock()->trays.emplace(id, std::move(icon));
        return {};
    }

    std::shared_ptr<Tray> tray(std::string_view id) override {
        auto shared = shared_.lock();
        auto it = shared->trays.find(std::string(id));
        return it == shared->trays.end() ? nullptr : it->second;
    }

    std::optional<Image> default_window_icon() const override { return image_from_pixbuf(icon_); }

    void exit(int status) override {
        on_main([this, status] { finish(status); });
    }

    bool manage(ManagedState state) override {
        auto shared = shared_.lock();
        if (shared->state) return false;
        shared->state = std::move(state);
        return true;
    }

    ManagedState state() const override { return shared_.lock()->state; }

    void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }

    void dispatch(std::function<void()> fn) override { post(std::move(fn)); }

    tl::expected<std::filesystem::path, ShellError> app_data_dir() const override {
        auto dir = default_app_data_dir(context_.identity.identifier);
        if (!dir) return tl::unexpected(ShellError{dir.error()});
        return *dir;
    }

    // libnotify talks to the notification server synchronously, and a server that is slow to start
    // would freeze the window: notifications are shown from a thread of their own, one at a time.
    void notify(std::string title, std::string body) override {
        if (!builder_.services.notification) return;
        std::thread([this, title = std::move(title), body = std::move(body)] {
            static std::mutex one_at_a_time;
            std::lock_guard lock(one_at_a_time);
            if (!notify_is_initted() && !notify_init(context_.identity.product_name.c_str())) return;
            NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
            notify_notification_set_app_name(n, context_.identity.product_name.c_str());
            if (icon_ != nullptr) notify_notification_set_image_from_pixbuf(n, icon_);
            notify_notification_show(n, nullptr);  // failures are ignored
            g_object_unref(n);
        }).detach();
    }

  private:
    // Where GLib cannot reach a session bus it lets every start run as the primary instance; two
    // engines on one database would upload the same photos twice. The primary instance therefore
    // also holds a lock on a file in the data folder, and a start that cannot take it ends.
    bool take_instance_lock() {
        auto dir = app_data_dir();
        if (!dir) return true;  // the set-up step reports the missing folder
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        const std::string path = (*dir / "instance.lock").string();
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return true;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return errno != EWOULDBLOCK;
        }
        lock_fd_ = fd;  // held until the process ends
        return true;
    }

    // A StatusNotifierItem host reads the tray picture by name from a folder, so the picture must be a
    // file. It is one file of the program's own in the user's cache folder, rewritten (atomically, as
    // instances may start side by side) at every start: however a run ends, nothing piles up. Returns
    // the folder, or nothing when the file cannot be written (the host then shows its stand-in).
    std::string tray_icon_dir(const std::optional<Image>& image) {
        if (!image) return {};
        GdkPixbuf* pixbuf = pixbuf_from_image(*image);
        if (pixbuf == nullptr) return {};
        const std::string& id = context_.identity.identifier;
        const std::string dir = std::string(g_get_user_cache_dir()) + "/" + id + "/tray";
        const std::string file = dir + "/" + id + ".png";
        gchar* png = nullptr;
        gsize size = 0;
        GError* error = nullptr;
        const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
        g_object_unref(pixbuf);
        std::string failure;
        if (!encoded) {
            failure = error != nullptr ? error->message : "cannot encode the picture";
        } else if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
            failure = "cannot create " + dir + ": " + g_strerror(errno);
        } else if (!g_file_set_contents(file.c_str(), png, static_cast<gssize>(size), &error)) {
            failure = error != nullptr ? error->message : "cannot write " + file;
        }
        g_free(png);
        if (error != nullptr) g_error_free(error);
        if (!failure.empty()) {
            log_failure("tray icon picture", failure);
            return {};
        }
        return dir;
    }

    void finish(int status) {
        if (finished_ || app_ == nullptr) return;
        finished_ = true;
        status_ = status;
        if (started_) g_application_release(G_APPLICATION(app_));
        g_application_quit(G_APPLICATION(app_));
    }

    // The main window: the configured window showing the web view on the program's page.
    void create_window() {
        const WindowConfig& config = context_.window;
        GtkWidget* window = new_toplevel(config);
        web_view_ = new_web_view(prepare_web_context(), new_bridge_content());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view_));
        shared_.lock()->main_window = std::make_shared<MainWindow>(config.label, GTK_WINDOW(window));
        connect_window_events(window);
        webkit_web_view_load_uri(web_view_, (page_origin() + config.page).c_str());
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
    }

    GtkWidget* new_toplevel(const WindowConfig& config) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_application_add_window(app_, GTK_WINDOW(window));
        gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        return window;
    }

    // The program's scheme, served from the asset table and treated as a secure origin.
    WebKitWebContext* prepare_web_context() {
        WebKitWebContext* web_context = webkit_web_context_get_default();
        webkit_web_context_register_uri_scheme(
            web_context, kScheme,
            +[](WebKitURISchemeRequest* request, gpointer self) {
                static_cast<GtkShell*>(self)->serve(request);
            },
            this, nullptr);
#ifdef ZU_AUTOMATION
        if (automation_) allow_automation(web_context);
#endif
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        return web_context;
    }

    // The bridge script, in place before the page's own, and the handler its messages come to.
    WebKitUserContentManager* new_bridge_content() {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script =
            webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                               nullptr);
        g_signal_connect(content,
                         (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                         G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                             static_cast<GtkShell*>(self)->on_message(value, reply);
                             return TRUE;
                         }),
                         this);
        return content;
    }

    // Takes over `content`. The view's dialogs are the program's, and it never leaves the page.
    WebKitWebView* new_web_view(WebKitWebContext* web_context, WebKitUserContentManager* content) {
        auto* view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                         "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        // The page is a small document that changes by a few lines a second: painted on the CPU, only
        // where it changed, it costs a fraction of what the GL compositor does (a frame clock, a
        // compositor thread and, on a machine without a GPU, software rendering in both processes, which
        // also keeps tens of MiB more in the web process).
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (automation_) {
            // A driven program has no tray to hide in: when the driver closes its view, the run is over.
            g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                                 static_cast<GtkShell*>(self)->finish(0);
                             }),
                             this);
        }
        g_signal_connect_data(
            view, "script-dialog", G_CALLBACK(show_script_dialog),
            g_strdup(context_.identity.product_name.c_str()),
            [](gpointer title, GClosure*) { g_free(title); }, GConnectFlags{});
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) { static_cast<GtkShell*>(self)->page_ended(reason); }),
                         this);
        g_signal_connect(view, "decide-policy",
                         G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                             return static_cast<GtkShell*>(self)->decide(decision, type);
                         }),
                         this);
        return view;
    }

    // The view keeps the last picture of a page whose web process has ended, and that page asks nothing
    // more: the window would show a state that no longer holds for as long as the program runs. The page
    // is loaded again in a new web process, at once or, when it keeps dying, after a growing pause.
    void page_ended(WebKitWebProcessTerminationReason reason) {
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit"
                          : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API   ? "it was ended"
                                                                             : "it crashed or was killed";
        const auto pause =
            std::chrono::ceil<std::chrono::milliseconds>(page_restarts_.ended(PageRestarts::Clock::now()));
        log_failure(
            "window page",
            std::string("its web process ended (") + why + "); loading the page again" +
                (pause.count() > 0 ? " in " + std::to_string((pause.count() + 999) / 1000) + " s" : ""),
            why);
        if (page_reload_ != 0) return;  // a load is already on its way
        page_reload_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(pause.count()),
            [](gpointer self) -> gboolean {
                auto* shell = static_cast<GtkShell*>(self);
                shell->page_reload_ = 0;
                webkit_web_view_load_uri(shell->web_view_,
                                         (page_origin() + shell->context_.window.page).c_str());
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // A close request, and the focus coming and going, reach the window-event handler.
    void connect_window_events(GtkWidget* window) {
        g_signal_connect(
            window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                return static_cast<GtkShell*>(self)->window_event(WindowEventKind::CloseRequested);
            }),
            this);
        g_signal_connect(window, "focus-in-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkShell*>(self)->window_event(WindowEventKind::Focused);
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window, "focus-out-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             static_cast<GtkShell*>(self)->window_event(WindowEventKind::Unfocused);
                             return FALSE;
                         }),
                         this);
    }

#ifdef ZU_AUTOMATION
    // Only under the automation switch. Every session is named so that the driver can match the
    // client's "browserName", and a session's request for a view is answered with the main view: the
    // page to drive is the program's own, already loaded.
    void allow_automation(WebKitWebContext* web_context) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             static_cast<GtkShell*>(self)->name_session(session);
                             g_signal_connect(
                                 session, "create-web-view",
                                 G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                                     return static_cast<GtkShell*>(shell)->web_view_;
                                 }),
                                 self);
                         }),
                         this);
    }

    void name_session(WebKitAutomationSession* session) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, kAutomationSessionName);
        unsigned major = 0, minor = 0, micro = 0;
        if (std::sscanf(context_.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
            webkit_application_info_set_version(info, static_cast<guint64>(major),
                                                static_cast<guint64>(minor), static_cast<guint64>(micro));
        }
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
    }
#endif

    // Returns true when a close request was refused.
    gboolean window_event(WindowEventKind kind) {
        const std::shared_ptr<MainWindow> window = shared_.lock()->main_window;
        WindowEvent event(kind);
        if (window && builder_.window_event_handler) builder_.window_event_handler(*window, event);
        if (kind == WindowEventKind::CloseRequested && !event.close_prevented()) {
            shared_.lock()->main_window.reset();
        }
        return event.close_prevented();
    }

    // Serves a page file by its exact path; a path with no file is answered 404.
    void serve(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<std::string> body;
        if (path != nullptr && is_own_page(uri) && context_.assets) body = context_.assets(path);
        const bool found = body.has_value();
        if (!found) body = "Not Found";
        GBytes* bytes = g_bytes_new(body->data(), body->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
        const std::string type = found ? content_type(path) : "text/plain; charset=utf-8";
        webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        // Headers as well, so that fetch() in the page sees the type and the length.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", type.c_str());
        soup_message_headers_replace(headers, "Content-Length", std::to_string(body->size()).c_str());
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // The main view never leaves the program's own page: navigations elsewhere are cancelled, and the
    // opener's link-click rule sends qualifying links to the default program instead.
    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        if (!new_window && is_own_page(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (builder_.services.opener && builder_.services.open_links_in_default_program && uri != nullptr &&
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            webkit_navigation_action_get_mouse_button(action) == 1) {
            const guint modifiers = webkit_navigation_action_get_modifiers(action);
            const bool alt_or_meta = (modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0;
            const bool ctrl_or_shift = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
            const std::string_view address = uri;
            const bool scheme_ok = address.starts_with("http:") || address.starts_with("https:") ||
                                   address.starts_with("mailto:") || address.starts_with("tel:");
            if (!alt_or_meta && (new_window || ctrl_or_shift) && scheme_ok) {
                static_cast<void>(open_url(std::string(address)));
            }
        }
        return TRUE;
    }

    void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);
        webkit_script_message_reply_ref(reply);
        // Released on the main thread when the one answer is given (Reply guarantees that it is).
        auto sink = [js, reply](Answer answer) {
            std::string envelope =
                std::string("{\"ok\":") + (answer.ok ? "true" : "false") + ",\"value\":" + answer.json + "}";
            on_main([js, reply, envelope = std::move(envelope)] {
                JSCValue* text = jsc_value_new_string(js, envelope.c_str());
                webkit_script_message_reply_return_value(reply, text);
                g_object_unref(text);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        };
        std::string text;
        if (jsc_value_is_string(value)) {
            gchar* raw = jsc_value_to_string(value);
            text = raw;
            g_free(raw);
        }
        auto call = parse_bridge_message(text);
        if (!call) {
            Reply(std::string(), sink).reject(call.error());
            return;
        }
        {
            auto shared = shared_.lock();
            call->caller.window = shared->main_window ? shared->main_window->label() : std::string();
        }
        call->caller.own_page = is_own_page(webkit_web_view_get_uri(web_view_));
        Reply answer(call->command, sink);
        bridge_->handle(*this, *call, answer);
    }

    // PagePlatform
    void pick_folder(const nlohmann::json& options, Reply reply) override {
        const std::string title = options.value("title", std::string());
        GtkWindow* parent = nullptr;
        if (shared_.lock()->main_window) parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(web_view_)));
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        // Open on the home folder (or the given one) rather than on the recent files.
        const auto start = options.find("defaultPath");
        const std::string folder =
            start != options.end() && start->is_string() ? start->get<std::string>() : g_get_home_dir();
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
        auto* pending = new Reply(std::move(reply));
        g_object_set_data_full(G_OBJECT(chooser), "zu-reply", pending,
                               [](gpointer p) { delete static_cast<Reply*>(p); });
        g_signal_connect(chooser, "response",
                         G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                             auto* r = static_cast<Reply*>(g_object_get_data(G_OBJECT(dialog), "zu-reply"));
                             gchar* path = response == GTK_RESPONSE_ACCEPT
                                               ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                                               : nullptr;
                             if (path != nullptr) {
                                 // Path text: the bytes as UTF-8, each invalid sequence as U+FFFD.
                                 gchar* text = g_utf8_make_valid(path, -1);
                                 r->resolve(std::string(text));
                                 g_free(text);
                                 g_free(path);
                             } else {
                                 r->resolve(nullptr);
                             }
                             g_object_unref(dialog);
                         }),
                         nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    }

    tl::expected<void, std::string> open_url(const std::string& url) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string message =
                "cannot open " + url + ": " + (error != nullptr ? error->message : "unknown error");
            if (error != nullptr) g_error_free(error);
            return tl::unexpected(message);
        }
        return {};
    }

    Builder builder_;
    Context context_;
    GtkApplication* app_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
    std::unique_ptr<XdgAutostart> autostart_;
    std::unique_ptr<Bridge> bridge_;
    const bool automation_;  // the automation switch was given
    bool started_ = false;   // main thread only
    bool finished_ = false;  // main thread only
    int status_ = 0;         // main thread only
    int lock_fd_ = -1;
    PageRestarts page_restarts_;  // main thread only
    guint page_reload_ = 0;       // main thread only: the pending load of the page after its process ended

    // What the page's calls and the program's tasks reach from any thread.
    struct Shared {
        std::shared_ptr<MainWindow> main_window;  // none once the window has been closed
        std::map<std::string, std::shared_ptr<TrayIcon>> trays;
        ManagedState state;
    };
    Guarded<Shared> shared_;
};

// The shell and the application live until the process ends: detached tasks may reach them until the
// very end, so neither is ever destroyed.
GtkShell* g_shell = nullptr;
GtkApplication* g_app = nullptr;

}  // namespace

tl::expected<int, ShellError> run(Builder builder, Context context, int argc, char** argv) {
    g_main_thread = std::this_thread::get_id();
    bool automation = false;
#ifdef ZU_AUTOMATION
    // The automation switch is the shell's own: taken out before anything else reads the arguments.
    int kept = argc > 0 ? 1 : 0;
    for (int i = kept; i < argc; ++i) {
        if (std::strcmp(argv[i], kAutomationSwitch) == 0) {
            automation = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
#endif
    if (!gtk_init_check(&argc, &argv)) return tl::unexpected(ShellError{"cannot open the display"});

    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!builder.services.single_instance || automation)
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    g_app = gtk_application_new(context.identity.identifier.c_str(), flags);
    g_shell = new GtkShell(std::move(builder), std::move(context), automation);
    g_signal_connect(
        g_app, "command-line",
        G_CALLBACK(+[](GApplication* application, GApplicationCommandLine* command_line, gpointer) -> int {
            if (g_application_command_line_get_is_remote(command_line)) {
                g_shell->second_start(command_line);
                return 0;
            }
            return g_shell->start(GTK_APPLICATION(application));
        }),
        nullptr);
    // Registering claims the single-instance name on the session bus. Left to g_application_run, a
    // failure (the name held by a process that is not this program) would end the run with GLib's own
    // text and status 1; it is a start failure like any other.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(g_app), nullptr, &error)) {
        ShellError failure{"cannot register " +
                           std::string(g_application_get_application_id(G_APPLICATION(g_app))) +
                           " on the session bus: " + (error != nullptr ? error->message : "unknown error")};
        if (error != nullptr) g_error_free(error);
        return tl::unexpected(std::move(failure));
    }
    const int loop_status = g_application_run(G_APPLICATION(g_app), argc, argv);
    return loop_status != 0 ? loop_status : g_shell->status();
}

}  // namespace zu::shell::gtk
