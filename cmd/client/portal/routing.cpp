// The portal's pure steps: phone numbers, query and path decoding, route matching, the login's
// answer body.
#include "cmd/client/portal/routing.hpp"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "cmd/client/portal/regions.hpp"

namespace portal {

namespace {

// The value of one hex digit in either case, or -1, which unescape takes as the sign of a
// malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent decoding; `plus_is_blank` for query components.
std::optional<std::string> unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must be there: for "%4" at the end, i + 2 equals the size and the whole text
      // is refused, not just the escape.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two digits make one byte, 0 to 255: "%2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr stops at the end of a shorter text, which then compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// The Allow header for a set of methods: GET brings HEAD, sorted, joined by ", ".
std::string allowHeader(std::vector<std::string> methods) {
  // Added before the sort so that HEAD lands in its place, and dropped again by the unique step if
  // the table lists it already: POST and GET become "GET, HEAD, POST".
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end())
    methods.emplace_back("HEAD");
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string out;
  for (const auto& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

bool isGet(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

int countryCallingCode(std::string_view region) {
  const auto* it = std::lower_bound(kRegions.begin(), kRegions.end(), region,
                                    [](const Region& r, std::string_view c) { return r.code < c; });
  // The search stops at the first code not below the region, which may be another one: "GC" stops
  // at "GD" and gives 0.
  return it != kRegions.end() && it->code == region ? it->calling : 0;
}

std::string normalisePhone(std::string_view phone, std::string_view country) {
  std::string cleaned;
  cleaned.reserve(phone.size());
  for (char c : phone) {
    if (c != ' ' && c != '(' && c != ')' && c != '-') cleaned.push_back(c);
  }
  const int code = country.empty() ? 0 : countryCallingCode(country);
  // The prefix goes in front of whatever is left: "(555) 010-2030" with "GB" becomes
  // "+445550102030".
  return "+" + std::to_string(code != 0 ? code : 1) + cleaned;
}

std::optional<std::string> queryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this pair.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    // The pair is split before it is decoded, so an escaped "%26" or "%3D" stays inside its key or
    // value. Only the first "=" splits: "a=b=c" gives "b=c". A key without "=" has an empty value.
    auto k = unescape(pair.substr(0, eq), true);
    if (!k || k->empty()) continue;
    auto v =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    // The first match that decodes wins: "a=%zz&a=2" gives "2".
    if (*k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> unescapePath(std::string_view path) { return unescape(path, false); }

std::string cleanPath(std::string_view path) {
  // A stack of segments: a name is pushed, ".." pops one. "/a/./b/../c//" leaves a and c and comes
  // out as "/a/c/".
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // The bound includes the size itself, so a path ending in a slash yields one last empty segment,
  // which is skipped.
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto seg =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg == "..") {
      // At the root there is nothing to pop, so the result never climbs above "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  if (out.empty()) return "/";
  if (!path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

Route matchRoute(std::string_view method, std::string_view path,
                 const std::map<std::string, std::vector<std::string>>& exact_methods) {
  Route r;
  // Checked before the method and the table, so the matches below see canonical paths only.
  // Cleaning a clean path changes nothing, so the redirect does not repeat.
  if (auto clean = cleanPath(path); clean != path) {
    r.kind = Route::Kind::redirect;
    r.param = std::move(clean);
    return r;
  }
  // Exact paths come before the prefixes: a table entry under "/static/" wins over the static
  // tree.
  if (auto it = exact_methods.find(std::string(path)); it != exact_methods.end()) {
    const auto& ms = it->second;
    const bool has = std::find(ms.begin(), ms.end(), method) != ms.end() ||
                     (method == "HEAD" && std::find(ms.begin(), ms.end(), "GET") != ms.end());
    if (has) {
      r.kind = Route::Kind::exact;
    } else {
      r.kind = Route::Kind::method_not_allowed;
      r.allow = allowHeader(ms);
    }
    return r;
  }
  const auto route = [&](Route::Kind kind, std::string_view param) {
    if (isGet(method)) {
      r.kind = kind;
      r.param = std::string(param);
    } else {
      r.kind = Route::Kind::method_not_allowed;
      r.allow = allowHeader({"GET"});
    }
    return r;
  };
  // 8 is the length of "/static/": "/static/css/a.css" gives "css/a.css", and "/static/" itself an
  // empty rest.
  if (startsWith(path, "/static/")) return route(Route::Kind::static_files, path.substr(8));
  if (startsWith(path, "/forms/")) {
    const auto file = path.substr(7);
    // Just one segment is a form's name; "/forms/" and "/forms/a/b" stay not_found.
    if (!file.empty() && file.find('/') == std::string_view::npos) {
      return route(Route::Kind::form, file);
    }
  }
  // The static tree's root named without its slash leads there.
  if (path == "/static" && isGet(method)) {
    r.kind = Route::Kind::redirect;
    r.param = "/static/";
  }
  return r;
}

std::string portalAuthBody(std::string_view phone, std::string_view token,
                           std::string_view response) {
  // JSON strings as browsers' HTML-safe encoders write them: <, > and & escaped, as are the two
  // line separators that end a script line; invalid UTF-8 becomes U+FFFD.
  const auto str = [](std::string_view s) {
    std::string j = nlohmann::json(std::string(s))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(j.size());
    // The escapes are put in after serialising, since dump would escape their backslashes again.
    // dump leaves non-ASCII text as raw UTF-8, so the line separators are found as three bytes, E2
    // 80 A8 or E2 80 A9.
    for (std::size_t i = 0; i < j.size(); ++i) {
      const char c = j[i];
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else if (c == '\xE2' && i + 2 < j.size() && j[i + 1] == '\x80' &&
                 (j[i + 2] == '\xA8' || j[i + 2] == '\xA9')) {
        out += j[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
      } else {
        out.push_back(c);
      }
    }
    return out;
  };
  // Joined by hand to keep the order: a json object sorts its keys and would put "response" before
  // "token".
  return "{\"phone\":" + str(phone) + ",\"token\":" + str(token) +
         ",\"response\":" + str(response) + "}";
}

}  // namespace portal
