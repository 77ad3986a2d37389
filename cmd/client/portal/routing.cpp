// The portal's pure steps: phone numbers, query and path decoding, route matching, the login's
// answer body.
#include "cmd/client/portal/routing.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

namespace portal {

namespace {

struct Region {
  std::string_view code;
  int calling;
};

// Region codes and their country calling codes, as the phone-number metadata lists them.
constexpr std::array kRegions = std::to_array<Region>({
    {"AC", 247}, {"AD", 376}, {"AE", 971}, {"AF", 93},  {"AG", 1},   {"AI", 1},   {"AL", 355},
    {"AM", 374}, {"AO", 244}, {"AR", 54},  {"AS", 1},   {"AT", 43},  {"AU", 61},  {"AW", 297},
    {"AX", 358}, {"AZ", 994}, {"BA", 387}, {"BB", 1},   {"BD", 880}, {"BE", 32},  {"BF", 226},
    {"BG", 359}, {"BH", 973}, {"BI", 257}, {"BJ", 229}, {"BL", 590}, {"BM", 1},   {"BN", 673},
    {"BO", 591}, {"BQ", 599}, {"BR", 55},  {"BS", 1},   {"BT", 975}, {"BW", 267}, {"BY", 375},
    {"BZ", 501}, {"CA", 1},   {"CC", 61},  {"CD", 243}, {"CF", 236}, {"CG", 242}, {"CH", 41},
    {"CI", 225}, {"CK", 682}, {"CL", 56},  {"CM", 237}, {"CN", 86},  {"CO", 57},  {"CR", 506},
    {"CU", 53},  {"CV", 238}, {"CW", 599}, {"CX", 61},  {"CY", 357}, {"CZ", 420}, {"DE", 49},
    {"DJ", 253}, {"DK", 45},  {"DM", 1},   {"DO", 1},   {"DZ", 213}, {"EC", 593}, {"EE", 372},
    {"EG", 20},  {"EH", 212}, {"ER", 291}, {"ES", 34},  {"ET", 251}, {"FI", 358}, {"FJ", 679},
    {"FK", 500}, {"FM", 691}, {"FO", 298}, {"FR", 33},  {"GA", 241}, {"GB", 44},  {"GD", 1},
    {"GE", 995}, {"GF", 594}, {"GG", 44},  {"GH", 233}, {"GI", 350}, {"GL", 299}, {"GM", 220},
    {"GN", 224}, {"GP", 590}, {"GQ", 240}, {"GR", 30},  {"GT", 502}, {"GU", 1},   {"GW", 245},
    {"GY", 592}, {"HK", 852}, {"HN", 504}, {"HR", 385}, {"HT", 509}, {"HU", 36},  {"ID", 62},
    {"IE", 353}, {"IL", 972}, {"IM", 44},  {"IN", 91},  {"IO", 246}, {"IQ", 964}, {"IR", 98},
    {"IS", 354}, {"IT", 39},  {"JE", 44},  {"JM", 1},   {"JO", 962}, {"JP", 81},  {"KE", 254},
    {"KG", 996}, {"KH", 855}, {"KI", 686}, {"KM", 269}, {"KN", 1},   {"KP", 850}, {"KR", 82},
    {"KW", 965}, {"KY", 1},   {"KZ", 7},   {"LA", 856}, {"LB", 961}, {"LC", 1},   {"LI", 423},
    {"LK", 94},  {"LR", 231}, {"LS", 266}, {"LT", 370}, {"LU", 352}, {"LV", 371}, {"LY", 218},
    {"MA", 212}, {"MC", 377}, {"MD", 373}, {"ME", 382}, {"MF", 590}, {"MG", 261}, {"MH", 692},
    {"MK", 389}, {"ML", 223}, {"MM", 95},  {"MN", 976}, {"MO", 853}, {"MP", 1},   {"MQ", 596},
    {"MR", 222}, {"MS", 1},   {"MT", 356}, {"MU", 230}, {"MV", 960}, {"MW", 265}, {"MX", 52},
    {"MY", 60},  {"MZ", 258}, {"NA", 264}, {"NC", 687}, {"NE", 227}, {"NF", 672}, {"NG", 234},
    {"NI", 505}, {"NL", 31},  {"NO", 47},  {"NP", 977}, {"NR", 674}, {"NU", 683}, {"NZ", 64},
    {"OM", 968}, {"PA", 507}, {"PE", 51},  {"PF", 689}, {"PG", 675}, {"PH", 63},  {"PK", 92},
    {"PL", 48},  {"PM", 508}, {"PR", 1},   {"PS", 970}, {"PT", 351}, {"PW", 680}, {"PY", 595},
    {"QA", 974}, {"RE", 262}, {"RO", 40},  {"RS", 381}, {"RU", 7},   {"RW", 250}, {"SA", 966},
    {"SB", 677}, {"SC", 248}, {"SD", 249}, {"SE", 46},  {"SG", 65},  {"SH", 290}, {"SI", 386},
    {"SJ", 47},  {"SK", 421}, {"SL", 232}, {"SM", 378}, {"SN", 221}, {"SO", 252}, {"SR", 597},
    {"SS", 211}, {"ST", 239}, {"SV", 503}, {"SX", 1},   {"SY", 963}, {"SZ", 268}, {"TA", 290},
    {"TC", 1},   {"TD", 235}, {"TG", 228}, {"TH", 66},  {"TJ", 992}, {"TK", 690}, {"TL", 670},
    {"TM", 993}, {"TN", 216}, {"TO", 676}, {"TR", 90},  {"TT", 1},   {"TV", 688}, {"TW", 886},
    {"TZ", 255}, {"UA", 380}, {"UG", 256}, {"US", 1},   {"UY", 598}, {"UZ", 998}, {"VA", 39},
    {"VC", 1},   {"VE", 58},  {"VG", 1},   {"VI", 1},   {"VN", 84},  {"VU", 678}, {"WF", 681},
    {"WS", 685}, {"XK", 383}, {"YE", 967}, {"YT", 262}, {"ZA", 27},  {"ZM", 260}, {"ZW", 263},
});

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
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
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
  return s.substr(0, prefix.size()) == prefix;
}

// The Allow header for a set of methods: GET brings HEAD, sorted, joined by ", ".
std::string allowHeader(std::vector<std::string> methods) {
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
  return it != kRegions.end() && it->code == region ? it->calling : 0;
}

std::string normalisePhone(std::string_view phone, std::string_view country) {
  std::string cleaned;
  cleaned.reserve(phone.size());
  for (char c : phone) {
    if (c != ' ' && c != '(' && c != ')' && c != '-') cleaned.push_back(c);
  }
  const int code = country.empty() ? 0 : countryCallingCode(country);
  return "+" + std::to_string(code != 0 ? code : 1) + cleaned;
}

std::optional<std::string> queryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), true);
    if (!k || k->empty()) continue;
    auto v =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

std::optional<std::string> unescapePath(std::string_view path) { return unescape(path, false); }

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto seg =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg == "..") {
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
  if (auto clean = cleanPath(path); clean != path) {
    r.kind = Route::Kind::redirect;
    r.param = std::move(clean);
    return r;
  }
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
  if (startsWith(path, "/static/")) return route(Route::Kind::static_files, path.substr(8));
  if (startsWith(path, "/forms/")) {
    const auto file = path.substr(7);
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
  return "{\"phone\":" + str(phone) + ",\"token\":" + str(token) +
         ",\"response\":" + str(response) + "}";
}

}  // namespace portal
