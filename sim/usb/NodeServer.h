// Serves the usbdevfs requests of one emulated device node on a thread of
// its own. umockdev answers every node of a testbed on its one worker
// thread, and each request waits there on the client's memory: devices
// that run at once would take turns at every transfer, where on a real
// bus they are served side by side.
#ifndef TESSAROID_SIM_USB_NODE_SERVER_H
#define TESSAROID_SIM_USB_NODE_SERVER_H

#include <string>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace tsim {

class NodeServer {
   public:
    // Listens for the node's clients at the socket umockdev's preload
    // connects to (under the testbed root); the handler's "handle-ioctl"
    // then runs on this server's thread.
    NodeServer(UMockdevIoctlBase* handler, const std::string& root, const std::string& devnode,
               const char* threadName);
    // Stops listening and ends the thread; clients still connected get no
    // further answers (as when a testbed goes).
    ~NodeServer();
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

   private:
    UMockdevIoctlBase* handler_;
    std::string devnode_;
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace tsim

#endif
