// The shell's platform-neutral parts: the reply handle, the builder and the shared texts.
#include "shell/shell.h"

#include <mutex>

namespace zu::shell {

namespace {

// Writes the text as a compact JSON string literal; bytes that are not valid UTF-8 are replaced
// instead of making the dump throw.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// One call's state, shared by every copy of a Reply through the shared_ptr, so the call ends only
// when its last copy does.
struct Reply::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};

    bool answer(Answer a) {
        // exchange() returns the old flag, so only the first answer on any thread passes; the flag
        // is set even when there is no sink.
        if (answered.exchange(true)) return false;
        if (sink) sink(std::move(a));
        return true;
    }

    ~State() {
        // The last handle is gone and nobody answered: the page must not wait forever.
        if (!answered.exchange(true) && sink) {
            // For command "save" the page receives the rejection "Command save ended without an
            // answer" as a JSON string.
            sink(Answer{false, json_string("Command " + command + " ended without an answer")});
        }
    }
};

// The only place a State is made; copying a Reply copies the pointer, never the state.
Reply::Reply(std::string command, Sink sink) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

// ordered_json keeps members in insertion order in the compact text.
bool Reply::resolve(const nlohmann::ordered_json& value) const {
    return state_->answer(Answer{true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

// The text is neither parsed nor checked, so the caller must pass valid JSON.
bool Reply::resolve_json_text(std::string json_text) const {
    return state_->answer(Answer{true, std::move(json_text)});
}

// The message goes through json_string, so the page always rejects with a string value.
bool Reply::reject(std::string_view message) const {
    return state_->answer(Answer{false, json_string(message)});
}

const std::string& Reply::command() const { return state_->command; }

// Only the id is checked; an empty text is accepted.
tl::expected<MenuItem, ShellError> App::menu_item(std::string id, std::string text, bool enabled) {
    if (id.empty()) return tl::unexpected(ShellError{"a menu item needs an id"});
    return MenuItem{std::move(id), std::move(text), enabled};
}

// Each setter overwrites what an earlier call set and returns the builder, so calls chain.
Builder& Builder::single_instance(SecondInstanceHandler on_second_start) {
    services.single_instance = std::move(on_second_start);
    return *this;
}
Builder& Builder::dialog() {
    services.dialog = true;
    return *this;
}
Builder& Builder::notification() {
    services.notification = true;
    return *this;
}
Builder& Builder::opener(bool open_links_in_default_program) {
    services.opener = true;
    services.open_links_in_default_program = open_links_in_default_program;
    return *this;
}
// Any vector, even an empty one, registers the service, since only the optional's presence is
// tested.
Builder& Builder::autostart(std::vector<std::string> extra_args) {
    services.autostart = std::move(extra_args);
    return *this;
}
Builder& Builder::setup(SetupHandler handler) {
    setup_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    window_event_handler = std::move(handler);
    return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
    command_handler = std::move(handler);
    return *this;
}

std::string setup_failure_message(std::string_view error) {
    return "Failed to setup app: error encountered during setup hook: " + std::string(error);
}

}  // namespace zu::shell
