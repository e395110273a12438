// Device discovery (-D): the modules reachable by USB or TCP/IP, and the
// modules behind a router on its I2C network, each probed for its build,
// version, addresses and name.
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "DeviceHolder.h"
#include "DeviceIdentity.h"
#include "Log.h"
#include "Module.h"
#include "ParallelEach.h"
#include "Updater.h"
#include "UpdaterConnection.h"
#include "aLink.h"
#include "aVersion.h"
#include "autoGen_I2CClass_CPP.h"
#include "autoGen_SystemClass_CPP.h"
#include "discover.h"

namespace {

// Discovery looks on this machine only: 127.0.0.1 in network byte order.
constexpr uint32_t kDiscoveryInterface = 0x0100007F;

// Names are read whole, however long the device holds them: a byte array
// has at most 128 chunks of 24 bytes. The table cuts what it shows.
constexpr size_t kNameCapacity = 128 * ueiBYTES_CHUNK;

// Probes running at once: each mostly waits for its device, and a fleet
// of eight is read in about the time of one.
constexpr size_t kProbesAtOnce = 8;

// The scan steps by two from here, so it tries the even addresses 2, 4, 6 up to 252: 126
// addresses, less the router's own when that is among them.
constexpr uint8_t kFirstI2CAddress = 2;
constexpr uint8_t kLastI2CAddress = 252;
constexpr uint8_t kI2CFastSpeed = 3;

const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::ERROR;

// Enumeration callback that copies every reported spec into a new row. Returning true keeps the
// enumeration going, so the list is complete; reference must point to a vector of DeviceInfo.
bool _discovered_device(const linkSpec* spec, bool* found, void* reference) {
    DeviceInfo info;
    info.spec = *spec;
    static_cast<std::vector<DeviceInfo>*>(reference)->push_back(info);
    *found = true;
    return true;
}

// A USB device that is there but could not be identified keeps a row of
// its own, with the reason and no serial number.
void _unreadable_device(uint32_t model, aErr reason, void* reference) {
    DeviceInfo info;
    info.spec.type = USB;
    info.spec.model = model;
    info.error = reason;
    static_cast<std::vector<DeviceInfo>*>(reference)->push_back(info);
}

// Passed through the enumeration's untyped reference: serial is the question, type the answer. A
// type of 0 means not found, so it must start at 0.
struct LinkSearch {
    uint32_t serial;
    uint32_t type;
};

bool _discovered_link(const linkSpec* spec, bool* found, void* reference) {
    LinkSearch* search = static_cast<LinkSearch*>(reference);
    *found = true;
    // Another device: go on looking. The false further down ends the enumeration at the first
    // match. Callers read the result from type, because found is set for other serial numbers too.
    if (spec->serial_num != search->serial) return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
             static_cast<int>(spec->type));
    search->type = spec->type;
    return false;
}

// Tries USB first and searches TCP/IP only when USB did not show the serial number, so a device
// reachable both ways is reported as USB. Returns 0 when neither transport has it.
uint32_t _discover_link_type(uint32_t serial) {
    LinkSearch search{serial, 0};
    aDiscovery_EnumerateModules(USB, _discovered_link, &search, kDiscoveryInterface);
    if (!search.type)
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kDiscoveryInterface);
    return search.type;
}

// Needs a connected module. Stops at the first failing read and returns its error; what was read
// before stays in info, so a row can hold a version without addresses. The module and router
// addresses in info.spec are replaced by the device's own answers.
aErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t packed = 0;
    aErr err = system.getVersion(&packed);
    if (err != aErrNone) return err;
    info.version_major = aVersion_ParseMajor(packed);
    info.version_minor = aVersion_ParseMinor(packed);
    info.version_patch = aVersion_ParsePatch(packed);
    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != aErrNone) return err;
    info.spec.module = address;
    err = system.getRouter(&address);
    if (err != aErrNone) return err;
    info.spec.router = address;
    return aErrNone;
}

