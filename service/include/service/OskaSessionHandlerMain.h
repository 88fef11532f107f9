#pragma once

namespace oska::session_handler {

// Runs the service until it is asked to stop; always returns 0.
[[nodiscard]] int OskaSessionHandlerMain(int argc, char** argv);

}  // namespace oska::session_handler
