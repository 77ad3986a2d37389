// The registration form of the portal: the page and its script, built into the program, and the
// two API routes the page and the administrators' tools use. These handlers need no connection
// state; the server routes to them and writes their answers.
#pragma once

#include <string_view>

#include "cmd/client/portal/answer.hpp"
#include "cmd/client/store/store.hpp"
#include "internal/task/task.hpp"

namespace portal {

// GET /forms/{file}: `file` is the path parameter, `served` the request's path (such as
// "/forms/register").
Answer formHandler(std::string_view file, std::string_view served);

// GET /static/<rest>: `rest` is the path after "/static/", `range` the Range header's value (empty
// when the request has none). Every answer for the employee console's folder, /static/console
// and below, also carries Content-Security-Policy (only the console's own scripts, styles, images
// and API; no inline script or style, no frames), X-Content-Type-Options "nosniff" and
// Referrer-Policy "no-referrer"; other answers are unchanged.
Answer serveStaticFiles(std::string_view rest, std::string_view range);

// GET /api/entries.
task::Task<Answer> getAllowedEntries(store::AlertStore& store);

// POST /api/submit: `content_type` is the Content-Type header's value (empty when absent).
Answer handleSubmit(std::string_view content_type, std::string_view body);

}  // namespace portal
