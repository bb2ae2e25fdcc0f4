// The program's own page in the real GTK shell, with a stand-in for the program's commands, so that
// the page can be looked at in WebKitGTK in any state a test sets up. Driven through WebKitWebDriver
// (the shell's automation switch); webkit_view_test.py is its driver.
//
// ZU_PAGE_STATE names a JSON file read afresh at every call: {"status": <the snapshot "status"
// answers>, "errors": {<command>: <the error text it is answered with>}}. Every call other than
// "status" is appended to the file ZU_PAGE_CALLS as one JSON line {"cmd", "args"}. A "disconnect"
// that succeeds takes the event out of every later snapshot, as the program does; other calls change
// nothing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "config/app_config.h"
#include "embed/asset_table.h"
#include "shell/gtk/gtk_shell.h"

namespace {

using zu::shell::App;
using zu::shell::Invocation;

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

using Json = nlohmann::ordered_json;

Json read_state() {
    std::ifstream in(env_or_empty("ZU_PAGE_STATE"));
    std::stringstream text;
    text << in.rdbuf();
    auto state = Json::parse(text.str(), nullptr, false);
    return state.is_object() ? state : Json::object();
}

// Commands are answered on the shell's main thread only.
std::set<std::string> g_disconnected;

void record(const Invocation& call) {
    std::ofstream out(env_or_empty("ZU_PAGE_CALLS"), std::ios::app);
    out << Json{{"cmd", call.command}, {"args", call.args}}.dump() << std::endl;
}

bool dispatch(App&, Invocation& call) {
    static const std::set<std::string> known = {"status",        "connect",    "disconnect",  "add_source",
                                                "remove_source", "set_paused", "retry_failed"};
    if (known.count(call.command) == 0) return false;
    Json state = read_state();
    if (call.command != "status") record(call);
    const Json error = state["errors"][call.command];
    if (error.is_string()) {
        call.reply.reject(error.get<std::string>());
        return true;
    }
    if (call.command == "disconnect") g_disconnected.insert(call.args.value("eventCode", std::string()));
    if (call.command != "status") {
        call.reply.resolve(nullptr);
        return true;
    }
    Json status = state["status"];
    if (status["connections"].is_array()) {
        Json kept = Json::array();
        for (const auto& c : status["connections"]) {
            if (!c.is_object() || g_disconnected.count(c.value("event_code", std::string())) == 0)
                kept.push_back(c);
        }
        status["connections"] = kept;
    }
    call.reply.resolve(status);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    zu::shell::Builder builder;
    builder.dialog().notification().opener(true).autostart({}).invoke_handler(dispatch);
    auto status =
        zu::shell::gtk::run(std::move(builder), zu::config::make_context(zu::assets::get), argc, argv);
    if (!status) {
        std::fprintf(stderr, "page_host could not start: %s\n", status.error().message.c_str());
        return 101;
    }
    std::fflush(stdout);
    std::_Exit(*status);
}
