#ifndef UPDATER_LISTINGS_H
#define UPDATER_LISTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "BuildVersions.h"
#include "DeviceInfo.h"
#include "UpdaterDisplayInterface.h"

// A device name as the table shows it: up to its first zero byte, at most
// DEVICE_NAME_SHOWN characters, every byte outside printable ASCII as '.'
// (the name comes from the device and must not drive the terminal).
constexpr size_t DEVICE_NAME_SHOWN = 32;
std::string _printable_device_name(const std::string& name);

// "USB", "TCPIP", or "Unknown" for any other link type.
const char* _link_name(uint32_t link_type);

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t link_type);
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);

#endif
