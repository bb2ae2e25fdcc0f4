// A small program on the real desktop shell for the desktop tests: the configured window showing a
// test page that drives the bridge and reports what it saw, a tray icon, and a driver channel on
// standard input: each line answers the page's pending "next" call; "quit" exits, "tooltip <text>" sets
// the tray's tooltip and "notify <body>" shows a notification, both from a task thread.
//
// Commands the page may call: "echo" (answers its arguments as sent), "echo_later" (the same, from a
// task thread), "status" (an empty snapshot), "report" (prints "REPORT <json>" on standard output), "next"
// (answered from a task once a line arrives on standard input). ZU_HOST_FAIL_SETUP makes the set-up step
// fail; ZU_HOST_REAL_PAGE serves the program's own page from its asset table instead of the test page.
// ZU_HOST_STATE_FILE gives the restart scenario's page instead: it calls "page_loaded" (answered with
// the number of loads so far) and polls "state" (answered with the file's text), reporting each change.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>

#include "config/app_config.h"
#include "shell/gtk/gtk_shell.h"
#ifdef ZU_HAVE_ASSETS
#include "embed/asset_table.h"
#endif

namespace {

using zu::shell::App;
using zu::shell::Invocation;

const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Zorbets Uploader test page</title>
<link rel="stylesheet" href="/style.css"><script type="module" src="/app.js"></script></head>
<body><a id="ext" href="https://example.invalid/clicked" target="_blank"
style="position:fixed;left:0;top:0;width:300px;height:150px;display:block">out</a></body></html>
)";

const char* kStyle = "body { background: #7c3aed; color: #fff; font: 14px sans-serif; }\n";

const char* kScript = R"JS(
const bridge = window.__SHELL_INTERNALS__;
async function settle(promise) {
  try { return { ok: true, value: await promise }; } catch (e) { return { ok: false, value: e }; }
}
const call = (cmd, args) => settle(bridge.invoke(cmd, args));
async function main() {
  const r = {};
  r.bridge_before_script = typeof bridge === "object";
  r.echo = await call("echo", { b: 2, a: 1, nested: { z: [1, "x"], y: null } });
  r.echo_later = await call("echo_later", { from: "task" });
  r.missing = await call("Status", {});
  r.not_granted = await call("plugin:window|set_title", { title: "x" });
  r.app_name = await call("plugin:app|name");
  r.not_supported = await call("plugin:tray|new", {});
  r.opener_file = await call("plugin:opener|open_url", { url: "file:///etc/passwd" });
  r.opener_https = await call("plugin:opener|open_url", { url: "https://zorbets.example/studio" });
  r.autostart_before = await call("plugin:autostart|is_enabled");
  r.autostart_enable = await call("plugin:autostart|enable");
  r.autostart_after_enable = await call("plugin:autostart|is_enabled");
  const css = await fetch("/style.css");
  r.css = { status: css.status, type: css.headers.get("content-type"), length: (await css.text()).length };
  r.missing_file = (await fetch("/Style.css")).status;
  r.navigation = await new Promise((resolve) => {
    // A link to elsewhere must leave the page where it is.
    const before = location.href;
    location.href = "https://example.invalid/away";
    setTimeout(() => resolve(location.href === before), 500);
  });
  await call("report", r);
  await call("next");
  const s = {};
  s.autostart_disable = await call("plugin:autostart|disable");
  s.autostart_after_disable = await call("plugin:autostart|is_enabled");
  await call("report", s);
  await call("next");
  const picked = await call("plugin:dialog|open", { options: { directory: true, title: "Choose the test folder" } });
  await call("report", { picked: picked });
  const chosen = await call("plugin:dialog|open", { options: { directory: true, title: "Choose the test folder" } });
  await call("report", { picked: chosen });
  for (;;) {
    const line = await call("next");
    await call("report", { line: line.value });
  }
}
main();
)JS";

// The page of the restart scenario: it counts its loads with the host and reports the host's state
// each time it sees it change, as the program's page redraws on a new status.
const char* kRestartScript = R"JS(
const bridge = window.__SHELL_INTERNALS__;
let shown = null;
async function main() {
  const load = await bridge.invoke("page_loaded");
  const poll = async () => {
    const state = await bridge.invoke("state");
    if (state === shown) return;
    shown = state;
    await bridge.invoke("report", { load: load, state: state });
  };
  await poll();
  setInterval(() => poll().catch(() => {}), 200);
}
main();
)JS";

