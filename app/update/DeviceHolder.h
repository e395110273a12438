#ifndef UPDATER_DEVICE_HOLDER_H
#define UPDATER_DEVICE_HOLDER_H

#include <cstdint>
#include <string>

// The programs that have the USB node of the module open, other than this
// one: "NAME (pid N)", several joined by ", ", "an unknown program (pid N)"
// for one whose name cannot be read. Empty when the system tells none (the
// module was not seen on USB, or no process this user may look at has it).
std::string DeviceHolders(uint32_t serial);

// Why a busy module cannot be opened, in the operator's words: "in use by"
// and its holders, or by "another program" when the system does not say.
std::string InUseText(uint32_t serial);

#endif
