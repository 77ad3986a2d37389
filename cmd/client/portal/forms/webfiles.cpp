/*
 * Looks up files and folders in a sorted, flat list of path names, and reduces slash-separated
 * paths to the shape in which those names are written.
 */
#include "cmd/client/portal/forms/webfiles.hpp"

#include <algorithm>

namespace portal::webfiles {

const File* Tree::find(std::string_view name) const {
  // The binary search needs files_ in ascending byte order of name; an unsorted tree would make
  // existing files unfindable.
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files_.end() && it->name == name ? &*it : nullptr;
}

bool Tree::isFolder(std::string_view name) const {
  if (name.empty()) return !files_.empty();
  return std::any_of(files_.begin(), files_.end(), [&](const File& f) {
    // The size test comes first so that the index is in range, and the "/" test keeps "form" from
    // matching "forms/a.html".
    return f.name.size() > name.size() && f.name.starts_with(name) && f.name[name.size()] == '/';
  });
}

std::vector<std::string> Tree::list(std::string_view folder) const {
  std::string prefix(folder);
  if (!prefix.empty()) prefix.push_back('/');
  std::vector<std::string> names;  // folders keep their "/" until sorting is done
  for (const auto& f : files_) {
    if (!f.name.starts_with(prefix)) continue;
    auto rest = f.name.substr(prefix.size());
    auto slash = rest.find('/');
    std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (std::find(names.begin(), names.end(), entry) == names.end())
      names.push_back(std::move(entry));
  }
  // Sorting ignores the "/": with it, folder "a/" would come after "a.txt", because '.' sorts
  // before '/'.
  auto bare = [](std::string_view n) { return n.ends_with('/') ? n.substr(0, n.size() - 1) : n; };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return bare(a) < bare(b); });
  return names;
}

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // "/a/../../b" gives "/b", as the second ".." has nothing left to remove, while the relative
      // "../b" keeps its "..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out.empty() ? "." : out;
}

}  // namespace portal::webfiles
