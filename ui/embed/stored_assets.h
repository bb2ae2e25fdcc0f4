// The stored form of the page files, as the generated source defines it (see pack_assets.cpp).
// Internal to the asset table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zu::assets::stored {

struct File {
    std::string_view key;
    std::span<const std::uint8_t> brotli;  // a raw Brotli stream
    std::size_t decoded_size;
};

extern const std::array<File, 4> files;
extern const std::array<std::string_view, 4> keys;
extern const std::string_view script_hash;

}  // namespace zu::assets::stored
