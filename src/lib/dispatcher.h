// The program's command handler: matches the seven command names the page may call, reads their
// arguments by exact key and type, runs the body and answers the call exactly once.
//
// Threads: invoke_handler runs on the shell's main thread and never waits there for the store, the disk
// or the network: "connect" runs on a task of its own, "status" on the snapshot task, and the other five
// on the command task, one after another in the order the shell delivered them.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"
#include "lib/saved_links.h"
#include "shell/shell.h"

namespace zu {

// The "status" calls that wait for a snapshot, and the commands that wait for their turn; see
// invoke_handler.
class StatusCalls;
std::shared_ptr<StatusCalls> make_status_calls();
class CommandRuns;
std::shared_ptr<CommandRuns> make_command_runs();

// The shared state the shell hands to every command: the engine, the keeper of the saved links, the
// "status" calls in wait and the commands in line.
struct AppState {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<SavedLinks> links;
    std::shared_ptr<StatusCalls> status_calls = make_status_calls();
    std::shared_ptr<CommandRuns> command_runs = make_command_runs();
};

// True for "status", "connect", "disconnect", "add_source", "set_paused", "retry_failed" and
// "remove_source" (byte-exact), which are then answered later from a detached task; false for any other
// name, leaving the call alone. A call before the state is registered is rejected at once.
//
// "status": one snapshot is taken at a time, on a task; calls that arrive while it is taken wait and
// are all answered by the next snapshot, which starts after the last of them arrived. So polls never
// pile up, and no call is answered with a snapshot older than itself. A snapshot holds the store lock
// only to begin its read (Engine::status), so snapshots back to back keep no one else waiting.
//
// The five other commands but "connect" run on one task at a time, in the order they arrived, each
// answered when its body has run: a command never overtakes one that came before it.
bool invoke_handler(shell::App& app, shell::Invocation& call);

}  // namespace zu
