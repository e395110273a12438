// Link: streams. The stream table keeps the last value of every stream
// seen; callbacks run on a worker thread of the Link's own.
#include "Link.h"
#include "LinkImpl.h"

void Link::impl::stopStreaming() {
    if (streamWorker.joinable()) {
        stopSignal.set_value();
        streamWorker.join();
    }
    asyncPacket work;
    while (streamQueue.pop(&work)) aPacket_Destroy(&work.packet);
    std::lock_guard<std::mutex> guard(streamTableLock);
    streamTable.clear();
}
