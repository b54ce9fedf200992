// Handing work from any thread to the GTK main thread, where the browser's objects live.
#pragma once

#include <glib.h>

namespace korvelund::shell {

// Queues `call(data)` on the default main context; it runs on the main loop's thread at
// a later turn of the loop, never at once on the calling thread. Once the loop has ended
// it does not run at all: the process is ending, and the browser's objects must not be
// touched from the thread that happens to let go of them.
void queue_on_main_thread(GSourceFunc call, gpointer data);

}  // namespace korvelund::shell
