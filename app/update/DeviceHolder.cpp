#include "DeviceHolder.h"

#include "TerminalText.h"
#include "aFile.h"
#include "aProcess.h"
#include "aStreamUSB.h"

namespace {

// More than a few holders of one module is not a case worth a long line.
constexpr size_t kHoldersNamed = 4;

}  // namespace

std::string DeviceHolders(uint32_t serial) {
    char node[aFILE_MAX_PATH];
    if (aStream_USBNode(serial, node, sizeof node) != aErrNone) return std::string();
    aProcessHolder holders[kHoldersNamed];
    size_t count = 0;
    if (aProcess_FindHolders(node, holders, kHoldersNamed, &count) != aErrNone)
        return std::string();
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (!text.empty()) text += ", ";
        // A program's name is whatever it set: no control byte reaches the terminal.
        text += holders[i].name[0] ? TerminalText(holders[i].name) : "an unknown program";
        text += " (pid " + std::to_string(holders[i].pid) + ")";
    }
    return text;
}

std::string InUseText(uint32_t serial) {
    const std::string holders = DeviceHolders(serial);
    return "in use by " + (holders.empty() ? std::string("another program") : holders);
}
