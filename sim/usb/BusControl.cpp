#include "BusControl.h"

#include <cstdlib>
#include <sstream>

#include "HidRomTestbed.h"
#include "ImxLiveLoader.h"
#include "ImxSdpRom.h"
#include "SimDevice.h"
#include "UsbBus.h"
#include "aVersion.h"

namespace tsim {

namespace {

std::vector<std::string> sWords(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string sHex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

std::string sModuleLine(const Device& d) {
    const ModuleStatus st = d.status(d.address());
    char line[96];
    std::snprintf(line, sizeof line, "module %08X version %u.%u.%u build %u", st.serial,
                  aVersion_ParseMajor(st.version), aVersion_ParseMinor(st.version),
                  aVersion_ParsePatch(st.version), st.build);
    return line;
}

bool sParseChipId(const std::string& text, std::array<uint32_t, 4>& words) {
    std::istringstream in(text);
    std::string part;
    size_t i = 0;
    while (std::getline(in, part, ',')) {
        char* stop = nullptr;
        const unsigned long v = std::strtoul(part.c_str(), &stop, 16);
        if (i == 4 || part.empty() || *stop != '\0' || v > 0xFFFFFFFFul) return false;
        words[i++] = static_cast<uint32_t>(v);
    }
    return i == 4;
}

}  // namespace

BusControl::BusControl(std::unique_ptr<UsbBus> bus) : bus_(std::move(bus)) {}

BusControl::~BusControl() {
    finish();
}

void BusControl::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Board& b : boards_) {
        if (b.hid) b.hid->stop();
        if (const Device* d = b.loader->device()) boardLines_.push_back(sModuleLine(*d));
    }
    boards_.clear();
    bus_.reset();
}

std::string BusControl::command(const std::string& line) {
    std::vector<std::string> words = sWords(line);
    if (words.empty()) return "error empty line";
    const std::string verb = words.front();
    words.erase(words.begin());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bus_) return "error the bus is gone";
    }
    if (verb == "add") return sAdd(words);
    if (verb == "add-imx") return sAddImx(words);
    if (verb == "remove") return sRemove(words, true);
    if (verb == "plug") return sRemove(words, false);
    return "error unknown command " + verb + " (add, add-imx, remove, plug)";
}

std::string BusControl::sAdd(const std::vector<std::string>& args) {
    ModuleOptions options;
    std::string error;
    std::vector<std::string> all = args;
    // The module parser insists on an endpoint; USB is the endpoint here.
    all.push_back("--pty");
    if (!parseModuleOptions(all, &options, &error)) return "error " + error;
    return addModule(options);
}

std::string BusControl::addModule(const ModuleOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bus_) return "error the bus is gone";
    for (const Module& m : modules_)
        if (!m.removed && sSerial(*m.device) == options.device.module.serial)
            return "error " + sHex8(options.device.module.serial) + " is already on the bus";
    Module m;
    m.device = std::make_unique<Device>(options.device);
    Device& d = *m.device;
    if (options.trace)
        d.setTrace([](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        });
    for (const StreamSource& s : options.streamSources)
        d.withModule(d.address(), [&](SimModule& sm) { sm.addStreamSource(s); });
    std::string error;
    m.slot = bus_->add(&d, {}, &error);
    if (m.slot < 0) return "error " + error;
    modules_.push_back(std::move(m));
    return sPlugged(modules_.back());
}

std::string BusControl::sAddImx(const std::vector<std::string>& args) {
    bootromsim::ImxSdpConfig config;
    bootromsim::LiveLoaderConfig loader;
    for (size_t i = 0; i < args.size(); ++i) {
        const bool value = i + 1 < args.size();
        if (args[i] == "--model" && value) {
            char* stop = nullptr;
            const long model = std::strtol(args[++i].c_str(), &stop, 0);
            if (*stop != '\0' || model < 1 || model > 255)
                return "error --model takes a model code from 1 to 255";
            loader.model = static_cast<uint8_t>(model);
        } else if (args[i] == "--chip-id" && value) {
            if (!sParseChipId(args[++i], config.identifier))
                return "error --chip-id takes four hexadecimal words W0,W1,W2,W3";
        } else {
            return "error add-imx takes --model N and --chip-id W0,W1,W2,W3, not " + args[i];
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bus_) return "error the bus is gone";
    tsim::UsbBus::Place place;
    std::string error;
    if (!bus_->reserve(&place, &error)) return "error " + error;
    Board b;
    b.rom = std::make_unique<bootromsim::ImxSdpRom>(config);
    b.loader =
        std::make_unique<bootromsim::ImxLiveLoader>(*bus_, b.rom.get(), config.identifier, loader);
    b.hid = std::make_unique<bootromsim::HidRomTestbed>(
        bus_->testbed(), *b.rom, static_cast<unsigned>(boards_.size()),
        bootromsim::HidRomPlace{static_cast<unsigned>(place.port),
                                static_cast<unsigned>(place.devnum)});
    if (!b.hid->start()) return "error " + b.hid->error();
    const std::string reply = "ok hidraw " + b.hid->devnode();
    boards_.push_back(std::move(b));
    return reply;
}

std::string BusControl::sRemove(const std::vector<std::string>& args, bool remove) {
    const char* verb = remove ? "remove" : "plug";
    char* stop = nullptr;
    const unsigned long serial = args.size() == 1 ? std::strtoul(args[0].c_str(), &stop, 16) : 0;
    if (args.size() != 1 || args[0].empty() || *stop != '\0' || serial > 0xFFFFFFFFul)
        return std::string("error ") + verb + " takes one serial number in hexadecimal";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bus_) return "error the bus is gone";
    for (Module& m : modules_) {
        if (m.removed != !remove || sSerial(*m.device) != serial) continue;
        if (remove) {
            bus_->unplug(m.slot);
            m.removed = true;
            return "ok removed " + sHex8(static_cast<uint32_t>(serial));
        }
        std::string error;
        if (!bus_->plug(m.slot, &error)) return "error " + error;
        m.removed = false;
        return sPlugged(m);
    }
    return "error no module " + sHex8(static_cast<uint32_t>(serial)) +
           (remove ? " on the bus" : " was removed");
}

std::string BusControl::sPlugged(const Module& m) const {
    return "ok usb " + sHex8(sSerial(*m.device)) + " " + bus_->devnode(m.slot);
}

uint32_t BusControl::sSerial(const Device& d) const {
    return d.status(d.address()).serial;
}

void BusControl::report(FILE* out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Module& m : modules_) std::fprintf(out, "%s\n", sModuleLine(*m.device).c_str());
    for (const Board& b : boards_)
        if (const Device* d = b.loader->device())
            std::fprintf(out, "%s\n", sModuleLine(*d).c_str());
    for (const std::string& line : boardLines_) std::fprintf(out, "%s\n", line.c_str());
}

}  // namespace tsim
