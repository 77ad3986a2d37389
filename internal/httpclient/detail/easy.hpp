// What the blocking client and the event-loop agent share: the checks of a request, the error
// texts, and the setup of one libcurl easy handle and the reading of its answer.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpclient/httpclient.hpp"

namespace httpclient::detail {

void globalInit();

// `Post "https://host/path": <reason>`
errors::Error requestError(const Request& r, std::string_view url, std::string_view reason,
                           std::string code = {});
// A method and header fields that can be sent (ErrInvalidRequest otherwise).
errors::Status checkRequest(const Request& r);
// The URL parses and names http or https.
errors::Status checkURL(const Request& r);

// What the header and body callbacks collect for one answer.
struct Collected {
  // Requests curl began in this transfer (counted for Resend::never only).
  int requests = 0;
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  std::string body;
};

struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Sets the request's options on `h` (method, body, headers, credentials, TLS roots, time limits).
// `got` and `errbuf` (CURL_ERROR_SIZE bytes) receive the answer and curl's error text; the
// returned header list and `r` must outlive the transfer.
HeaderList configure(CURL* h, const Request& r, const Settings& s,
                     std::chrono::milliseconds timeout, bool send_credentials, Collected& got,
                     char* errbuf);

// The reason of a failed transfer: curl's error text, else the code's description.
std::string failureReason(CURLcode rc, const char* errbuf);

// The error code of a failed transfer: ErrUnsent's when the connection failed before any byte of
// the request was written (the transfer's request-size and upload counters are both zero), else
// none.
std::string failureCode(CURL* h, CURLcode rc);

// The answer of a completed transfer (status, reason, headers, body), from `url`.
Response answer(CURL* h, Collected&& got, std::string url);

}  // namespace httpclient::detail
