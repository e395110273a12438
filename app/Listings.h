/*
 * Declares free functions that each take the display to write to as their first argument and the
 * data to present after it; none returns a value, so callers learn nothing about failures.
 */
#ifndef UPDATER_LISTINGS_H
#define UPDATER_LISTINGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "BuildVersions.h"
#include "DeviceInfo.h"
#include "UpdaterDisplayInterface.h"

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t link_type);
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);

#endif
