// The bodies of the page's seven commands. Each takes the engine first, then the arguments the
// dispatcher read, and returns its reply value or the error text shown to the user.
//
// Threads: none runs on the shell's main thread (the dispatcher runs them on tasks); only connect()
// waits on the network. Each takes the engine's locks one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "common/link_info.h"
#include "engine/engine.h"
#include "lib/saved_links.h"

namespace zu {

inline constexpr const char* kFolderCannotBeOpened = "That folder can't be opened.";
inline constexpr const char* kConnectEventFirst = "Connect that event first.";
inline constexpr const char* kInvalidLink =
    "That doesn't look like a Zorbets upload link. Copy it from the event's Upload tab.";

template <typename T>
using CommandResult = tl::expected<T, std::string>;

StatusSnapshot status(Engine& engine);
void set_paused(Engine& engine, bool paused);
// Records a folder (or a card's DCIM folder) to watch for an event that is connected.
CommandResult<void> add_source(Engine& engine, const std::string& path, const std::string& event_code,
                               const std::string& kind);
CommandResult<void> remove_source(Engine& engine, std::int64_t id);
CommandResult<std::uint64_t> retry_failed(Engine& engine);
// Forgets the event: its token, pending files, sources and connection. Reports nothing.
void disconnect(Engine& engine, SavedLinks& links, const std::string& event_code);
// Connects the event of a pasted upload link. Blocks on the service: never call it on the main thread.
CommandResult<LinkInfo> connect(Engine& engine, SavedLinks& links, const std::string& link);

// The reply of "connect": {"event_code","event_name","studio","link_name"}, compact.
std::string link_info_json(const LinkInfo& link);

}  // namespace zu
