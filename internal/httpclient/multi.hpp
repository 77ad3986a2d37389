// HTTP(S) requests on the event loop. Every Agent of one event loop sends through that loop's one
// libcurl multi handle, which the loop itself drives: curl's sockets are watched as Asio
// descriptors and curl's timer is an Asio timer, so any number of requests run at once without a
// thread of their own or of the blocking pool. The multi handle keeps the connections it opened
// and hands them to later requests to the same server: a request pays a TCP and TLS handshake
// only when no idle connection to its server is left.
//
// The requests are those of httpclient.hpp (same Request, Response and Settings, same error texts
// `Post "https://host/path": <reason>`, same TLS roots), with one difference: redirects are
// followed by libcurl (301, 302 and 303 continue as GET, 307 and 308 repeat the method and body,
// credentials stay with the first host, at most `Settings::max_redirects` hops).
#pragma once

#include <cstddef>
#include <memory>

#include "internal/errors/errors.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/task/task.hpp"

namespace httpclient {

// A request ended by its caller's scope before its answer arrived.
inline const errors::Error ErrCancelled{"request cancelled", "httpclient.ErrCancelled"};

namespace detail {
class Multi;
}

// A handle on the event loop's multi handle with the settings of its requests. Cheap to copy; the
// multi handle lives while an agent of its loop or a request in flight does. Made, used and
// destroyed on its event loop's thread.
class Agent {
 public:
  explicit Agent(Settings settings = {}, task::Executor ex = task::executor());

  // Sends the request and completes on the caller's executor with the answer (any status) or
  // the failure (invalid request, connection, TLS, Settings::timeout). Called from a coroutine
  // on the agent's event loop.
  task::Task<errors::Result<Response>> perform(Request request) const;
  // The same; when `scope` is cancelled first, the request is taken out of the multi handle (its
  // connection is closed) and completes with ErrCancelled.
  task::Task<errors::Result<Response>> perform(Request request, task::Scope scope) const;

  [[nodiscard]] const Settings& settings() const { return settings_; }
  // How many connections the loop's multi handle has opened so far, over all its agents.
  [[nodiscard]] std::size_t connectionsOpened() const;

 private:
  Settings settings_;
  std::shared_ptr<detail::Multi> multi_;
};

}  // namespace httpclient