// Devices name themselves from firmware 2.10.4 on.
aErr _get_device_name(Module& module, DeviceInfo& info) {
    // The comparison is given an 8-bit patch. A plain cast would turn patch 256 into 0, and
    // 2.10.256 would seem older than 2.10.4; held at 255 it still counts as newer.
    const uint8_t patch =
        info.version_patch > 0xFF ? 0xFF : static_cast<uint8_t>(info.version_patch);
    // Older firmware is no error: the name stays empty and the row stays good. The version must
    // therefore have been read before this is called.
    if (!aVersion_IsAtLeastCompare(info.version_major, info.version_minor, patch, 2, 10, 4))
        return aErrNone;
    SystemClass system;
    system.init(&module, 0);
    std::vector<uint8_t> name(kNameCapacity);
    size_t length = 0;
    const aErr err = system.getName(name.data(), name.size(), &length);
    // The reported length bounds the copy, so the name needs no terminating zero. After a failed
    // read the row's name is left as it was.
    if (err == aErrNone) info.name.assign(reinterpret_cast<const char*>(name.data()), length);
    return err;
}

// Devices of one transport in the order the search reports them.
std::vector<DeviceInfo> _enumerate_devices(linkType type) {
    std::vector<DeviceInfo> devices;
    if (type == USB)
        aDiscovery_EnumerateUSBModulesWithFailures(_discovered_device, _unreadable_device,
                                                   &devices);
    else
        aDiscovery_EnumerateModules(type, _discovered_device, &devices, kDiscoveryInterface);
    return devices;
}

// Reads what the table shows of one device over a link of its own; a
// device that cannot be read keeps the error in its row. The display is
// shared by the probes running at once.
void _probe_device(DeviceInfo& device, UpdaterDisplayInterface& display, std::mutex& displayLock) {
    device.model_name = aDefs_GetModelName(device.spec.model);
    if (device.error != aErrNone) return;  // found but not identified: nothing to connect to
    Module module(2, 0);
    aErr err;
    {
        std::lock_guard<std::mutex> shown(displayLock);
        err = _disableZorvex(module, display);
    }
    if (err != aErrNone) return;
    device.error = module.connectFromSpec(device.spec);
    device.held = device.error != aErrNone && aLink_CreationError() == aErrBusy;
    if (device.error == aErrNone) {
        device.build = _get_build_number(module);
        device.error = _get_version(module, device);
        if (device.error == aErrNone) device.error = _get_device_name(module, device);
    }
    module.disconnect();
}

}  // namespace

// Needs a connected module. The returned error covers the version and address reads only; a failed
// build read is not reported through it.
aErr _read_firmware_version(Module& module, DeviceInfo& info) {
    info.build = _get_build_number(module);
    return _get_version(module, info);
}

std::vector<DeviceInfo> Updater::Discover_Devices(uint32_t link_type) {
    std::mutex displayLock;
    auto probeAll = [&](std::vector<DeviceInfo>& devices) {
        ParallelEach(devices, kProbesAtOnce,
                     [&](DeviceInfo& device) { _probe_device(device, display, displayLock); });
        // After the probes: a look through every process's open files
        // would hold a probe's turn from the devices still waiting.
        for (DeviceInfo& device : devices)
            if (device.held && device.spec.type == USB)
                device.holders = DeviceHolders(device.spec.serial_num);
    };
    if (link_type) {
        std::vector<DeviceInfo> devices = _enumerate_devices(static_cast<linkType>(link_type));
        probeAll(devices);
        return devices;
    }
    // The TCP/IP search mostly waits for its quiet time to pass: the USB
    // devices are found and probed meanwhile.
    std::vector<DeviceInfo> network;
    std::thread search;
    try {
        search = std::thread([&network] { network = _enumerate_devices(TCPIP); });
    } catch (const std::system_error&) {
        network = _enumerate_devices(TCPIP);
    }
    std::vector<DeviceInfo> devices = _enumerate_devices(USB);
    probeAll(devices);
    if (search.joinable()) search.join();
    probeAll(network);
    devices.insert(devices.end(), network.begin(), network.end());
    return devices;
}

