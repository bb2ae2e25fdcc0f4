#include "lib/dispatcher.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "lib/commands.h"

namespace zu {

// The "status" calls not answered yet, and whether a task is taking snapshots for them.
class StatusCalls {
  public:
    // A call that arrives. False when a task is taking snapshots: the call waits for its next one.
    // True when none is: the caller starts one, for this call first.
    bool add(const shell::Reply& reply) {
        auto held = calls_.lock();
        if (held->taking) {
            held->waiting.push_back(reply);
            return false;
        }
        held->taking = true;
        return true;
    }

    // For the task: every call waiting now, all of which the next snapshot answers; when none waits,
    // the task ends, and an empty list says so.
    std::vector<shell::Reply> take_or_finish() {
        auto held = calls_.lock();
        if (held->waiting.empty()) held->taking = false;
        return std::exchange(held->waiting, {});
    }

  private:
    struct Calls {
        bool taking = false;
        std::vector<shell::Reply> waiting;
    };
    Guarded<Calls> calls_;
};

// The commands that change what the store holds, run one after another in the order they arrived, on a
// task rather than on the main thread: a write may wait for the disk, and the window must not.
class CommandRuns {
  public:
    // Queues a command body. True when no task is running them: the caller starts one (run_all).
    bool add(std::function<void()> body) {
        auto held = runs_.lock();
        held->queued.push_back(std::move(body));
        return !std::exchange(held->running, true);
    }

    // For the task: runs the queued bodies in order until none is left.
    void run_all() {
        for (;;) {
            std::function<void()> body;
            {
                auto held = runs_.lock();
                if (held->queued.empty()) {
                    held->running = false;
                    return;
                }
                body = std::move(held->queued.front());
                held->queued.pop_front();
            }
            body();
        }
    }

  private:
    struct Runs {
        bool running = false;
        std::deque<std::function<void()>> queued;
    };
    Guarded<Runs> runs_;
};

std::shared_ptr<StatusCalls> make_status_calls() { return std::make_shared<StatusCalls>(); }
std::shared_ptr<CommandRuns> make_command_runs() { return std::make_shared<CommandRuns>(); }

namespace {

constexpr std::array<std::string_view, 7> kCommands = {
    "status", "connect", "disconnect", "add_source", "set_paused", "retry_failed", "remove_source"};

const char* json_type_name(const nlohmann::json& value) {
    if (value.is_number_float()) return "a number with a fraction or an exponent";
    if (value.is_number()) return "an integer";
    return value.type_name();
}

// Reads one argument by exact key. The error names the key and the command.
class Arguments {
  public:
    Arguments(const nlohmann::json& args, const std::string& command) : args_(args), command_(command) {}

    tl::expected<std::string, std::string> text(const std::string& key) const {
        const auto* value = find(key);
        if (value == nullptr) return tl::unexpected(missing(key));
        if (!value->is_string()) return tl::unexpected(wrong(key, "a string", *value));
        return value->get<std::string>();
    }

    tl::expected<bool, std::string> boolean(const std::string& key) const {
        const auto* value = find(key);
        if (value == nullptr) return tl::unexpected(missing(key));
        if (!value->is_boolean()) return tl::unexpected(wrong(key, "a boolean", *value));
        return value->get<bool>();
    }

    tl::expected<std::int64_t, std::string> integer(const std::string& key) const {
        const auto* value = find(key);
        if (value == nullptr) return tl::unexpected(missing(key));
        if (value->is_number_integer() && value->is_number_unsigned()) {
            if (value->get<std::uint64_t>() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(value->get<std::uint64_t>());
            }
            return tl::unexpected(invalid(key, "the integer does not fit in a signed 64-bit integer"));
        }
        if (value->is_number_integer()) return value->get<std::int64_t>();
        return tl::unexpected(wrong(key, "a signed 64-bit integer", *value));
    }

