#pragma once

// The backend's single entry point: assembles the desktop application in its
// fixed order with the start-up trace marks, builds the application context
// on its own thread, builds the application and runs its event loop.

namespace tirn {

// Returns only when the event loop ends.
void run();

}  // namespace tirn