// Finds the router, connects to it, then tries each bus address through it. The search result
// records how far this got: found once the router is located, reached once routing is on. An empty
// list alone does not tell these cases apart.
std::vector<DeviceInfo> Updater::Discover_TSNetwork_Devices(uint32_t router_serial,
                                                            uint32_t link_type,
                                                            RouterSearch* search) {
    RouterSearch ignored;
    if (!search) search = &ignored;
    std::vector<DeviceInfo> devices;
    search->link_type = link_type;
    if (link_type == 0) link_type = _discover_link_type(router_serial);
    if (link_type == 0) return devices;
    // The spec found is owned here and destroyed at the end. From here on errors are carried in
    // err instead of returning early, so the disconnect and the destroy are reached.
    linkSpec* found =
        aDiscovery_FindModule(static_cast<linkType>(link_type), router_serial, kDiscoveryInterface);
    if (!found) return devices;
    search->link_type = link_type;
    search->found = true;
    Log::log(DEBUG_Updater, "Found Link Module");

    Module router(2, 0);
    aErr err = _disableZorvex(router, display);
    if (err == aErrNone) {
        err = router.connectFromSpec(*found);
        if (err != aErrNone)
            display.message(kError, "Error %d on connectFromSpec", static_cast<int>(err));
    }
    if (err == aErrNone) {
        SystemClass routerSystem;
        routerSystem.init(&router, 0);
        err = routerSystem.routeToMe(1);
        if (err != aErrNone)
            display.message(kError, "Error %d on route to me", static_cast<int>(err));
        if (err == aErrNone) {
            search->reached = true;
            I2CClass bus;
            bus.init(&router, 0);
            bus.setSpeed(kI2CFastSpeed);
            const uint8_t routerAddress = router.getModuleAddress();
            for (unsigned address = kFirstI2CAddress; address <= kLastI2CAddress; address += 2) {
                if (address == routerAddress) continue;
                const uint8_t target = static_cast<uint8_t>(address);
                Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", target);
                const uint8_t probe[] = {0, 0};
                // A short write of two zero bytes tests for presence, sparing a connection attempt
                // at each empty address.
                if (bus.write(target, sizeof probe, probe) != aErrNone) continue;  // nobody there
                Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", target);

                Module device(target, false, 0);
                _disableZorvex(device, display);
                // The device borrows the router's link, so the router must stay connected until
                // the scan is over.
                if (device.connectThroughLinkModule(&router) != aErrNone) continue;
                SystemClass system;
                system.init(&device, 0);
                uint32_t serial = 0;
                // Without a serial number the device is left out of the list; a later failed read
                // still lists it, with the error in its row.
                if (system.getSerialNumber(&serial) != aErrNone) {
                    device.disconnect();
                    continue;
                }
                Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
                DeviceInfo info;
                info.spec.t = found->t;
                info.spec.type = found->type;
                info.spec.serial_num = serial;
                // Provisional: _get_version replaces it with the router address the device itself
                // reports, if it gets that far.
                info.spec.router = routerAddress;
                info.spec.router_serial_num = router_serial;
                info.i2c_address = target;
                info.build = _get_build_number(device);
                info.error = _get_version(device, info);
                uint8_t model = 0;
                // Asked even when the version read failed. A model error replaces that earlier
                // error in the row; a good model read leaves it standing.
                const aErr modelErr = system.getModel(&model);
                if (modelErr != aErrNone) {
                    info.error = modelErr;
                } else {
                    info.spec.model = model;
                    info.model_name = aDefs_GetModelName(model);
                }
                device.disconnect();
                devices.push_back(info);
            }
            // Undoes the routing switched on before the scan. Addresses that fail only continue
            // the loop, so this is still reached.
            routerSystem.routeToMe(0);
        }
    }
    router.disconnect();
    aLinkSpec_Destroy(&found);
    return devices;
}
