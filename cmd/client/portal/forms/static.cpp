// GET /static/...: the embedded static tree served as a standard file server does: content type
// by extension, byte ranges, folder listings, canonical trailing slashes. The embedded files carry
// no modification time, so answers have no Last-Modified and conditional requests do not apply.
// The console's folder (console/) is answered with a strict Content-Security-Policy besides.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cmd/client/portal/forms/forms.hpp"
#include "cmd/client/portal/forms/webfiles.hpp"
#include "internal/logging/logging.hpp"

namespace portal {

namespace {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  [[nodiscard]] std::string contentRange(std::uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// The standard table of media types by extension; text types name their character set.
std::string contentTypeOf(std::string_view name, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  auto base = name.substr(name.rfind('/') + 1);
  if (auto dot = base.rfind('.'); dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  // No known extension: text unless the first bytes hold control characters other than blanks.
  for (unsigned char c : content.substr(0, 512)) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

enum class RangeError { none, invalid, no_overlap };

// The ranges of a Range header for content of `size` bytes: none when there is no header.
RangeError parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (header.empty()) return RangeError::none;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeError::invalid;
  header.remove_prefix(kUnit.size());
  bool beyondEnd = false;
  while (true) {
    auto comma = header.find(',');
    auto part = trimBlanks(header.substr(0, comma));
    if (!part.empty()) {
      auto dash = part.find('-');
      if (dash == std::string_view::npos) return RangeError::invalid;
      auto first = trimBlanks(part.substr(0, dash));
      auto last = trimBlanks(part.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // The last `last` bytes; a suffix of none selects nothing.
        auto n = decimal(last);
        if (!n) return RangeError::invalid;
        if (*n == 0) {
          beyondEnd = true;
        } else {
          r.start = size - std::min(*n, size);
          r.length = size - r.start;
          out.push_back(r);
        }
      } else {
        auto start = decimal(first);
        if (!start) return RangeError::invalid;
        if (*start >= size) {
          beyondEnd = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = decimal(last);
            if (!end || *end < r.start) return RangeError::invalid;
            r.length = std::min(*end, size - 1) - r.start + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return beyondEnd && out.empty() ? RangeError::no_overlap : RangeError::none;
}

std::string boundary() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  std::string b;
  for (int i = 0; i < 3; ++i) {
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    b += buf;
  }
  return b;
}

// More ranges than this in one request are not served as ranges.
constexpr std::size_t kMaxRanges = 16;

bool overlap(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

Answer serveContent(const webfiles::File& file, std::string_view range) {
  const std::string type = contentTypeOf(file.name, file.content);
  const std::uint64_t size = file.content.size();
  std::vector<ByteRange> ranges;
  switch (parseRanges(range, size, ranges)) {
    case RangeError::none:
      break;
    case RangeError::no_overlap:
      // Some clients ask every answer for a range; an empty file is simply sent.
      if (size == 0) break;
      {
        Answer a = errorAnswer(416, "invalid range: failed to overlap");
        a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return a;
      }
    case RangeError::invalid:
      return errorAnswer(416, "invalid range");
  }
  // Many ranges, or ranges that overlap, would make the answer far larger than the file for a
  // request of a few bytes: the file is sent once instead.
  if (ranges.size() > kMaxRanges || overlap(ranges)) ranges.clear();

  Answer a;
  if (ranges.size() == 1) {
    a.status = 206;
    a.headers = {{"Content-Type", type}, {"Content-Range", ranges[0].contentRange(size)}};
    a.body = file.content.substr(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    const std::string b = boundary();
    a.status = 206;
    a.headers = {{"Content-Type", "multipart/byteranges; boundary=" + b}};
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      a.body += (i == 0 ? "--" : "\r\n--") + b + "\r\n";
      a.body += "Content-Range: " + ranges[i].contentRange(size) + "\r\n";
      a.body += "Content-Type: " + type + "\r\n\r\n";
      a.body.append(file.content.substr(ranges[i].start, ranges[i].length));
    }
    a.body += "\r\n--" + b + "--\r\n";
  } else {
    a.headers = {{"Content-Type", type}};
    a.body = file.content;
  }
  a.headers.emplace_back("Accept-Ranges", "bytes");
  return a;
}

std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A name as a relative URL path: reserved characters percent-encoded, and "./" in front of a name
// whose first segment holds a colon (it would read as a scheme).
std::string escapeURLPath(std::string_view s) {
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  auto colon = out.find(':');
  if (colon != std::string::npos && colon < out.find('/')) out.insert(0, "./");
  return out;
}

Answer listing(const webfiles::Tree& tree, std::string_view folder) {
  Answer a;
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  a.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : tree.list(folder)) {
    a.body += "<a href=\"" + escapeHTML(escapeURLPath(name)) + "\">" + escapeHTML(name) + "</a>\n";
  }
  a.body += "</pre>\n";
  return a;
}

Answer redirect(std::string location) {
  Answer a;
  a.status = 301;
  a.headers = {{"Location", std::move(location)}};
  return a;
}

std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

// The file or folder at `path` (as asked) whose clean name relative to the root is `name`.
Answer serveFile(const std::string& path, const std::string& name, std::string_view range) {
  if (path.ends_with("/index.html")) return redirect("./");

  const auto tree = webfiles::staticFiles();
  const webfiles::File* file = tree.find(name);
  const bool isFolder = file == nullptr && tree.isFolder(name);
  if (file == nullptr && !isFolder) return notFound();

  // Canonical paths: a folder's ends in "/", a file's does not.
  if (isFolder && !path.ends_with('/')) return redirect(std::string(baseName(path)) + "/");
  if (!isFolder && path.ends_with('/')) return redirect("../" + std::string(baseName(path)));

  if (isFolder) {
    const std::string index = name.empty() ? "index.html" : name + "/index.html";
    if (const auto* page = tree.find(index)) return serveContent(*page, range);
    return listing(tree, name);
  }
  return serveContent(*file, range);
}

// The employee console's folder of the tree: its files are served with a strict
// Content-Security-Policy (their own scripts, styles, images and API only; no inline script or
// style, no frames, no plugins), and are neither sniffed nor named in a Referer.
constexpr std::string_view kConsole = "console";
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kConsoleHeaders{{
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
     "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
}};

}  // namespace

Answer serveStaticFiles(std::string_view rest, std::string_view range) {
  logging::print_escaped("filepath: " + std::string(rest) + "\n");
  const std::string path = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  const std::string name = webfiles::cleanPath(path).substr(1);  // relative to the root, "" for it
  Answer a = serveFile(path, name, range);
  if (name == kConsole || (name.starts_with(kConsole) && name[kConsole.size()] == '/')) {
    for (const auto& [field, value] : kConsoleHeaders) {
      const bool present = std::any_of(a.headers.begin(), a.headers.end(),
                                       [&](const auto& h) { return h.first == field; });
      if (!present) a.headers.emplace_back(field, value);
    }
  }
  return a;
}

}  // namespace portal
