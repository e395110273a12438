#include "Listings.h"

#include <cstdio>

const char* _link_name(uint32_t link_type) {
    switch (link_type) {
        case USB:
            return "USB";
        case TCPIP:
            return "TCPIP";
        default:
            return "Unknown";
    }
}

DeviceEvent _device_event(const DeviceInfo& d) {
    const linkSpec& s = d.spec;
    DeviceEvent e;
    e.serial = s.serial_num;
    e.model = d.model_name;
    e.model_code = s.model;
    e.version_major = d.version_major;
    e.version_minor = d.version_minor;
    e.version_patch = d.version_patch;
    e.build = d.build;
    e.transport = _link_name(s.type);
    e.address = s.module;
    e.router = s.router;
    if (s.type == TCPIP) {
        // The address is kept in network byte order: its bytes in memory
        // order are the dotted quad.
        const unsigned char* ip = reinterpret_cast<const unsigned char*>(&s.t.ip.ip_address);
        char address[16];
        snprintf(address, sizeof(address), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
        e.ip = address;
    }
    e.name = d.name;
    e.error = static_cast<int>(d.error);
    if (d.error != aErrNone) e.error_text = aError_GetErrorText(d.error);
    e.held = d.held;
    e.holders = d.holders;
    return e;
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t link_type) {
    DeviceListEvent list;
    list.transport = _link_name(link_type);
    for (const DeviceInfo& d : devices) list.devices.push_back(_device_event(d));
    display.devices(list);
}

namespace {

BuildListEvent sBuildList(const BuildMap& builds, uint32_t serial, const BuildMap& files) {
    BuildListEvent list;
    list.serial = serial;
    for (const auto& entry : SortBuildsByVersion(builds)) {
        BuildEvent build;
        build.build = entry.first;
        build.version = entry.second;
        const auto file = files.find(entry.first);
        if (file != files.end()) build.file = file->second;
        list.builds.push_back(build);
    }
    return list;
}

}  // namespace

void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial,
                     const BuildMap& files) {
    display.builds(sBuildList(builds, serial, files));
}

const char* _digest_state_text(DigestState state) {
    switch (state) {
        case DigestState::Matching:
            return "recorded, matches";
        case DigestState::Missing:
            return "not recorded";
        case DigestState::Changed:
            return "*** CHANGED since recorded ***";
        case DigestState::Unusable:
            return "*** digest file unusable ***";
        case DigestState::Unreadable:
            break;
    }
    return "file unreadable";
}

void _display_local_builds(UpdaterDisplayInterface& display, const BuildMap& builds,
                           const std::map<std::string, DigestCheck>& digests,
                           const std::map<std::string, BirdSignature::Verdict>& signatures,
                           uint32_t serial, const BuildMap& files) {
    BuildListEvent list = sBuildList(builds, serial, files);
    list.digest_column = true;
    for (BuildEvent& build : list.builds) {
        const auto digest = digests.find(build.build);
        if (digest == digests.end()) continue;
        build.digest = _digest_state_text(digest->second.state);
        build.digest_state = BuildDigest::StateName(digest->second.state);
        build.sha256 = digest->second.recorded;
        const auto signature = signatures.find(build.build);
        if (signature == signatures.end()) {
            build.signature = "does not load";
            continue;
        }
        build.signature = BirdSignature::Describe(signature->second);
        build.signature_state = BirdSignature::StateName(signature->second.state);
        build.key_id = signature->second.key_id;
    }
    display.builds(list);
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    FingerprintEvent e;
    for (int i = 0; i < 4; ++i) e.words[i] = fingerprint.word[i];
    display.fingerprint(e);
}

void _display_jwt(UpdaterDisplayInterface& display, uint32_t serial, const std::string& token) {
    display.token(TokenEvent{serial, token});
}
