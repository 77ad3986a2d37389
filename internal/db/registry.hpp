// Database handles by configuration name: created from the configuration document's database
// records and kept in a process-wide registry, so that records naming the same database share
// one handle. Called from one task at a time (start-up and shutdown); no lock.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/db/config.hpp"
#include "internal/db/handle.hpp"
#include "internal/db/pg_handle.hpp"

namespace db {

// Returns the registered handle when the record's name is known (registering it again under an
// alias key "<name>_<5 letters or digits>"); else creates and registers a handle for type
// "postgres" (any letter case). An empty type yields no handle and no error.
errors::Result<std::shared_ptr<Handle>> open(const DBConfig& config, const Settings& settings = {});

// Disconnects the handle of every registry key (a handle registered under aliases once per key)
// and empties the registry.
void closeAll();
// closeAll, then completes once every handle it closed has ended the work it cancelled
// (Handle::WaitClosed): what shutdown runs before the event loop stops.
task::Task<> closeAllAndWait();

// The handles registered, each once (in the order of their keys); event loop only.
std::vector<std::shared_ptr<PgHandle>> openHandles();

// The registry's keys, in no particular order.
std::vector<std::string> registryKeys();

}  // namespace db
