#ifndef UPDATER_UPDATER_H
#define UPDATER_UPDATER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BuildDigest.h"
#include "BuildVersions.h"
#include "DeviceInfo.h"
#include "SignatureRule.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"

class BirdFile;
class CountingDisplay;
class TemporaryFile;
class UpdaterStore;
class UpdaterStoreItem;

// A build a dry run of -G fetched for the checks alone: a temporary file
// outside the store, removed with the Updater that fetched it.
struct FetchedBuild {
    uint32_t build = 0;
    std::string path;
};
using FetchedBuilds = std::map<uint32_t, FetchedBuild>;  // by serial number

// What one firmware update did to its device, the one record the screen,
// the summary, the JSON lines and the history all read: the identities
// before and after, where the device was left, and the one error shown
// when it did not end well.
struct UpdateOutcome {
    // How the device's turn ended.
    enum class Action {
        Updated,     // the build was written and the device runs it
        UpToDate,    // it already ran the chosen build: nothing written
        WouldWrite,  // a dry run: every check passed, nothing written
        Refused,     // a check of the file against the device said no
        Failed,      // not reached, no file, or the update broke
        Stopped,     // Ctrl+C during its update
        NotStarted,  // its turn never came
    };
    // What the device runs when the update ends, as far as is known.
    enum class Left {
        Application,  // its old firmware: nothing that stays was written
        Loader,       // its loader: the old application is gone
        Unconfirmed,  // new firmware written, but the device did not say so after REBOOT
        NewFirmware,  // the new firmware, as the device said after REBOOT
    };

    uint32_t serial = 0;
    Action action = Action::NotStarted;
    bool ok = false;       // updated, up to date or would write
    bool stopped = false;  // Ctrl+C ended it, or came before its turn
    bool started = false;  // false: never began (a fleet stopped before its turn)
    // Something that changes the device was sent; `left` means something
    // only then.
    bool touched = false;
    // A second run of the same command may succeed: the transfer broke or
    // Ctrl+C stopped it. Not for a device never found or a file refused.
    bool rerun_helps = false;
    Left left = Left::Application;
    bool from_known = false;  // the device said what it ran before
    std::string from_version;
    uint32_t from_build = 0;
    // The build chosen, once known; after success what the device said it
    // runs.
    std::string to_version;
    uint32_t to_build = 0;
    std::string error;  // the one error message of a failed update
    std::string cause;  // a short phrase for a summary row: "not found over USB or TCP/IP"
    std::string model;  // the device's model name, once read
    // The file chosen: its name in the store ("1300.bird") or the path
    // given, and its SHA-256 (lower-case hex), once it was loaded.
    std::string file;
    std::string sha256;
    double seconds = 0;
    // The signature of the file, once the rules looked at it.
    SignatureRecord signature;
    // It could not be opened because another program holds it; `holders`
    // names them when the system tells.
    bool held = false;
    std::vector<HolderEvent> holders;
};

// One word per action for programs: "updated", "up_to_date", "would_write",
// "refused", "failed", "stopped", "not_started".
const char* OutcomeActionWord(UpdateOutcome::Action action);
// What a device runs after its update, one word for programs:
// "application", "loader", "unconfirmed" or "new firmware".
const char* OutcomeLeftWord(UpdateOutcome::Left left);

// How an update treats a build the device already runs or an older one,
// and whether it stops before anything that changes a device or the store.
struct UpdatePolicy {
    bool reinstall = false;    // write a build the device already runs
    bool allow_older = false;  // write a build older than the device runs
    bool dry_run = false;      // run every check, then stop before the first write
};

