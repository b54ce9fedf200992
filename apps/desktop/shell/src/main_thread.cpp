#include "main_thread.hpp"

namespace korvelund::shell {

void queue_on_main_thread(GSourceFunc call, gpointer data) {
    // Not g_main_context_invoke: when nobody owns the context, as after the loop has
    // returned, that runs the call at once on the calling thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, call, data, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

}  // namespace korvelund::shell
