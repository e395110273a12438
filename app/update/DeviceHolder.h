#ifndef UPDATER_DEVICE_HOLDER_H
#define UPDATER_DEVICE_HOLDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "DisplayEvents.h"

// The programs other than this one that have the USB node of the module
// open. Empty when the system tells none (the module was not seen on USB,
// or no process this user may look at has it).
std::vector<HolderEvent> DeviceHolders(uint32_t serial);

// Why a busy module cannot be opened, in the operator's words: "in use by"
// and its holders, or by "another program" when the system does not say.
std::string InUseText(const std::vector<HolderEvent>& holders);

#endif
