// An answer of the portal, apart from the HTTP library that writes it: the handlers that need no
// connection state build one, and the server turns it into a response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portal {

struct Answer {
  unsigned status = 200;
  // Header fields in the order they are written.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The portal's plain-text error answer: the status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and the message followed by one line feed.
inline Answer errorAnswer(unsigned status, std::string_view message) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  a.body.reserve(message.size() + 1);
  a.body.append(message).push_back('\n');
  return a;
}

// The answer a router gives a path it does not know.
inline Answer notFound() { return errorAnswer(404, "404 page not found"); }

}  // namespace portal
