// The program's command handler: matches the seven command names the page may call, reads their
// arguments by exact key and type, runs the body and answers the call exactly once.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"
#include "lib/saved_links.h"
#include "shell/shell.h"

namespace zu {

// The shared state the shell hands to every command: the engine and the keeper of the saved links.
struct AppState {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<SavedLinks> links;
};

// True for "status", "connect", "disconnect", "add_source", "set_paused", "retry_failed" and
// "remove_source" (byte-exact), which are then answered: at once on the calling thread, or, for
// "connect", later from a detached task. False for any other name, leaving the call alone.
bool invoke_handler(shell::App& app, shell::Invocation& call);

}  // namespace zu
