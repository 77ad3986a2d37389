/*
 * Runs an accept loop and one detached coroutine per connection, all on the acceptor's executor.
 * Both serve overloads share one path: a plain handler is wrapped so that its answers carry an
 * empty hold, then the loop hands each accepted socket to session, which alternates between
 * reading a request and writing its answer. The acceptor and the TLS context are held by
 * reference, so the caller must keep them alive, the context until the last session ends.
 */
#include "tools/testca/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <memory>

namespace testca {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Socket, handler pointer and limits come by value, so the coroutine frame owns them after the
// accept loop has moved on or ended.
asio::awaitable<void> session(tcp::socket socket, asio::ssl::context& tls,
                              std::shared_ptr<const HoldingHandler> handler, SessionLimits limits) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), tls);
  auto& lowest = beast::get_lowest_layer(stream);
  try {
    lowest.expires_after(limits.handshake);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    // Declared outside the loop because a read may take in bytes of the next request, which the
    // following async_read must find here.
    beast::flat_buffer buffer;
    for (;;) {
      Request req;
      lowest.expires_after(limits.read);
      co_await http::async_read(stream, buffer, req, asio::use_awaitable);
      lowest.expires_never();  // a delayed answer is not a dead peer
      Answer answer = co_await (*handler)(req);
      bool keep = answer.response.keep_alive();
      lowest.expires_after(limits.write);
      co_await http::async_write(stream, answer.response, asio::use_awaitable);
      // A failed write throws past this line; unwinding then destroys the answer and so releases
      // the hold on that path too.
      answer.hold.reset();
      if (!keep) break;
    }
    lowest.expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::use_awaitable);
  } catch (const std::exception&) {
    // The peer went away, idled out or spoke no TLS/HTTP: nothing to answer.
  }
}

}  // namespace

asio::awaitable<void> serve(tcp::acceptor& acceptor, asio::ssl::context& tls, Handler handler,
                            SessionLimits limits) {
  return serve(
      acceptor, tls,
      HoldingHandler([handler = std::move(handler)](const Request& req) -> asio::awaitable<Answer> {
        // Awaited apart: g++ 12 destroys a temporary twice when co_await stands in a braced
        // initializer.
        Response res = co_await handler(req);
        co_return Answer{std::move(res), nullptr};
      }),
      limits);
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, asio::ssl::context& tls,
                            HoldingHandler handler, SessionLimits limits) {
  // Shared with the sessions, which may outlive this loop.
  auto shared = std::make_shared<const HoldingHandler>(std::move(handler));
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor aborts the pending accept; is_open catches a close that surfaces as
      // another error.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), tls, shared, limits),
                   asio::detached);
  }
}

}  // namespace testca
