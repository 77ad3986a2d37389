// The form page and the two API routes of the registration form.
#include "cmd/client/portal/forms/forms.hpp"

#include <fnmatch.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/client/portal/forms/webfiles.hpp"
#include "internal/logging/logging.hpp"

namespace portal {

namespace {

// The one value a form page takes: the path it was served under, inside a script string.
constexpr std::string_view kServedField = "{{.Served}}";

// Escapes text for a place inside a quoted JavaScript string in an HTML page: nothing in it can
// end the string, the script element or an HTML attribute around it.
std::string jsStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '/':
        out += "\\/";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
      case '+':
      case '=':
        break;
      default:
        if (c >= 0x20 && c != 0x7f) {
          // U+2028 and U+2029 end a line in older JavaScript.
          if (c == 0xe2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
              (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
            out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
          } else {
            out.push_back(static_cast<char>(c));
          }
          continue;
        }
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out;
}

}  // namespace

Answer formHandler(std::string_view file, std::string_view served) {
  std::string name(file);
  if (!name.ends_with(".html")) name += ".html";
  const std::string pattern = webfiles::cleanPath("forms/" + name);

  const webfiles::File* page = nullptr;
  for (const auto& f : webfiles::templateFiles().files()) {
    const std::string candidate(f.name);
    if (fnmatch(pattern.c_str(), candidate.c_str(), FNM_PATHNAME) == 0) {
      page = &f;
      break;
    }
  }
  if (page == nullptr) {
    logging::print_escaped("can't find " + pattern + ": template: pattern matches no files: `" +
                           pattern + "`\n");
    return notFound();
  }

  Answer a;
  a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  const std::string value = jsStringEscape(served);
  std::string_view rest = page->content;
  for (auto at = rest.find(kServedField); at != std::string_view::npos;
       at = rest.find(kServedField)) {
    a.body.append(rest.substr(0, at)).append(value);
    rest.remove_prefix(at + kServedField.size());
  }
  a.body.append(rest);
  return a;
}

task::Task<Answer> getAllowedEntries(store::AlertStore& store) {
  std::vector<std::string> roles = co_await store.GetAvailableRoles();
  std::vector<std::string> hives = co_await store.GetAvailableHives();
  std::vector<std::string> locations = co_await store.GetAvailableLocations();
  std::map<std::string, bool> canAck;
  std::map<std::string, std::vector<std::string>> topics;
  for (const auto& title : roles) {
    canAck[title] = co_await store.GetCanAck(title);
    topics[title] = co_await store.GetRoleTopics(title);
  }

  // Members in their fixed order; the maps give the roles' members in ascending order of title.
  using Json = nlohmann::ordered_json;
  Json doc = Json::object();
  doc["roles"] = roles;
  doc["can_ack"] = Json::object();
  for (const auto& [title, may] : canAck) doc["can_ack"][title] = may;
  doc["topics"] = Json::object();
  for (const auto& [title, list] : topics) doc["topics"][title] = list;
  doc["hives"] = hives;
  doc["locations"] = locations;
  Answer a;
  try {
    a.body = doc.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    co_return errorAnswer(500, "unable to marshal response");
  }
  a.headers = {{"Content-Type", "application/json"}};
  co_return a;
}

Answer handleSubmit(std::string_view content_type, std::string_view body) {
  if (content_type != "application/json")
    return errorAnswer(400, "Content-Type not application/json");
  std::string line = "Received\n";
  line.append(body).push_back('\n');
  logging::print_escaped(line);
  return Answer{};
}

}  // namespace portal
