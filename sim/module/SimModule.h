// One simulated module: the device side of the system entity, the I2C and
// store entities, system queries, echo, store slots, factory data, streams
// and the on-device loader. The model does no I/O: it turns one request's
// data bytes into reply data bytes and tells its owner when it restarts.
#ifndef TESSAROID_SIM_MODULE_H
#define TESSAROID_SIM_MODULE_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SimFaults.h"
#include "SimFlash.h"
#include "SimTypes.h"

namespace tsim {

struct OptionDef;
struct UeiRequest;

// Firmware images made by the BIRD writer carry its image marker; after an
// update the module reports the version and build the marker names.

struct ModuleConfig {
    uint32_t serial = 0x40F5849A;
    uint8_t model = 13;
    uint8_t address = 2;
    uint32_t version = 0;  // packed; 0 means 2.10.4
    uint32_t build = 1234;
    std::string name = "Tessaroid";
    uint16_t blockSize = 256;                // loader block size reported by PREPARE
    uint32_t loadBase = 0x10000000;          // reported by INIT
    uint32_t protocolFeatures = 0x80000000;  // bit 31: pooled packets welcome
    bool ueiData = true;                     // the loader takes option 10 on entity 95
    uint8_t heartbeatInterval = 10;          // system option 3, units of 100 ms; 0 = off
    uint8_t router = 0;                      // system option 2; 0 means the own address
    // A live loader started by a boot ROM: it answers system option 39 with
    // a parameter byte j (0-3) with identifier word 3 - j (so a host that
    // reads j = 0..3 into words 3..0 has the chip's words in order), and
    // after a reboot into the firmware it takes the serial number the
    // firmware's image marker names.
    std::optional<std::array<uint32_t, 4>> identifier;
    // The serial number the loader answers under; 0: the module's own. A
    // loader that lost it answers under 0xDEADDEAD.
    uint32_t loaderSerial = 0;
};

// A value the module can stream (command 93).
struct StreamSource {
    uint8_t command = kCmdSystem;
    uint8_t option = 0;
    uint8_t index = 0;
    uint8_t width = 4;  // 1, 2 or 4 value bytes
    bool hasSubindex = false;
    uint8_t subindex = 0;
    uint32_t start = 0;  // first value of a source that is not a system option
};

class SimModule {
   public:
    enum class Mode { Firmware, Loader };
    enum class Restart { None, Firmware, Loader };

    struct Result {
        std::vector<std::vector<uint8_t>> replies;
        Restart restart = Restart::None;
        std::string note;  // for the trace
    };

    static constexpr int kStores = 2;
    static constexpr int kSlotsPerStore = 12;
    static constexpr size_t kSlotCapacity = 4096;
    static constexpr int kHandles = 4;
    static constexpr int kFactoryIndexes = 16;
    static constexpr size_t kFactoryCapacity = 256;
    static constexpr size_t kNameCapacity = 32;         // what a host may set
    static constexpr size_t kFactoryNameCapacity = 96;  // a name given at start may be longer
    static constexpr size_t kPowerConfigCapacity = 64;
    static constexpr size_t kLoaderCapacity = 256 * 1024;

    explicit SimModule(const ModuleConfig& config, Clock::time_point now = Clock::now());

    // One request for this module (its data bytes); the fault decision may
    // change the answer.
    Result handle(const std::vector<uint8_t>& data, const FaultDecision& fault,
                  Clock::time_point now);
    // Restarts into firmware or loader: session state goes, settings return
    // to the saved ones, and a reboot from the loader takes the version and
    // build from the firmware marker in flash.
    void restart(Restart into, Clock::time_point now);
    // Forgets what belongs to one host connection (streams, open slots,
    // half-received byte arrays).
    void endSession();

    // Stream samples due at `now`, and when the next ones are due.
    std::vector<std::vector<uint8_t>> dueSamples(Clock::time_point now);
    Clock::time_point nextSampleDue() const;
    void setStreamInterval(Millis interval) { streamInterval_ = interval; }
    void addStreamSource(const StreamSource& source) { sources_.push_back(source); }
    bool streaming() const { return !streamKeys_.empty(); }

    // Addresses on this module's I2C bus that acknowledge.
    void setI2CTargets(const std::vector<uint8_t>& addresses);

    uint8_t address() const { return config_.address; }
    uint32_t serial() const {
        return mode_ == Mode::Loader && config_.loaderSerial ? config_.loaderSerial
                                                             : config_.serial;
    }
    uint8_t model() const { return config_.model; }
    uint32_t version() const { return version_; }
    uint32_t build() const { return build_; }
    Mode mode() const { return mode_; }
    uint8_t heartbeatInterval() const;
    const std::string name() const;
    bool routeToMe() const;
    // Every routeToMe value set since start, in order.
    std::vector<uint8_t> routeToMeHistory() const { return routeToMeHistory_; }
    // Bus addresses of every I2C write since start, in order.
    std::vector<uint8_t> i2cWrites() const { return i2cWrites_; }

