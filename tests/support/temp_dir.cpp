/*
 * Creates a uniquely named folder under the system temp path, removes it with all its contents on
 * destruction, and writes test files into it; the destructor reports no errors.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace zu::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zu-test-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX inside pattern's own buffer, so pattern then holds the
    // created path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; give write access back before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped so no folder outside the tree gets its permissions changed.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    // The iterator never visits the root itself, so the root gets write access here.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // A failed ASSERT returns only from this function; the caller keeps running.
    ASSERT_TRUE(out) << "cannot write " << file;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zu::test
