// The asset table against the page's dist folder: the four keys in their order, exact lookup, the
// decoded bytes and the script hash.
#include "embed/asset_table.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "embed/stored_assets.h"

namespace {

std::string read_dist(std::string_view key) {
    const std::filesystem::path path =
        std::filesystem::path(ZU_UI_DIST_DIR) / std::filesystem::path(key).relative_path();
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AssetTable, HoldsTheFourPageFilesInStoredOrder) {
    const std::vector<std::string_view> keys(zu::assets::keys().begin(), zu::assets::keys().end());
    EXPECT_EQ(keys, (std::vector<std::string_view>{"/assets/index-zq-sTKDA.css", "/index.html",
                                                   "/assets/index-CBHs8LVZ.js", "/icon.svg"}));
}

TEST(AssetTable, EachKeyDecodesToExactlyTheBytesOfDist) {
    for (std::string_view key : zu::assets::keys()) {
        SCOPED_TRACE(key);
        const std::optional<std::string> decoded = zu::assets::get(key);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, read_dist(key));
    }
}

TEST(AssetTable, EveryRequestDecodesIntoItsOwnBuffer) {
    // A cached buffer handed out twice would let one caller's change show in the next response.
    std::optional<std::string> first = zu::assets::get("/index.html");
    ASSERT_TRUE(first.has_value());
    (*first)[0] = 'X';
    EXPECT_EQ(zu::assets::get("/index.html"), read_dist("/index.html"));
}

TEST(AssetTable, StoresRawBrotliStreamsWithATwentyTwoBitWindow) {
    for (const zu::assets::stored::File& file : zu::assets::stored::files) {
        SCOPED_TRACE(file.key);
        ASSERT_FALSE(file.brotli.empty());
        // The stream header: bit 0 set, then three bits n with the window 17 + n (RFC 7932, 9.1).
        const unsigned first = file.brotli[0];
        ASSERT_EQ(first & 1u, 1u);
        EXPECT_EQ(17u + ((first >> 1) & 7u), 22u);
        EXPECT_LT(file.brotli.size(), file.decoded_size);
    }
}

TEST(AssetTable, LooksUpOnlyExactKeys) {
    const std::vector<std::string> misses = {
        "",
        "/",
        "index.html",   // no leading "/"
        "/INDEX.HTML",  // letter case
        "/Index.html",
        "/assets/index.js",             // no hashed part
        "/assets/index-cbhs8lvz.js",    // hash in another case
        "/assets/index-zq-sTKDA.css/",  // trailing separator
        "/icon.svg ",
        "//icon.svg",
        "/./icon.svg",
        std::string("/icon.svg\0", 10),
    };
    for (const std::string& path : misses) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(zu::assets::get(path).has_value());
    }
}

TEST(AssetTable, ScriptHashIsTheBase64Sha256OfTheDecodedScript) {
    const std::optional<std::string> script = zu::assets::get("/assets/index-CBHs8LVZ.js");
    ASSERT_TRUE(script.has_value());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(script->data(), script->size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    std::array<unsigned char, 64> base64{};
    const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(size));
    const std::string expected =
        "'sha256-" +
        std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) + "'";
    EXPECT_EQ(zu::assets::script_hash(), expected);
    EXPECT_EQ(zu::assets::script_hash().size(), 53u);
}

}  // namespace
