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
    return e;
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          uint32_t link_type) {
    DeviceListEvent list;
    list.transport = _link_name(link_type);
    for (const DeviceInfo& d : devices) list.devices.push_back(_device_event(d));
    display.devices(list);
}

void _display_builds(UpdaterDisplayInterface& display, const BuildMap& builds, uint32_t serial,
                     const BuildMap& files) {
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