// The one orchestration object: main builds it and calls one operation per
// command. It keeps no device connection, store or file between calls.
class Updater {
   public:
    Updater(const std::string& server_url, const std::string& storage_dir,
            UpdaterDisplayInterface& display);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void Set_UEIBytes_Load(bool load) { uei_bytes_load = load; }
    void Set_Policy(const UpdatePolicy& chosen) { policy = chosen; }
    // The builds a dry run of -G fetched, for a dry run of -U to check
    // (another Updater's, which keeps the files while this one runs).
    const FetchedBuilds& Fetched() const { return fetched; }
    void Set_Fetched(const FetchedBuilds& builds) { fetched = builds; }
    // A dry run of -G fetches the build it would store only when an update
    // follows to check it; alone it just says what it would download.
    void Set_FetchForChecks(bool on) { fetch_for_checks = on; }
    const UpdatePolicy& Policy() const { return policy; }
    // The trusted keys and --allow-unsigned; without a call no key is
    // trusted and unsigned files are written after a notice.
    void Set_Signing(const SigningPolicy& policy) { signing = policy; }
    // The hidraw node of the i.MX boot ROM a recovery over USB (-s USB)
    // talks to; empty: the one attached (refused when several are).
    void Set_RomPath(const std::string& path) { rom_path = path; }

