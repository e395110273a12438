// Emulated USB bus: simulated modules appear as USB devices to unchanged
// libusb code through umockdev. Each device has vendor 0x24FF, the module's
// product ID, its serial-number string, and the vendor interface
// 0xFF/0x88/0x10 with a bulk IN and a bulk OUT endpoint of 512 bytes; the
// bulk endpoints carry bare packets (address, length, data).
//
// The process that owns the bus and every process that opens its devices
// run under umockdev's preload (umockdev-wrapper, or LD_PRELOAD with
// UMOCKDEV_DIR, which the bus sets in its own environment so that children
// inherit it).
//
// A module that restarts (loader LOAD, REBOOT, reset) vanishes from the bus
// with a "remove" uevent and comes back with an "add" uevent on the same
// port, under a new device number and with its identity after the restart.
// As on a real bus, device numbers run from 2 to 127 and then come round
// again, skipping those in use, and a device plugged in takes the lowest
// free port.
#ifndef TESSAROID_SIM_USB_BUS_H
#define TESSAROID_SIM_USB_BUS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace tsim {

class Device;

struct UsbIdentity {
    uint16_t vendor = 0x24FF;
    uint16_t product = 0;           // 0: the module's model code
    std::string serialText;         // empty: "%08X" of the module's serial number
    bool protocolInterface = true;  // false: a vendor interface of another protocol
};

// Faults of one emulated device; counts are consumed as they strike.
struct UsbFaults {
    bool claimedElsewhere = false;  // claiming the interface gives EBUSY
    unsigned stallOut = 0;          // bulk OUT transfers that stall
    bool clearHaltFails = false;    // clearing a halt fails (EIO)
    unsigned failIn = 0;            // bulk IN transfers that end in a protocol error,
                                    // those already queued first
    unsigned serialReadFails = 0;   // serial-number string requests that stall
};

struct UsbCounters {
    std::vector<size_t> outTransfers;  // lengths of the bulk OUT transfers, in order
    unsigned claims = 0;
    unsigned opens = 0;          // times a host opened the device node
    unsigned serialReads = 0;    // requests for the serial-number string
    unsigned languageReads = 0;  // requests for the string languages (string 0)
    unsigned plugs = 0;          // times the device appeared on the bus
    unsigned requests = 0;       // usbdevfs requests hosts made of the device
    unsigned reaps = 0;          // of them, requests for a finished URB (found or not)
};

class UsbBus {
   public:
    // The name of the thread that answers one device node's requests (one
    // per appearance, until its device number is given again or the bus
    // goes).
    static constexpr const char* kNodeThreadName = "usb-node";

    // False (with the reason) when this process cannot host an emulated bus:
    // not running under umockdev's preload.
    static bool available(std::string* why);

    UsbBus();
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs in a device answered by the module (which must outlive the bus);
    // a null module gives a device that enumerates but never answers. The
    // slot number names the device from now on; -1 with a message on error.
    int add(Device* module, const UsbIdentity& identity, std::string* error);
    // Takes the device off the bus (open handles see it gone) or puts it back.
    void unplug(int slot);
    bool plug(int slot, std::string* error);
    bool present(int slot) const;

    void setFaults(int slot, const UsbFaults& faults);
    UsbCounters counters(int slot) const;
    // The device node of the slot's current appearance ("" while unplugged).
    std::string devnode(int slot) const;
    // The testbed's root directory (UMOCKDEV_DIR).
    std::string root() const;
    // The testbed itself, for other emulated devices that share the bus
    // (a boot ROM's HID device); owned by the bus.
    UMockdevTestbed* testbed() const;
    // A port and a device number for such a device, kept from the bus's own
    // devices until the bus goes; false with a message when none is free.
    struct Place {
        int port = 0;
        int devnum = 0;
    };
    bool reserve(Place* place, std::string* error);

    struct Impl;

   private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tsim

#endif
