#include "DeviceHolder.h"

#include "aFile.h"
#include "aProcess.h"
#include "aStreamUSB.h"

namespace {

// More than a few holders of one module is not a case worth a long line.
constexpr size_t kHoldersNamed = 4;

}  // namespace

std::vector<HolderEvent> DeviceHolders(uint32_t serial) {
    char node[aFILE_MAX_PATH];
    if (aStream_USBNode(serial, node, sizeof node) != aErrNone) return {};
    aProcessHolder found[kHoldersNamed];
    size_t count = 0;
    if (aProcess_FindHolders(node, found, kHoldersNamed, &count) != aErrNone) return {};
    std::vector<HolderEvent> holders;
    for (size_t i = 0; i < count; ++i) {
        HolderEvent holder;
        holder.pid = found[i].pid;
        holder.program = found[i].name;
        holders.push_back(holder);
    }
    return holders;
}

std::string InUseText(const std::vector<HolderEvent>& holders) {
    return "in use by " + (holders.empty() ? std::string("another program") : HoldersText(holders));
}
