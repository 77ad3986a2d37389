// Broker URLs, topic filters and client ids.
#include "internal/mq/broker.hpp"
#include "internal/mq/subscriber.hpp"
#include "internal/randcode/randcode.hpp"

namespace mq {

std::string brokerURL(const std::string& protocol, const std::string& address,
                      const std::string& port) {
  std::string url = protocol + "://" + address;
  if (!port.empty()) url += ":" + port;
  return url;
}

bool topicMatches(const std::string& filter, const std::string& topic) {
  // Filters that start with a wildcard do not match the broker's own "$" topics.
  if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  std::size_t f = 0, t = 0;
  while (true) {
    const std::size_t fe = filter.find('/', f);
    const std::string_view flevel(filter.data() + f, (fe == std::string::npos ? filter.size() : fe) - f);
    if (flevel == "#") return true;  // the parent level and everything below
    const std::size_t te = topic.find('/', t);
    const std::string_view tlevel(topic.data() + t, (te == std::string::npos ? topic.size() : te) - t);
    if (flevel != "+" && flevel != tlevel) return false;
    if (fe == std::string::npos) return te == std::string::npos;
    if (te == std::string::npos) {
      // The topic ends here: only a trailing "/#" still matches.
      return filter.compare(fe, std::string::npos, "/#") == 0;
    }
    f = fe + 1;
    t = te + 1;
  }
}

std::string Broker::getClientID(const std::string& base) {
  return base + "_" + randcode::draw(randcode::kLettersAndDigits, 5);
}

}  // namespace mq
