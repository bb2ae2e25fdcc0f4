// The program's command handler: matches the seven command names the page may call, reads their
// arguments by exact key and type, runs the body and answers the call exactly once.
//
// Threads: invoke_handler runs on the shell's main thread. "connect" and "status" are answered from
// tasks of their own (a snapshot of a large database takes longer than a window may stop answering);
// the other five run to their end on the calling thread, in the order the shell delivers them.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"
#include "lib/saved_links.h"
#include "shell/shell.h"

namespace zu {

// The "status" calls that wait for a snapshot; see invoke_handler.
class StatusCalls;
std::shared_ptr<StatusCalls> make_status_calls();

// The shared state the shell hands to every command: the engine, the keeper of the saved links and the
// "status" calls in wait.
struct AppState {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<SavedLinks> links;
    std::shared_ptr<StatusCalls> status_calls = make_status_calls();
};

// True for "status", "connect", "disconnect", "add_source", "set_paused", "retry_failed" and
// "remove_source" (byte-exact), which are then answered: at once on the calling thread, or, for
// "connect" and "status", later from a detached task. False for any other name, leaving the call alone.
//
// "status": one snapshot is taken at a time, on a task; calls that arrive while it is taken wait and
// are all answered by the next snapshot, which starts after the last of them arrived. So polls never
// pile up, and no call is answered with a snapshot older than itself. A snapshot for calls that waited
// comes after a rest as long as the last snapshot took (five seconds at the most), so that the page's
// polls never hold the store lock more than about half the time.
bool invoke_handler(shell::App& app, shell::Invocation& call);

}  // namespace zu
