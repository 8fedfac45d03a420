// A fresh temporary folder per test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vy::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string str() const { return path_.string(); }
  // path() / rel
  [[nodiscard]] std::string operator/(std::string_view rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// Writes a whole file, creating its folders.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; throws on failure (tests only).
[[nodiscard]] std::string readFile(const std::filesystem::path& path);
// The permission bits of a file (st_mode & 07777).
[[nodiscard]] unsigned fileMode(const std::filesystem::path& path);
// Everything below folder, without following links: relative path -> the content of a file,
// "folder" for a folder, "link to <target>" for a symbolic link. Compares whole trees.
[[nodiscard]] std::map<std::string, std::string> treeOf(const std::filesystem::path& folder);

}  // namespace vy::test
