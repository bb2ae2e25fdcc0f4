// Test support: a private temporary folder per test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <string>

namespace zu::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder joined with a relative name.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders; fails the calling test on error.
void write_file(const std::filesystem::path& file, const std::string& bytes);

}  // namespace zu::test
