// The HTTPS side of the stand-ins: an accept loop that gives each connection a task of its own,
// which does the TLS handshake and answers request after request with the server's handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace testca {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Answers one request, on the acceptor's executor. The request stays alive until it completes.
using Handler = std::function<boost::asio::awaitable<Response>(const Request&)>;

// An answer and what it holds until it has been written: `hold` is released once the response is
// on the wire or the attempt to write it failed, so that a server can count a request from its
// arrival until its answer is written.
struct Answer {
  Response response;
  std::shared_ptr<void> hold;
};
using HoldingHandler = std::function<boost::asio::awaitable<Answer>(const Request&)>;

// How long a connection may take for each phase; the handler itself has no limit (a stand-in may
// hold its answer on purpose).
struct SessionLimits {
  std::chrono::seconds handshake{30};
  std::chrono::seconds read{30};  // the whole of the next request, idle time before it included
  std::chrono::seconds write{30};
};

// Accepts connections on the listening `acceptor` until it is closed, and serves each in a
// detached task on the acceptor's executor: TLS with `tls`, then requests until the peer closes,
// a response says not to keep the connection, a phase runs out of time or the stream fails (the
// connection is then dropped without an answer). Completes when the acceptor is closed.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                   boost::asio::ssl::context& tls, Handler handler,
                                   SessionLimits limits = {});
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor,
                                   boost::asio::ssl::context& tls, HoldingHandler handler,
                                   SessionLimits limits = {});

}  // namespace testca
