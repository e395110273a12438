#ifndef UPDATER_LISTINGS_H
#define UPDATER_LISTINGS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BirdSignature.h"
#include "BuildDigest.h"
#include "BuildVersions.h"
#include "DeviceInfo.h"
#include "UpdaterDisplayInterface.h"

// The results of the commands as the display's events.
DeviceEvent _device_event(const DeviceInfo& device);

// "USB", "TCPIP", or "Unknown" for any other link type.
const char* _link_name(uint32_t link_type);

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t link_type);
// `files` names the stored file of a build, for local builds.
void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial,
                     const BuildMap& files = BuildMap());
// -L: the stored builds with their files, the state of each one's SHA-256
// digest (a build without an entry in `digests` shows none) and of its
// signature (one without an entry in `signatures` did not load).
void _display_local_builds(UpdaterDisplayInterface& display, const BuildMap& builds,
                           const std::map<std::string, DigestCheck>& digests,
                           const std::map<std::string, BirdSignature::Verdict>& signatures,
                           uint32_t serial, const BuildMap& files);
// The -L column for one state; a changed file or an unusable digest file
// stands out.
const char* _digest_state_text(DigestState state);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, uint32_t serial, const std::string& token);

#endif