    const SimFlash& flash() const { return flash_; }
    const SimFlash& loaderImage() const { return loaderRam_; }
    std::vector<uint8_t> slot(int store, int slot) const;
    void setSlot(int store, int slot, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> factoryData(int index) const;
    void setFactoryData(int index, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> i2cTarget(uint8_t address) const;

   private:
    struct Settings {
        std::map<uint8_t, uint32_t> values;
        std::map<uint8_t, std::vector<uint8_t>> arrays;
    };
    struct Handle {
        bool open = false;
        bool writing = false;
        int store = 0;
        int slot = 0;
        size_t position = 0;
    };
    struct Incoming {  // a byte array arriving in chunks
        bool active = false;
        uint8_t option = 0;
        uint8_t index = 0;
        uint8_t next = 0;
        std::vector<uint8_t> bytes;
    };
    struct FactoryTransfer {
        bool active = false;
        bool writing = false;
        uint8_t index = 0;
        size_t count = 0;
        std::vector<uint8_t> bytes;
    };

    // One function per command family, each in its own file.
    void sSystem(const std::vector<uint8_t>& d, Result& r, Clock::time_point now);
    void sSystemIdentifier(const UeiRequest& q, const std::vector<uint8_t>& d, Result& r);
    void sSystemBytes(const UeiRequest& q, const std::vector<uint8_t>& d, Result& r);
    void sSystemGet(const UeiRequest& q, const OptionDef& def, Result& r, Clock::time_point now);
    void sSystemCall(const UeiRequest& q, Result& r);
    void sSystemSet(const UeiRequest& q, const OptionDef& def, const std::vector<uint8_t>& d,
                    Result& r);
    void sStore(const std::vector<uint8_t>& d, Result& r);
    void sSlot(const std::vector<uint8_t>& d, Result& r);
    void sFactory(const std::vector<uint8_t>& d, Result& r);
    void sI2C(const std::vector<uint8_t>& d, Result& r);
    void sQuery(const std::vector<uint8_t>& d, Result& r);
    void sStream(const std::vector<uint8_t>& d, Result& r, Clock::time_point now);
    void sLoader(const std::vector<uint8_t>& d, const FaultDecision& f, Result& r);
    void sLoaderUEI(const std::vector<uint8_t>& d, const FaultDecision& f, Result& r);
    uint8_t hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const;
    bool systemGet(uint8_t option, uint32_t* value, Clock::time_point now) const;
    void sendArray(uint8_t command, uint8_t option, uint8_t index,
                   const std::vector<uint8_t>& bytes, Result& r) const;
    Settings defaults() const;
    // After a reboot into the firmware: the version and build (and for a
    // live loader the serial number) of the image marker in flash.
    void takeIdentityFromFirmware();

    ModuleConfig config_;
    uint32_t version_;
    uint32_t build_;
    Mode mode_ = Mode::Firmware;
    Clock::time_point bootTime_;
    Settings settings_;
    Settings saved_;
    Incoming incoming_;

    std::array<std::array<std::vector<uint8_t>, kSlotsPerStore>, kStores> slots_;
    std::array<Handle, kHandles> handles_;
    std::array<std::vector<uint8_t>, kFactoryIndexes> factory_;
    FactoryTransfer factoryTransfer_;

    std::map<uint8_t, std::vector<uint8_t>> i2c_;
    uint8_t pullup_ = 0;
    std::vector<uint8_t> i2cWrites_;
    std::vector<uint8_t> routeToMeHistory_;

    std::set<uint32_t> streamKeys_;
    std::vector<StreamSource> sources_;
    std::vector<uint32_t> sourceCounters_;
    Millis streamInterval_{100};
    Clock::time_point nextSample_;

    // loader
    SimFlash flash_;
    SimFlash loaderRam_;
    // The running firmware always receives a loader image; a running
    // loader does after INIT, until it restarts.
    bool loaderImageMode() const { return mode_ == Mode::Firmware || receivingLoader_; }
    bool receivingLoader_ = false;
    bool prepared_ = false;
    uint32_t target_ = 0;
    uint32_t ramCursor_ = 0;
    std::vector<uint8_t> piece_;
    bool staleIdentity_ = false;  // the next restart keeps version and build
    Incoming loaderIncoming_;
};

}  // namespace tsim

#endif