std::optional<std::string> asset(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> files = {
        {"/index.html", kIndex},
        {"/style.css", kStyle},
        {"/app.js", std::getenv("ZU_HOST_STATE_FILE") != nullptr ? kRestartScript : kScript}};
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
}

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard lock(g_out);
    std::cout << line << std::endl;
}

bool dispatch(App& app, Invocation& call) {
    if (call.command == "echo") {
        call.reply.resolve_json_text(call.args_text);
        return true;
    }
    if (call.command == "echo_later") {
        app.spawn([reply = call.reply, text = call.args_text] { reply.resolve_json_text(text); });
        return true;
    }
    if (call.command == "status") {
        // An empty snapshot, so that the program's own page has something to show.
        call.reply.resolve_json_text(
            R"({"connections":[],"paused":false,"notice":"","session_uploaded":0,)"
            R"("counts":{"queued":0,"uploading":0,"uploaded":0,"failed":0,"skipped":0,"rejected":0},)"
            R"("cards":[],"sources":[],"recent":[]})");
        return true;
    }
    if (call.command == "page_loaded") {
        static std::atomic<int> loads{0};
        call.reply.resolve(++loads);
        return true;
    }
    if (call.command == "state" && std::getenv("ZU_HOST_STATE_FILE") != nullptr) {
        std::ifstream in(std::getenv("ZU_HOST_STATE_FILE"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        call.reply.resolve(text);
        return true;
    }
    if (call.command == "report") {
        say("REPORT " + call.args_text);
        call.reply.resolve(nullptr);
        return true;
    }
    if (call.command == "next") {
        app.spawn([&app, reply = call.reply] {
            std::string line;
            if (!std::getline(std::cin, line) || line == "quit") {
                reply.resolve(nullptr);
                app.exit(0);
                return;
            }
            // Tray calls from a task thread, as the tray status task makes them.
            if (line.starts_with("tooltip ")) {
                if (auto tray = app.tray("main")) static_cast<void>(tray->set_tooltip(line.substr(8)));
            } else if (line.starts_with("notify ")) {
                app.notify("Upload finished", line.substr(7));
            }
            reply.resolve(line);
        });
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    zu::shell::Builder builder;
    builder
        .single_instance([](App& app, const std::vector<std::string>& args, const std::string& cwd) {
            std::string line = "SECOND-START cwd=" + cwd;
            for (const auto& a : args) line += " " + a;
            say(line);
            if (auto w = app.window("main")) {
                static_cast<void>(w->show());
                static_cast<void>(w->unminimize());
                static_cast<void>(w->set_focus());
            }
        })
        .dialog()
        .notification()
        .opener(true)
        .autostart({})
        .setup([](App& app) -> tl::expected<void, std::string> {
            if (std::getenv("ZU_HOST_FAIL_SETUP") != nullptr)
                return tl::unexpected(std::string("test failure"));
            auto open = app.menu_item("open", "Open Zorbets Uploader", true);
            auto quit = app.menu_item("quit", "Quit", true);
            if (!open || !quit) return tl::unexpected(std::string("menu items"));
            zu::shell::TrayBuilder tray;
            tray.id = "main";
            tray.menu.items = {*open, *quit};
            tray.tooltip = "Zorbets Uploader";
            tray.on_menu = [](App& a, const zu::shell::MenuEvent& e) {
                if (e.id == "quit") a.exit(0);
            };
            tray.icon = app.default_window_icon();
            if (auto built = app.build_tray(std::move(tray)); !built)
                return tl::unexpected(built.error().message);
            say("SETUP-DONE");
            return {};
        })
        .on_window_event([](zu::shell::Window& window, zu::shell::WindowEvent& event) {
            if (event.kind() == zu::shell::WindowEventKind::CloseRequested) {
                event.prevent_close();
                static_cast<void>(window.hide());
                say("CLOSE-REQUESTED");
            }
        })
        .invoke_handler(dispatch);

    zu::shell::AssetProvider assets = asset;
#ifdef ZU_HAVE_ASSETS
    if (std::getenv("ZU_HOST_REAL_PAGE") != nullptr) assets = zu::assets::get;
#endif
    auto status = zu::shell::gtk::run(std::move(builder), zu::config::make_context(assets), argc, argv);
    if (!status) {
        std::fprintf(stderr, "Zorbets Uploader could not start: %s\n", status.error().message.c_str());
        return 101;
    }
    std::fflush(stdout);
    std::_Exit(*status);
}
