// Lookup and decoding of the embedded page files.
#include "embed/asset_table.h"

#include <brotli/decode.h>

#include "embed/stored_assets.h"

namespace zu::assets {

std::span<const std::string_view> keys() { return stored::keys; }

std::optional<std::string> get(std::string_view path) {
    for (const stored::File& file : stored::files) {
        if (file.key != path) continue;
        std::string decoded(file.decoded_size, '\0');
        std::size_t size = decoded.size();
        // The exact decoded size is known from the build, so one call decodes the whole stream; a stream
        // that does not decode to exactly that size is treated as absent rather than served cut short.
        const BrotliDecoderResult result = BrotliDecoderDecompress(
            file.brotli.size(), file.brotli.data(), &size, reinterpret_cast<std::uint8_t*>(decoded.data()));
        if (result != BROTLI_DECODER_RESULT_SUCCESS || size != decoded.size()) return std::nullopt;
        return decoded;
    }
    return std::nullopt;
}

std::string_view script_hash() { return stored::script_hash; }

}  // namespace zu::assets
