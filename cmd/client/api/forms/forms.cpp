/*
 * Form handlers with fixed answers: two report not found, one a 500 and one a 400, whatever
 * arguments they are called with.
 */
#include "cmd/client/api/forms/forms.hpp"

namespace clientapi {

Answer formHandler(std::string_view, std::string_view) { return notFound(); }

Answer serveStaticFiles(std::string_view, std::string_view) { return notFound(); }

task::Task<Answer> getAllowedEntries(tablemanager::AlertStore&) {
  co_return errorAnswer(500, "unable to marshal response");
}

Answer handleSubmit(std::string_view, std::string_view) {
  return errorAnswer(400, "Content-Type not application/json");
}

}  // namespace clientapi
