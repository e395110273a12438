#ifndef UPDATER_LISTINGS_H
#define UPDATER_LISTINGS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BuildDigest.h"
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
// -L: the stored builds with the state of each one's SHA-256 digest (a
// build without an entry in `digests` shows none).
void _display_local_builds(UpdaterDisplayInterface& display, const BuildMap& builds,
                           const std::map<std::string, DigestCheck>& digests, uint32_t serial);
// The -L column for one state; a changed file or an unusable digest file
// stands out.
const char* _digest_state_text(DigestState state);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);

#endif
