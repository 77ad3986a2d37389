// The portal's web files, built into the program: two read-only trees, the templates (rooted at
// their folder "templates") and the static files (rooted at "static"). Their content is generated
// at build time from web/ beside this header (embed.cmake).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace portal::webfiles {

struct File {
  std::string_view name;  // relative to the tree's root, "/" between folders: "forms/register.js"
  std::string_view content;
};

// Folders exist through the files below them; the root folder is "".
class Tree {
 public:
  template <std::size_t N>
  explicit Tree(const File (&files)[N]) : files_(files, N) {}

  // Files in ascending order of their names.
  [[nodiscard]] std::span<const File> files() const { return files_; }
  // The file of that name, or nullptr.
  [[nodiscard]] const File* find(std::string_view name) const;
  [[nodiscard]] bool isFolder(std::string_view name) const;
  // The names directly in a folder, in ascending order, a folder's with "/" appended.
  [[nodiscard]] std::vector<std::string> list(std::string_view folder) const;

 private:
  std::span<const File> files_;
};

Tree templateFiles();
Tree staticFiles();

// A slash-separated path made shortest: repeated slashes joined, "." segments dropped, ".."
// segments dropped with the segment before them (at the root: dropped alone); "." when nothing is
// left of a relative path.
std::string cleanPath(std::string_view path);

}  // namespace portal::webfiles
