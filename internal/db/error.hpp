// The errors of database handles: the server's own report, the handle's error record, and the
// errors callers compare by identity.
#pragma once

#include <optional>
#include <string>

#include "internal/errors/errors.hpp"

namespace db {

// The error report of the database server, as far as the client received it.
struct ServerError {
  std::string Severity;  // "ERROR", "FATAL", ...
  std::string Code;      // SQLSTATE, five characters
  std::string Message;   // primary message
  std::string Detail;
  std::string Hint;
  // "ERROR: message (SQLSTATE 23505)"
  [[nodiscard]] std::string str() const;
};

// The handle's own error record. Its message is `str`; the server's SQLSTATE, when the failure
// carried a server report, becomes the error's code, so that callers can test it after wrapping.
struct DBError {
  std::optional<ServerError> Data;
  std::string str;
  [[nodiscard]] errors::Error error() const { return errors::make(str, Data ? Data->Code : ""); }
};

// Errors callers compare by identity (errors::Error::is).
extern const errors::Error ErrNoConnect;  // "connection failed": the server refused the login
extern const errors::Error ErrHandleClosed;  // "database closed": the handle closed under a stream
extern const errors::Error ErrCanceled;   // "context canceled"
extern const errors::Error ErrDeadline;   // "context deadline exceeded"

}  // namespace db