  private:
    const nlohmann::json* find(const std::string& key) const {
        if (!args_.is_object()) return nullptr;
        const auto it = args_.find(key);
        return it == args_.end() ? nullptr : &*it;
    }
    std::string invalid(const std::string& key, const std::string& why) const {
        return "invalid argument `" + key + "` for command `" + command_ + "`: " + why;
    }
    std::string missing(const std::string& key) const {
        return invalid(key, "command " + command_ + " is missing required key " + key);
    }
    std::string wrong(const std::string& key, const char* expected, const nlohmann::json& value) const {
        return invalid(key, std::string("expected ") + expected + ", found " + json_type_name(value));
    }

    const nlohmann::json& args_;
    const std::string& command_;
};

std::string not_managed(const std::string& command) {
    return "state not managed for parameter `app` on command `" + command +
           "`: the program's state is not registered yet";
}

// A command's outcome: the reply as JSON text, or the rejection text.
using Outcome = tl::expected<std::string, std::string>;

std::string null_reply() { return "null"; }

void answer(const shell::Reply& reply, const Outcome& outcome) {
    if (outcome) {
        reply.resolve_json_text(*outcome);
    } else {
        reply.reject(outcome.error());
    }
}

// Reads the arguments in their fixed order and runs the body; the first bad key ends the call.
Outcome run_command(const std::string& name, AppState& state, const Arguments& args) {
    Engine& engine = *state.engine;
    if (name == "disconnect") {
        return args.text("eventCode").map([&](const std::string& event_code) {
            disconnect(engine, *state.links, event_code);
            return null_reply();
        });
    }
    if (name == "add_source") {
        auto path = args.text("path");
        if (!path) return tl::unexpected(path.error());
        auto event_code = args.text("eventCode");
        if (!event_code) return tl::unexpected(event_code.error());
        auto kind = args.text("kind");
        if (!kind) return tl::unexpected(kind.error());
        return add_source(engine, *path, *event_code, *kind).map(null_reply);
    }
    if (name == "set_paused") {
        return args.boolean("paused").map([&](bool paused) {
            set_paused(engine, paused);
            return null_reply();
        });
    }
    if (name == "retry_failed")
        return retry_failed(engine).map([](std::uint64_t n) { return std::to_string(n); });
    // remove_source
    return args.integer("id").and_then(
        [&](std::int64_t id) { return remove_source(engine, id).map(null_reply); });
}

// The "connect" task: reads its argument and runs the body off the main thread.
void run_connect(const std::shared_ptr<AppState>& state, const nlohmann::json& args,
                 const shell::Reply& reply) {
    const std::string command = "connect";
    if (!state || !state->engine || !state->links) {
        reply.reject(not_managed(command));
        return;
    }
    answer(reply, Arguments(args, command).text("link").and_then([&](const std::string& link) {
        return connect(*state->engine, *state->links, link).map(link_info_json);
    }));
}

// The "status" task: a snapshot for the call that started it, then one for all the calls that arrived
// meanwhile, until none waits. Each call is answered by a snapshot that began after it arrived.
void answer_status_calls(AppState& state, std::vector<shell::Reply> calls) {
    while (!calls.empty()) {
        const std::string reply = status_json(status(*state.engine));
        for (const shell::Reply& call : calls) call.resolve_json_text(reply);
        calls = state.status_calls->take_or_finish();
    }
}

}  // namespace

bool invoke_handler(shell::App& app, shell::Invocation& call) {
    const std::string& name = call.command;
    bool known = false;
    for (auto command : kCommands) known = known || name == command;
    if (!known) return false;

    auto state = call.state.get<AppState>();
    if (name == "connect") {
        // The whole call moves to a detached task; the page's call settles when the service answers.
        app.spawn([state, args = call.args, reply = call.reply] { run_connect(state, args, reply); });
        return true;
    }
    if (!state || !state->engine || !state->links) {
        call.reply.reject(not_managed(name));
        return true;
    }
    if (name == "status") {
        if (state->status_calls->add(call.reply)) {
            app.spawn([state, reply = call.reply] { answer_status_calls(*state, {reply}); });
        }
        return true;
    }
    if (state->command_runs->add([state, name, args = call.args, reply = call.reply] {
            answer(reply, run_command(name, *state, Arguments(args, name)));
        })) {
        app.spawn([state] { state->command_runs->run_all(); });
    }
    return true;
}

}  // namespace zu
