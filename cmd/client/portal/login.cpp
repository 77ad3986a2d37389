// The guards of the API routes, the SMS login and keep-alive, and the alert routes.
#include <cctype>
#include <utility>

#include "cmd/client/portal/portal.hpp"
#include "cmd/client/telemetry/telemetry.hpp"
#include "internal/jsonfields/jsonfields.hpp"
#include "internal/randcode/randcode.hpp"

namespace portal {

namespace {

constexpr const char* kInternalError = "Internal error. Contact Corvanta.";
constexpr const char* kTokenAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// With the 36 symbols above, 16 places give 36^16, about 8 x 10^24, possible tokens.
constexpr std::size_t kTokenLength = 16;

// Wraps text that is already JSON: the body is moved in unchecked and the status stays at Answer's
// default of 200.
Answer jsonAnswer(std::string body) {
  Answer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

// Compares byte by byte and trims nothing: "Yes" equals "yes", "yes " does not. The casts are
// needed because std::tolower is undefined for a negative char, which a byte above 0x7f can be.
bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The token of an "Authorization: Bearer <token>" field; empty when the field is absent or of
// another scheme.
std::string bearerToken(std::string_view field) {
  constexpr std::string_view scheme = "bearer";
  // A field of six bytes or fewer cannot hold a token, and turning it away first keeps the read of
  // field[6] in bounds. The blank after the scheme is required, so "BearerX abc" yields nothing.
  if (field.size() <= scheme.size() || !equalsFold(field.substr(0, scheme.size()), scheme) ||
      (field[scheme.size()] != ' ' && field[scheme.size()] != '\t')) {
    return {};
  }
  // For "Bearer  abc " this leaves "  abc ", which the two loops cut to "abc"; a field with only
  // blanks after the scheme ends as an empty token.
  field.remove_prefix(scheme.size());
  while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
  return std::string(field);
}

// A login for a phone whose earlier login still waits for its answer ends both.
constexpr const char* kLoginPending = "login already pending";
// The phone has had all the login questions its window allows.
constexpr const char* kTooManyLogins = "too many logins";

// What is logged of a keep-alive body that does not decode.
constexpr const char* kBodyNotKeepAlive = "body is not a keep-alive record";

// The record a handler writes when the employee's id is missing from the request.
constexpr const char* kNotAUUID = "value is not a uuid.UUID";

}  // namespace

// --- guards ----------------------------------------------------------------------------------

task::Task<Answer> Server::phoneQuery(const Handler& next, Request& r) {
  // Turns the phone in the query into r.employee and r.phone, then runs the handler it guards.
  // GetPortalAuth answers 500 unless both are set, so they have to be filled in before it runs.
  auto phone = queryValue(r.raw_query, "phone");
  if (!phone || phone->empty()) {
    logger_->error("Client Portal", {{"Get Alerts url phone", "not present"}});
    co_return errorAnswer(400, "No client phone supplied.");
  }
  const auto country = queryValue(r.raw_query, "country").value_or("");
  std::string number = normalisePhone(*phone, country);
  const auto employee = co_await tm_->GetEmployeeFromPhone(number);
  // A failed lookup is a 500; a lookup that works but finds nobody gives the nil id and a 400.
  if (!employee.ok()) co_return errorAnswer(500, kInternalError);
  if (employee->is_nil()) co_return errorAnswer(400, "no employee exists");
  r.employee = *employee;
  // The normalised number is kept, not the query's text, so the login registers and texts the
  // phone under the same spelling that found the employee.
  r.phone = std::move(number);
  co_return co_await next(r);
}

// Lets a request through only when its bearer token belongs to the employee already in r.employee,
// so whatever sets that id must run first. The order of the tests decides the answer: 500 without
// an id, 400 for the nil id, 401 for the token, and last 412 for the login window.
task::Task<Answer> Server::authCheck(const Handler& next, Request& r, LoginWindow window) {
  if (!r.employee) {
    logger_->error("Clieant API", {{"WithAuthCheck: employee id context key", kNotAUUID}});
    co_return errorAnswer(500, "Internal error. Contact Corvanta (employee id key)");
  }
  if (r.employee->is_nil()) co_return errorAnswer(400, "no employee exists");
  // Knowing an employee's phone number is not enough: the request carries that employee's login
  // token.
  auto token = bearerToken(r.authorization);
  // Starting from nil gives a request without a token the same 401 as one whose token yields no
  // employee, and spares it the lookup.
  uuid::UUID holder = uuid::Nil;
  if (!token.empty()) holder = co_await tm_->GetIDFromAuthToken(std::move(token));
  if (holder.is_nil() || holder != *r.employee) {
    auto a = errorAnswer(401, "Unauthorized.");
    a.headers.emplace_back("WWW-Authenticate", "Bearer");
    co_return a;
  }
  // Tested only when the route asks for it; GetAlerts and PostAlerts test the window themselves
  // and answer 408 where this answers 412.
  if (window == LoginWindow::checked &&
      !co_await tm_->IsAuthValid(settings_.auth_window, *r.employee)) {
    co_return errorAnswer(412, "auth timeout");
  }
  co_return co_await next(r);
}

// --- login and keep-alive --------------------------------------------------------------------

task::Task<Answer> Server::GetPortalAuth(Request& r) {
  // Asks the employee by SMS and keeps the HTTP request open until a reply, the end of login_wait
  // or shutdown. Only a "yes" creates a token.
  if (!r.employee) {
    logger_->error("Clieant API", {{"PortalAuth: employee id context key", kNotAUUID}});
    co_return errorAnswer(500, kInternalError);
  }
  if (!r.phone) {
    logger_->error("Clieant API", {{"PortalAuth: phone context key", "not type string"}});
    co_return errorAnswer(500, kInternalError);
  }
  const std::string phone = *r.phone;
  const auto employee = *r.employee;

  // From here on every way out removes this login's registration, and only this one's.
  struct Registered {
    sms::SMSManager& sms;
    std::string phone;
    sms::PhoneRegistration registration;
    ~Registered() {
      // Refused claims leave through this destructor too, and have nothing to unregister.
      if (registration.claim == sms::PhoneClaim::registered)
        sms.UnregisterPhone(phone, registration);
    }
  };
  // Registering comes before sending: the reply is read from the registration's queue, which must
  // be there before the question can be answered.
  Registered reg{*sms_, phone, sms_->RegisterPhone(phone, settings_.login_wait)};
  switch (reg.registration.claim) {
    case sms::PhoneClaim::registered:
      break;
    case sms::PhoneClaim::pending:
      co_return errorAnswer(409, kLoginPending);
    case sms::PhoneClaim::too_many:
      co_return errorAnswer(429, kTooManyLogins);
  }

  auto sent = co_await sms_->SendMessage(phone, kLoginQuestion, telemetry::text::login,
                                         {.employee = employee});
  // Runs before the result is tested, so a failed send is reported here as well.
  sms_->QuestionSent(phone, reg.registration);
  if (!sent.ok()) {
    logger_->error("Client API", {{"PostPortalAuth Send Message", sent.error()}});
    co_return errorAnswer(500, kInternalError);
  }

  // Brackets the receive alone: the login stops counting as waiting before the timeout text is
  // sent or a token stored.
  telemetry::Presence waiting;
  waiting.in(&telemetry::metrics().logins_waiting);
  auto reply = co_await task::receive(*reg.registration.queue, ctx_, settings_.login_wait);
  waiting.in(nullptr);
  switch (reply.wake) {
    // The one case that goes on below, so reply.value is read only after a message was received.
    case task::Wake::done:
      break;
    case task::Wake::closed:
      // A second login for the phone came while this one waited: neither may take the answer.
      if (reg.registration.contested->load()) co_return errorAnswer(409, kLoginPending);
      logger_->error("Clieant API", {{"PortalAuth: sms reply channel", "closed"}});
      co_return errorAnswer(500, kInternalError);
    // The result of this text is dropped because the answer is 408 either way.
    case task::Wake::timed_out: {
      (void)co_await sms_->SendMessage(phone, kLoginTimeout, telemetry::text::login,
                                       {.employee = employee});
      co_return errorAnswer(408, kLoginTimeout);
    }
    case task::Wake::cancelled:
      co_return errorAnswer(501, "Server closing.");
  }

  // "Yes" gives YES and a token, "no" gives NO, and a reply such as "maybe" stays UNKNOWN; the
  // last two carry an empty token and still answer 200.
  std::string response = "UNKNOWN";
  std::string token;
  if (equalsFold(reply.value->Body, "yes")) {
    response = "YES";
    token = randcode::drawSecret(kTokenAlphabet, kTokenLength);
    if (token.empty()) {
      logger_->error("Client API", {{"PostPortalAuth token", "no random bytes"}});
      co_return errorAnswer(500, kInternalError);
    }
  } else if (equalsFold(reply.value->Body, "no")) {
    response = "NO";
  }
  // Built before the stores but returned only after them: if either fails, the client gets a 500
  // and never sees the token.
  std::string body = portalAuthBody(phone, token, response);

  if (response == "YES") {
    auto stored = co_await tm_->SetAuthToken(token, employee);
    if (!stored.ok()) {
      logger_->error("Client API", {{"PostPortalAuth SetAuthToken", stored.error()}});
      co_return errorAnswer(500, kInternalError);
    }
    auto timed = co_await tm_->SetAuthTime(employee);
    if (!timed.ok()) {
      logger_->error("Client API", {{"PostPortalAuth SetAuthTime", timed.error()}});
      co_return errorAnswer(500, kInternalError);
    }
  }
  co_return jsonAnswer(std::move(body));
}

task::Task<Answer> Server::PostKeepAlive(Request& r) {
  // The match is exact: "application/json; charset=utf-8" is refused.
  if (r.content_type != "application/json") {
    logger_->error("Client API", {{"PostKeepAlive", "Content-Type not application/json"}});
    co_return errorAnswer(400, "Content-Type header not application/json.");
  }
  // The server has read the whole body before any handler runs.
  std::string token;
  // The lambda joins parse and decode failures into one status, so both get the same log entry and
  // 400.
  auto decoded = [&]() -> errors::Status {
    auto doc = jsonfields::parse(r.body);
    if (!doc.ok()) return doc.error();
    return jsonfields::Fields().text("token", token).decode(*doc, "clientapi.postKeepAliveBody");
  }();
  if (!decoded.ok()) {
    // The parser's own error quotes the text it stopped in, which may be the token.
    logger_->error("Client API", {{"PostKeepAlive body unmarshal", kBodyNotKeepAlive}});
    co_return errorAnswer(400, "Failed to parse JSON body.");
  }
  // The token alone names the employee here; r.employee is not read, so this route does not depend
  // on phoneQuery.
  const auto employee = co_await tm_->GetIDFromAuthToken(std::move(token));
  if (employee.is_nil()) co_return errorAnswer(400, "No employee exists.");
  // The window is tested before the time is set again; the other way round, an expired login could
  // renew itself.
  if (!co_await tm_->IsAuthValid(settings_.auth_window, employee)) {
    co_return errorAnswer(408, "Auth timeout.");
  }
  auto timed = co_await tm_->SetAuthTime(employee);
  if (!timed.ok()) {
    logger_->error("Client API", {{"PostKeepAlive SetAuthTime", timed.error()}});
    co_return errorAnswer(500, kInternalError);
  }
  co_return Answer{};
}

// --- alerts ----------------------------------------------------------------------------------

task::Task<Answer> Server::GetAlerts(Request& r) {
  if (!r.employee) {
    logger_->error("Client API", {{"GetAlerts: employee id context key", kNotAUUID}});
    co_return errorAnswer(500, kInternalError);
  }
  if (!co_await tm_->IsAuthValid(settings_.auth_window, *r.employee)) {
    co_return errorAnswer(408, "Auth timeout.");
  }
  // Without a document the answer is still 200, with an empty body.
  auto doc = co_await tm_->GetUnackedAlertsJSON(*r.employee);
  co_return jsonAnswer(doc.value_or(""));
}

task::Task<Answer> Server::PostAlerts(Request& r) {
  if (r.content_type != "application/json") {
    logger_->error("Client API", {{"PostAlerts", "Content-Type not application/json"}});
    co_return errorAnswer(400, "Content-Type header not application/json.");
  }
  if (!r.employee) {
    logger_->error("Client API", {{"SetAlerts: employee id context key", kNotAUUID}});
    co_return errorAnswer(500, kInternalError);
  }
  if (!co_await tm_->IsAuthValid(settings_.auth_window, *r.employee)) {
    co_return errorAnswer(408, "Auth timeout.");
  }
  auto result = co_await tm_->SetAckedAlerts(std::move(r.body), *r.employee);
  // Inside this loop r is a received entry and hides the request; below it, r.employee is the
  // request's again.
  for (const auto& r : result.received) telemetry::acknowledged(telemetry::ack::portal, r.level, r.at);
  // The callback is optional. It runs for the acknowledged list, separate from the received one
  // counted above, and neither loop looks at result.refused.
  if (on_acknowledged_) {
    for (const auto& alert : result.acknowledged) on_acknowledged_(alert, *r.employee);
  }
  Answer a;
  // The same body serves both outcomes: plain text with 400 when refused, JSON with 200 otherwise.
  a.status = result.refused ? 400 : 200;
  a.headers = {
      {"Content-Type", result.refused ? "text/plain; charset=utf-8" : "application/json"}};
  a.body = std::move(result.body);
  co_return a;
}

task::Task<Answer> Server::PostLogout(Request& r) {
  if (!r.employee) {
    logger_->error("Client API", {{"PostLogout: employee id context key", kNotAUUID}});
    co_return errorAnswer(500, kInternalError);
  }
  // Ends the token this request carried, read from the same header as in authCheck, and passes the
  // employee along with it.
  auto ended = co_await tm_->EndAuthToken(bearerToken(r.authorization), *r.employee);
  if (!ended.ok()) {
    logger_->error("Client API", {{"PostLogout EndAuthToken", ended.error()}});
    co_return errorAnswer(500, kInternalError);
  }
  co_return Answer{};
}

}  // namespace portal
