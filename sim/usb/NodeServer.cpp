#include "NodeServer.h"

#include <pthread.h>
#include <umockdev.h>

#include <mutex>
#include <vector>

// Exported by libumockdev and what umockdev_testbed_attach_ioctl() itself
// calls with the testbed's worker context; the header leaves them out.
extern "C" void umockdev_ioctl_base_register_path(UMockdevIoctlBase* self, GMainContext* context,
                                                  const gchar* devnode, const gchar* sockpath);
extern "C" void umockdev_ioctl_base_unregister_path(UMockdevIoctlBase* self, const gchar* devnode);

namespace tsim {

namespace {

// GIO can leave a source of a cancelled listener attached to its context
// after the loop has ended (seen under LeakSanitizer, 1 run in 10): a
// context is never freed under it. Ended servers hand their context on to
// the next one, whose loop runs what was left, so a bus that sees thousands
// of appearances holds as many contexts (each an eventfd) as it ever had
// nodes served at once.
std::mutex sIdleContextsLock;
std::vector<GMainContext*>* sIdleContexts = new std::vector<GMainContext*>();

GMainContext* sTakeContext() {
    std::lock_guard<std::mutex> lock(sIdleContextsLock);
    if (sIdleContexts->empty()) return g_main_context_new();
    GMainContext* context = sIdleContexts->back();
    sIdleContexts->pop_back();
    return context;
}

void sGiveBackContext(GMainContext* context) {
    std::lock_guard<std::mutex> lock(sIdleContextsLock);
    sIdleContexts->push_back(context);
}

}  // namespace

NodeServer::NodeServer(UMockdevIoctlBase* handler, const std::string& root,
                       const std::string& devnode, const char* threadName)
    : handler_(static_cast<UMockdevIoctlBase*>(g_object_ref(handler))),
      devnode_(devnode),
      context_(sTakeContext()),
      loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this, threadName] {
        pthread_setname_np(pthread_self(), threadName);
        // The listener's accepts and reads attach to the thread's default
        // context.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        // What the stop made ready (the listener's cancelled accept and
        // what its end schedules) runs before the context goes, or its
        // sources would be left behind.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    });
    gchar* sockpath = g_build_filename(root.c_str(), "ioctl", devnode.c_str(), nullptr);
    umockdev_ioctl_base_register_path(handler_, context_, devnode.c_str(), sockpath);
    g_free(sockpath);
}

namespace {

gboolean sQuit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

NodeServer::~NodeServer() {
    umockdev_ioctl_base_unregister_path(handler_, devnode_.c_str());
    // Last in line, so that the listener sees its cancellation first.
    g_main_context_invoke_full(context_, G_PRIORITY_LOW, sQuit, loop_, nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
    sGiveBackContext(context_);
    g_object_unref(handler_);
}

}  // namespace tsim
