// The page files that the window shows, embedded in the program at build time as raw Brotli streams
// (made from ui/dist by the pack_assets tool) and decoded on request.
//
// Contract:
// - Constant data: every function may be called from any thread at any time, without locks.
// - get() decodes afresh on every call into a new buffer; nothing is cached.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zu::assets {

// The keys of the four page files, in stored order. Each begins with "/".
std::span<const std::string_view> keys();

// The decoded bytes of the file whose key equals path exactly (case-sensitive, leading "/" included),
// or nothing when no key equals it.
std::optional<std::string> get(std::string_view path);

// "'sha256-" + Base64(SHA-256 of the decoded script) + "'", the content-security source form of the
// page script, for the shell's content-security handling.
std::string_view script_hash();

}  // namespace zu::assets