    // Firmware acquisition.
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override_checks,
                               bool no_cal);
    uint32_t Download_Firmware(Fingerprint fingerprint, const std::string& build,
                               bool override_checks);
    BuildMap Get_BuildList(uint32_t serial);
    // The same, telling a failed request (false) from a server that offers
    // no builds (true with an empty map).
    bool Get_BuildList(uint32_t serial, BuildMap& builds);
    // The stored builds; `files`, when given, gets the path of each.
    BuildMap Get_BuildListLocal(uint32_t serial, BuildMap* files = nullptr);
    // The digest state of each stored build "N.bird", under the key
    // Get_BuildListLocal gives it ("N"); other entries have none.
    std::map<std::string, DigestCheck> Get_BuildDigestsLocal(uint32_t serial);
    // The signature of each stored build that loads, against the trusted
    // keys of Set_Signing, under the same keys.
    std::map<std::string, BirdSignature::Verdict> Get_BuildSignaturesLocal(uint32_t serial);
    std::string Get_JWT(uint32_t serial);

    // The BIRD file an update or recovery writes: `path` when given, else
    // build N from the device's store entry, downloaded first when missing
    // and `download` allows. Throws std::runtime_error when there is none.
    BirdFile load_bird(const char* word, const std::string& path, uint32_t serial, uint32_t build,
                       bool download);

    // Firmware update through the device's loader; `outcome`, when given,
    // gets what happened to the device.
    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird_file,
                         uint8_t module_address, uint32_t router_serial, bool override_checks,
                         UpdateOutcome* outcome = nullptr);

    // Recovery through the boot ROM.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                         const std::string& bird_file, uint32_t baud, bool reset);
    // A board left waiting in its live loader (a recovery that failed after
    // the jump) is sent back into its boot ROM, so that the next board's
    // live loader is not taken for it. False when no single live loader
    // answered.
    bool Reset_LiveLoader();
    // `outcome`, when given, gets what happened to the device.
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& bird_file, bool override_checks,
                          UpdateOutcome* outcome = nullptr);

    // Device discovery.
    std::vector<DeviceInfo> Discover_Devices(uint32_t link_type);
    // What a router scan learnt of the router itself: the transport it was
    // found on (or searched, when not found), whether it was found, and
    // whether it was reached and switched to routing.
    struct RouterSearch {
        uint32_t link_type = 0;
        bool found = false;
        bool reached = false;
    };
    std::vector<DeviceInfo> Discover_TSNetwork_Devices(uint32_t router_serial, uint32_t link_type,
                                                       RouterSearch* search = nullptr);

    const std::string& serverUrl() const { return server_url; }
    const std::string& storageDir() const { return storage_dir; }
    uint8_t chipKind() const { return chip_kind; }
    // The last Get_Fingerprint that failed has shown why.
    bool causeShown() const { return cause_shown; }
    // What to add to "no answer" from a boot ROM on `port`: a serial ROM
    // may still be at the rate of an earlier session; USB has no rate.
    static const char* SilentRomHint(const std::string& port);

    // Chip kinds, by the boot ROM that gave the fingerprint.
    static constexpr uint8_t CHIP_IMX = 1;
    static constexpr uint8_t CHIP_LPC = 2;
    // The serial number that stands for "no device serial number": what a
    // live loader reports, and a loader that has lost the device's own.
    static constexpr uint32_t DEFAULT_RECOVERY_SERIAL = 0xDEADDEAD;

   private:
    // Tests write a live loader into a simulated ROM through the same call
    // the recovery uses.
    friend struct RecoveryLoaderProbe;

    // The store over `directory`, or none after showing why.
    static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                             const std::string& directory,
                                                             const char* name);
    static bool _valid_build(uint32_t serial, uint32_t build, const char* url);
    // Streams build `build` into `part` and checks that it loads as a BIRD
    // file; its digest and length on success, else false after one error.
    bool _fetch_build(TemporaryFile& part, uint32_t serial, const std::string& firmware_id,
                      uint32_t build, bool no_cal, std::string* digest, uint64_t* length);
    // A dry run's download: into a temporary file outside the store, kept
    // in `fetched` for the checks of the update that follows.
    uint32_t _fetch_for_dry_run(uint32_t serial, const std::string& firmware_id, uint32_t build,
                                bool no_cal);
    // The path of `name` in the device's store entry.
    std::string _stored_path(uint32_t serial, const std::string& name) const;
    // Before a file is written to a device: the operator's file when
    // `bird_path` is given, else `file_name` in the device's store entry,
    // checked against its digest (BuildDigest::VouchBeforeWrite) by the
    // bytes `loaded` read, not by the file read again. False after one
    // error when it must not be written.
    bool _vouch_for_build(UpdaterDisplayInterface& shown, const std::string& bird_path,
                          uint32_t serial, const std::string& file_name,
                          const BirdFile& loaded) const;
    // The file an update or recovery writes, as its messages name it: the
    // operator's `bird_path`, else `file_name` in the device's store entry.
    std::string _file_name(const std::string& bird_path, uint32_t serial,
                           const std::string& file_name) const;
    // The build an update writes when none was given: the newest one the
    // device's store entry holds (0 when none; no entry, no stored build).
    // Says so when the server offers a newer one.
    uint32_t _choose_build(UpdaterStoreItem* entry, uint32_t serial, uint32_t build);
    // The update behind Update_Firmware: each failure shows one error
    // through `shown`; `outcome` follows the device.
    bool _update_firmware(CountingDisplay& shown, uint32_t serial, uint32_t build,
                          const std::string& bird_path, uint8_t module_address,
                          uint32_t router_serial, bool override_checks, UpdateOutcome& outcome);
    // Why the BIRD file `path` (or build N of the device's store entry)
    // could not be loaded, in the words of the -C check.
    std::string _bird_failure(const std::string& path, uint32_t serial, uint32_t build) const;

    // The recovery behind Recover_Firmware; each failure shows its error
    // through `shown`.
    bool _recover_firmware(UpdaterDisplayInterface& shown, const std::string& port, uint32_t build,
                           uint32_t baud, uint32_t serial, const std::string& bird_file,
                           bool override_checks, UpdateOutcome& out);
    // Recovery through the boot ROMs, one chip family each.
    static bool _get_fingerprint_lpc(const std::string& port, uint32_t baud,
                                     Fingerprint& fingerprint);
    static bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                     const std::string& port, uint32_t serial,
                                     const std::string& bird_file, Fingerprint& fingerprint,
                                     bool reset);
    static aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file,
                                          const std::string& port,
                                          const std::string& rom_path = std::string());
    static bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                                      const std::string& port, uint32_t baud, uint32_t serial);
    static bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file,
                                      uint32_t serial, bool use_uei);

    std::string server_url;
    std::string storage_dir;
    UpdaterDisplayInterface& display;
    uint8_t chip_kind = 0;  // 2 LPC, 1 i.MX: the boot ROM the last fingerprint read found
    bool uei_bytes_load = false;
    bool cause_shown = false;
    std::string rom_path;
    UpdatePolicy policy;
    SigningPolicy signing;
    FetchedBuilds fetched;
    bool fetch_for_checks = false;
    std::vector<std::shared_ptr<TemporaryFile>> fetched_files;  // removed with the Updater
};

#endif
