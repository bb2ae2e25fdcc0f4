// Saved upload links: the tokens of the connected events, kept in the desktop's credential store as one
// JSON object (event code -> token) so that they survive a restart. The database never holds a token.
//
// Best effort by contract: every failure of reading, parsing or writing is ignored. A failed write
// leaves the previously stored text in place.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "shell/credential_store.h"

namespace zu {

using LinkMap = std::map<std::string, std::string>;

// The stored text: a compact JSON object of strings ("{}" when empty).
std::string links_json(const LinkMap& links);

// Reads the stored text back: only a JSON object whose values are all strings gives a map.
std::optional<LinkMap> parse_links(std::string_view text);

// The largest stored text, counted in UTF-16 code units (2,560 bytes on every platform's store).
inline constexpr std::size_t kMaxLinksUtf16Units = 1280;

// Writes the engine's whole links map to the store; a text over the limit is not written.
// Saves are serialised so that the last save always writes the newest map.
void save_links(Engine& engine, shell::CredentialStore& store);

// The saved map, or none when there is no entry or it cannot be read or parsed.
std::optional<LinkMap> load_links(shell::CredentialStore& store);

}  // namespace zu
