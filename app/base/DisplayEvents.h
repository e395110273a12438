#ifndef UPDATER_DISPLAY_EVENTS_H
#define UPDATER_DISPLAY_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The results the commands report, as plain data: the terminal display
// draws them as text, the JSON display writes one object each. Strings
// from devices and files are kept as they came (any byte).

// A program that has a device open, as the system tells it.
struct HolderEvent {
    int32_t pid = 0;
    std::string program;  // its command name; empty when it cannot be read
};

// The operator's words for the holders of a busy device: "NAME (pid N)",
// several joined by ", ", "an unknown program (pid N)" for one whose name
// cannot be read; empty for none.
std::string HoldersText(const std::vector<HolderEvent>& holders);

struct DeviceEvent {
    uint32_t serial = 0;
    std::string model;
    uint32_t model_code = 0;
    uint32_t version_major = 0;
    uint32_t version_minor = 0;
    uint32_t version_patch = 0;
    uint32_t build = 0;
    std::string transport;  // "USB" or "TCPIP"
    uint32_t address = 0;
    uint32_t router = 0;
    std::string ip;    // dotted quad, over TCP/IP only
    std::string name;  // empty when the device has none
    int error = 0;     // nonzero when the device could not be read
    std::string error_text;
    // Busy: another program holds it; `holders` names them when the
    // system tells.
    bool held = false;
    std::vector<HolderEvent> holders;

    std::string version() const;
};

struct DeviceListEvent {
    std::string transport;  // what was searched: "USB", "TCPIP" or "Unknown"
    std::vector<DeviceEvent> devices;
};

struct BuildEvent {
    std::string build;  // as the server or the store names it
    std::string version;
    std::string file;    // the stored file, for local builds
    std::string sha256;  // its recorded digest, where the store keeps one
    // The state of its digest: a phrase for the terminal's column and a
    // word for programs; empty for a build without one.
    std::string digest;
    std::string digest_state;
    // Its signature, for stored builds: a phrase for the terminal, a word
    // and the key id for programs; empty when not looked at.
    std::string signature;
    std::string signature_state;
    std::string key_id;
};

struct BuildListEvent {
    uint32_t serial = 0;
    std::vector<BuildEvent> builds;  // in the order to show
    bool digest_column = false;      // stored builds: the column of each one's digest state
};

struct DownloadEvent {
    // Whether the build was fetched, was kept as stored, or (dry run)
    // would be fetched.
    enum Action { Downloaded, AlreadyStored, WouldDownload };
    uint32_t serial = 0;
    uint32_t build = 0;
    std::string file;
    uint64_t bytes = 0;  // of a download
    Action action = Downloaded;
};

struct TokenEvent {
    uint32_t serial = 0;
    std::string token;
};

struct FingerprintEvent {
    uint32_t words[4] = {0, 0, 0, 0};
};

struct BirdBlockEvent {
    std::string type;     // "loader", "firmware", ...
    bool placed = false;  // written to `address` (loader and firmware blocks)
    uint32_t address = 0;
    uint32_t bytes = 0;
};

struct BirdEvent {
    std::string file;
    uint32_t build = 0;
    std::string version;
    std::string model;
    bool generic = false;  // no serial number of its own: written at the offsets
    uint32_t serial = 0;
    uint32_t serial_offset = 0;
    uint32_t descriptor_offset = 0;
    std::vector<BirdBlockEvent> blocks;
    std::string signature;        // "valid, key K, trusted", "unsigned", ...
    std::string signature_state;  // "valid", "untrusted", "unsigned"
    std::string key_id;           // empty when unsigned
};

struct UpdatedEvent {
    uint32_t serial = 0;
    bool from_known = false;  // a device in its boot ROM tells no version
    std::string from_version;
    uint32_t from_build = 0;
    bool to_checked = false;  // to_* is what the device said after its restart
    std::string to_version;
    uint32_t to_build = 0;
    double seconds = 0;
};

// A device name as the terminal shows it: up to its first zero byte, at
// most DEVICE_NAME_SHOWN characters, every byte outside printable ASCII
// as '.' (the name comes from the device and must not drive the terminal).
constexpr size_t DEVICE_NAME_SHOWN = 32;
std::string _printable_device_name(const std::string& name);

#endif
