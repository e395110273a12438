// What can be plugged into an emulated USB bus while programs run against
// it: simulated modules (with the options of 'tessaroid-sim module') and
// i.MX boards that come up in their boot ROM on USB HID and start a live
// loader on the same bus when told to. Answers the lines of usb-sim's
// control socket:
//
//   add MODULE OPTIONS      a new module   -> "ok usb SERIAL DEVNODE"
//   add-imx [--model N] [--chip-id W0,W1,W2,W3]
//                           a blank board  -> "ok hidraw DEVNODE"
//   remove SERIAL           unplugs it     -> "ok removed SERIAL"
//   plug SERIAL             plugs a removed module back in, with the
//                           flash and state it had -> "ok usb SERIAL DEVNODE"
//
// and "error MESSAGE" otherwise. A module is known by the serial number it
// has now (after an update, that of its new firmware). All members are safe
// to call from any thread.
#ifndef TESSAROID_SIM_BUS_CONTROL_H
#define TESSAROID_SIM_BUS_CONTROL_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimOptions.h"

namespace bootromsim {
class HidRomTestbed;
class ImxLiveLoader;
class ImxSdpRom;
}  // namespace bootromsim

namespace tsim {

class Device;
class UsbBus;

class BusControl {
   public:
    // Takes the bus: the modules must outlive it, the boards must not.
    explicit BusControl(std::unique_ptr<UsbBus> bus);
    ~BusControl();
    BusControl(const BusControl&) = delete;
    BusControl& operator=(const BusControl&) = delete;

    // One control line to its reply.
    std::string command(const std::string& line);

    // Plugs in a new module; the reply as for "add".
    std::string addModule(const ModuleOptions& options);

    // One "module SERIAL version X.Y.Z build N" line per module and per
    // board that ran a loader, in the order they were plugged in.
    void report(FILE* out) const;

    UsbBus& bus() const { return *bus_; }
    // Takes the boards and then the bus away; what the modules run stays
    // readable for report(). Control lines then give errors.
    void finish();

   private:
    struct Module {
        std::unique_ptr<Device> device;
        int slot = -1;
        bool removed = false;
    };
    struct Board {
        std::unique_ptr<bootromsim::ImxSdpRom> rom;
        std::unique_ptr<bootromsim::ImxLiveLoader> loader;
        std::unique_ptr<bootromsim::HidRomTestbed> hid;
    };

    std::string sAdd(const std::vector<std::string>& args);
    std::string sAddImx(const std::vector<std::string>& args);
    std::string sRemove(const std::vector<std::string>& args, bool remove);
    std::string sPlugged(const Module& m) const;
    uint32_t sSerial(const Device& d) const;

    std::unique_ptr<UsbBus> bus_;
    mutable std::mutex mutex_;
    std::vector<Module> modules_;
    std::vector<Board> boards_;
    std::vector<std::string> boardLines_;  // what the boards ran, kept by finish()
};

}  // namespace tsim

#endif
