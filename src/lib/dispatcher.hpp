#pragma once

#include "shell/app.hpp"
#include "shell/invocation.hpp"

namespace zemta {

// Matches one call to one of the fourteen commands, decodes its arguments, injects the calling
// window, the application handle and shared states, and answers through the call's responder
// exactly once. Runs on the event-loop thread: synchronous commands are decoded and run here,
// asynchronous ones are handed whole, their call body still unread, to the async pool.
//
// Answers false, leaving the invocation untouched, for a name that is not one of the fourteen
// (compared exactly); otherwise takes the invocation over and answers true.
bool dispatch(shell::Invocation&& invocation, shell::App& app);

}  // namespace zemta
