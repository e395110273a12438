// Updater::Update_Firmware: writes a firmware build into a running device
// through the device's own loader.
#include <algorithm>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "AttemptRun.h"
#include "BirdCheck.h"
#include "BirdFile.h"
#include "CountingDisplay.h"
#include "DeviceHolder.h"
#include "DeviceIdentity.h"
#include "DeviceLock.h"
#include "Log.h"
#include "Module.h"
#include "NumberText.h"
#include "StopRequest.h"
#include "TerminalText.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterConnection.h"
#include "UpdaterStore.h"
#include "UpdaterTransfer.h"
#include "WriteCheck.h"
#include "aFile.h"
#include "aLink.h"
#include "aStream.h"
#include "aStreamUSB.h"
#include "aTime.h"

namespace {

const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::INFO;
const UpdaterDisplayInterface::Level ERR = UpdaterDisplayInterface::ERROR;

// The searches for a restarted device start this far apart and back off to
// kConnectRetryMs; they go on for CONNECT_ATTEMPTS attempts and at least as
// long as that many one second apart would take.
constexpr uint32_t kFirstRetryMs = 10;
constexpr uint32_t kConnectRetryMs = 1000;
// After the loader confirmed LOAD the device restarts; give its link this
// long to go down before the search for the loader starts.
constexpr uint32_t kLoadDropWaitMs = 2000;
// How often a restarting device's link is looked at: a drop or a return is
// seen within a few milliseconds.
constexpr uint32_t kLinkPollMs = 2;
// How long a device reached over TCP/IP is awaited at its old address
// before it is searched for.
constexpr uint32_t kReturnWaitMs = 3000;
// How long a device that is back after REBOOT may take to say what it runs.
// A device that is restarting (a run started while an earlier one's LOAD or
// REBOOT is still under way) is off USB and the network for a few seconds:
// the first connection looks again until this long after its first look.
constexpr uint32_t kRestartingWaitMs = 6000;
constexpr uint32_t kLookAgainMs = 250;
constexpr uint32_t kIdentityWaitMs = 15000;
constexpr uint32_t kIdentityPollMs = 10;

// Why a file cannot be written to any device, or null when it can. Checked
// before the device is touched, whatever -OVERRIDE says: a partial image
// would leave the device without working firmware.
const char* sUnwritable(const BirdFile& file) {
    // The returned text completes the caller's sentence "Bird file cannot be written to a device:
    // ...", so it has to stay a clause in that form.
    if (!file.blocks_intact) return "its blocks are damaged";
    // Both kinds are needed: the update sends the loader blocks first and then the firmware blocks
    // through the loader.
    if (file.FindBlocks(BirdFile::BLOCK_LOADER).empty()) return "it holds no loader blocks";
    if (file.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) return "it holds no firmware blocks";
    return nullptr;
}

// The server's newest build, as a number (0 when there is none).
uint32_t sServerBuild(uint32_t serial, const std::string& url) {
    std::string newest;
    std::string firmware_id;
    UpdateServerRequest::QueryBuild(serial, newest, firmware_id, url.c_str());
    // An answer that yields no number counts as build 0. That is not fatal, because _choose_build
    // uses this value only to decide on a message.
    const uint32_t build = LeadingNumber(newest, 10);
    if (build == 0)
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", newest.c_str());
    return build;
}

void sWaitForLinkDrop(Module& module) {
    const uint32_t start = aTime_GetMSTicks();
    while (module.isConnected() && aTime_GetMSTicks() - start < kLoadDropWaitMs && !StopRequested())
        aTime_MSSleep(kLinkPollMs);
}

// A restarting device reached over TCP/IP comes back at its old address. A
// search sent while it is away goes unanswered for the search's whole quiet
// time, so its address is knocked at first until it takes a connection
// (closed again at once, nothing sent: the search that follows checks the
// serial number).
void sAwaitReturn(const Module& module) {
    linkSpec spec{};
    if (module.getLinkSpecifier(&spec) != aErrNone || spec.type != TCPIP) return;
    const uint32_t start = aTime_GetMSTicks();
    while (aTime_GetMSTicks() - start < kReturnWaitMs && !StopRequested()) {
        aStream* knock = nullptr;
        if (aStream_CreateSocket(spec.t.ip.ip_address, spec.t.ip.port, &knock) == aErrNone) {
            aStream_Destroy(&knock);
            return;
        }
        aTime_MSSleep(kLinkPollMs);
    }
}

// The first connection of an update: USB, then TCP/IP, looked at again
// until the device is found or the wait for a restarting device is over
// (monotonic clock). The transport it was found on goes to `transport`.
aErr sConnectFirst(Module& module, uint32_t serial, linkType* transport) {
    const uint32_t start = aTime_GetMSTicks();
    for (int look = 1;; ++look) {
        *transport = USB;
        aErr err = module.connect(USB, serial);
        if (err == aErrNotFound) {
            *transport = TCPIP;
            err = module.connect(TCPIP, serial);
        }
        if (err != aErrNotFound || StopRequested()) return err;
        module.disconnect();
        const uint32_t waited = aTime_GetMSTicks() - start;
        if (waited >= kRestartingWaitMs) return err;
        Log::log(DEBUG_APP, "Device [%08X] not found yet; looking again.\n", serial);
        // A device that came back under a new bus address may need a
        // fresh USB view.
        if (look % 3 == 0) aStream_RefreshUSB();
        const uint32_t left = kRestartingWaitMs - waited;
        aTime_MSSleep(left < kLookAgainMs ? left : kLookAgainMs);
    }
}

// Finds the device again after it restarted, over the transport it was
// reached by.
aErr sFindAgain(Module& module, linkType type, uint32_t serial) {
    module.disconnect();
    if (type == TCPIP) sAwaitReturn(module);
    const uint32_t start = aTime_GetMSTicks();
    const uint32_t patience = (CONNECT_ATTEMPTS - 1) * kConnectRetryMs;
    uint32_t pause = kFirstRetryMs;
    aErr err = aErrNotFound;
    for (int attempt = 1;; ++attempt) {
        if (StopRequested()) return aErrCancel;
        if (attempt % 3 == 0 && type == USB) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            aStream_RefreshUSB();
        }
        err = module.connect(type, serial);
        if (module.isConnected()) return aErrNone;
        module.disconnect();
        const uint32_t spent = aTime_GetMSTicks() - start;
        if (attempt >= CONNECT_ATTEMPTS && spent >= patience) break;
        aTime_MSSleep(spent < patience ? std::min(pause, patience - spent) : pause);
        pause = std::min(pause * 2, kConnectRetryMs);
    }
    if (err == aErrNone) err = aErrConnection;
    return err;
}

// Reads what the device runs once it answers again after REBOOT: through
// a router its link stays up while the module restarts, so it is asked
// until the deadline.
aErr sReadAfterReboot(Module& device, linkType transport, uint32_t serial, bool routed,
                      FirmwareIdentity* identity) {
    aErr err = aErrNone;
    // A directly connected device loses its link in the restart and has to be searched for before
    // it can be asked.
    if (!routed) err = sFindAgain(device, transport, serial);
    if (err != aErrNone) return err;
    // The deadline starts here, so time spent searching for the device does not shorten it.
    const uint32_t start = aTime_GetMSTicks();
    for (;;) {
        err = _read_firmware_identity(device, identity);
        // The read comes before both the deadline and the stop check. The device is therefore
        // asked at least once, a good answer wins over a late Ctrl+C, and at the deadline the
        // caller gets the error of the last read.
        if (err == aErrNone || aTime_GetMSTicks() - start >= kIdentityWaitMs) return err;
        if (StopRequested()) return aErrCancel;
        aTime_MSSleep(kIdentityPollMs);
    }
}

std::string sIdentityText(const FirmwareIdentity& identity) {
    return _version_text(identity.version) + " (build " + std::to_string(identity.build) + ")";
}

// Why a device that was looked for could not be reached, in the
// operator's words. A link that did not come up has its cause kept by
// the link engine: held by another program (named in `out`), or no
// permission.
std::string sConnectFailure(aErr err, uint32_t serial, UpdateOutcome& out) {
    if (err == aErrConnection) {
        const aErr cause = aLink_CreationError();
        if (cause == aErrBusy || cause == aErrPermission) err = cause;
    }
    switch (err) {
        case aErrNotFound:
            return "not found over USB or TCP/IP";
        case aErrBusy:
            out.held = true;
            out.holders = DeviceHolders(serial);
            return InUseText(out.holders);
        case aErrPermission:
            return "no permission to open it";
        default:
            return "found, but its link did not come up";
    }
}

// The cause of a failed transfer in the operator's words.
const char* sTransferFailure(aErr err) {
    // Used only when the failing step showed no error of its own. aErrNotFound shares the text for
    // a lost connection because sFindAgain can return it when the device does not come back after
    // the loader was sent.
    switch (err) {
        case aErrTimeout:
            return "the device stopped answering";
        case aErrConnection:
        case aErrNotFound:
            return "the connection to the device was lost";
        case aErrInvalidOption:
            return "the device refused a firmware block";
        case aErrPacket:
            return "a firmware block did not arrive intact";
        default:
            return "the transfer stopped";
    }
}

}  // namespace

// A build the operator named wins; otherwise it is the newest stored one. The server's build only
// leads to a message and is never returned: with 120 stored and 130 offered, the result is 120.
// Returns 0 when nothing is stored, which the caller reports as an error.
uint32_t Updater::_choose_build(UpdaterStoreItem* entry, uint32_t serial, uint32_t build) {
    if (build != 0) return build;
    // A null entry means that the store does not know the device, which counts the same as having
    // no build for it.
    const uint32_t stored = entry ? UpdaterStore::NewestBuild(*entry) : 0;
    const uint32_t offered = sServerBuild(serial, server_url);
    if (offered > stored)
        display.message(INFO,
                        "New firmware is available.  Updater will proceed if valid "
                        "firmware is found locally.");
    if (stored != 0) display.message(INFO, "Updating with the newest stored build %u", stored);
    return stored;
}

std::string Updater::_bird_failure(const std::string& path, uint32_t serial, uint32_t build) const {
    const std::string file = _file_name(path, serial, std::to_string(build) + ".bird");
    if (path.empty() && !aFile_Exists(file.c_str()))
        return "build " + std::to_string(build) + " is not stored";
    const std::string problem = BirdFileProblem(file);
    return problem.empty() ? "BIRD file " + file + " could not be read" : problem;
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird_path,
                              uint8_t module_address, uint32_t router_serial, bool override_checks,
                              UpdateOutcome* outcome) {
    UpdateOutcome unused;
    // Every failure below shows exactly one error: the step's own, or the
    // closing one when the step only wrote diagnostics.
    UpdateOutcome& out = RunAttempt(
        display, serial, outcome, unused, [&](CountingDisplay& shown, UpdateOutcome& attempt) {
            attempt.action = UpdateOutcome::Action::Failed;
            return _update_firmware(shown, serial, build, bird_path, module_address, router_serial,
                                    override_checks, attempt);
        });
    if (out.stopped) out.action = UpdateOutcome::Action::Stopped;
    // A transfer that broke may go through the next time; a device never
    // found or a file refused will not.
    out.rerun_helps = out.stopped || (out.action == UpdateOutcome::Action::Failed && out.touched);
    return out.ok;
}

bool Updater::_update_firmware(CountingDisplay& shown, uint32_t serial, uint32_t build,
                               const std::string& bird_path, uint8_t module_address,
                               uint32_t router_serial, bool override_checks, UpdateOutcome& out) {
    if (serial == 0) {
        shown.message(ERR, "Update command must specify the specific device");
        return false;
    }
    // Before anything reaches the device, and until the update has ended.
    const DeviceLock lock(serial);
    if (!DeviceLockHeld(lock, serial, shown)) return false;
    const StopScope stop_on_ctrl_c;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(shown, storage_dir, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem entry;
    const bool have_entry = store->FindDevice(serial, &entry);
    const uint32_t start = aTime_GetMSTicks();

    std::string path = bird_path;
    // A dry run of -G fetched a build it did not store: the checks read it
    // where the real run would read the stored copy.
    const auto fetched_build =
        policy.dry_run && path.empty() ? fetched.find(serial) : fetched.end();
    const bool have_fetched = fetched_build != fetched.end();
    if (path.empty()) {
        const uint32_t stored = have_entry ? UpdaterStore::NewestBuild(entry) : 0;
        if (build == 0 && have_fetched && fetched_build->second.build > stored)
            build = fetched_build->second.build;
        build = _choose_build(have_entry ? &entry : nullptr, serial, build);
        if (build == 0) {
            shown.message(ERR, "Could not find valid build for this device.");
            return false;
        }
    }
    out.file = path.empty() ? std::to_string(build) + ".bird" : path;
    if (have_fetched && fetched_build->second.build == build) {
        shown.message(INFO, "Checking build %u as the server offers it; it is not stored", build);
        path = fetched_build->second.path;
    }

    BirdFile file;
    try {
        file = load_bird("Updating", path, serial, build, false);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "load_bird: %s\n", e.what());
        shown.message(ERR, "Failed to load bird file: %s",
                      _bird_failure(path, serial, build).c_str());
        return false;
    }
    if (shown.errors() != 0) return false;  // no store for the file
    out.sha256 = file.sha256;
    const std::string file_name = std::to_string(build) + ".bird";
    if (!_vouch_for_build(shown, path, serial, file_name, file)) {
        out.action = UpdateOutcome::Action::Refused;
        out.cause = "digest check failed";
        return false;
    }
    // Before the device is even looked for, whatever -OVERRIDE says.
    if (!VouchForSignature(shown, file, _file_name(path, serial, file_name), signing,
                           &out.signature)) {
        out.action = UpdateOutcome::Action::Refused;
        out.cause = "signature check failed";
        return false;
    }
    if (const char* why = sUnwritable(file)) {
        shown.message(ERR, "Bird file cannot be written to a device: %s", why);
        return false;
    }
    if (file.has_serial_offsets) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!file.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            shown.message(ERR, "Unable to set serial number [%08X] into the firmware", serial);
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }

    Module device(module_address, 0);
    aErr err = _disableZorvex(device, shown);
    linkType transport = USB;
    if (err == aErrNone && router_serial == 0) {
        err = sConnectFirst(device, serial, &transport);
        if (err != aErrNone) {
            out.cause = sConnectFailure(err, serial, out);
            shown.message(ERR, "Failed to connect to module [%08X]: %s", serial, out.cause.c_str());
            return false;
        }
    } else if (err == aErrNone) {
        if (module_address == 0) {
            const std::vector<DeviceInfo> devices = Discover_TSNetwork_Devices(router_serial, 0);
            if (devices.empty()) {
                shown.message(ERR, "Unable to find modules on Network");
                return false;
            }
            for (const DeviceInfo& info : devices)
                if (info.spec.serial_num == serial)
                    module_address = static_cast<uint8_t>(info.i2c_address);
            if (module_address == 0) {
                shown.message(ERR,
                              "Module address required for indirect firmware update, could not "
                              "find serial number [0x%08X] on network",
                              serial);
                return false;
            }
            device.setModuleAddress(module_address);
        }
        {
            Module router(0, 0);
            err = _disableZorvex(router, shown);
            if (err == aErrNone) {
                err = router.connect(USB, router_serial);
                if (err == aErrNotFound) err = router.connect(TCPIP, router_serial);
            }
            if (err != aErrNone) {
                if (shown.errors() == 0)
                    shown.message(ERR, "Failed to connect to link module [%08X]", router_serial);
                return false;
            }
            err = device.connectThroughLinkModule(&router);
            if (err != aErrNone) {
                shown.message(ERR, "Failed to connect to module [%08X] behind [%08X]", serial,
                              router_serial);
                return false;
            }
        }
    }
    if (err != aErrNone) return false;  // the configuration step said why
    if (router_serial == 0) {
        linkSpec spec{};
        if (device.getLinkSpecifier(&spec) == aErrNone && spec.type == TCPIP) transport = TCPIP;
    }

    if (_read_device_model(device, &out.model) != aErrNone) out.model.clear();
    FirmwareIdentity before;
    if (_read_firmware_identity(device, &before) != aErrNone)
        Log::log(DEBUG_Updater, "The device did not say which build it runs.\n");
    const uint32_t file_build = bird_path.empty() ? build : file.GetBuild();
    out.from_known = before.build != 0;
    if (out.from_known) {
        out.from_version = _version_text(before.version);
        out.from_build = before.build;
    }
    out.to_version = file.GetVersion();
    out.to_build = file_build;

    const WriteCheck check =
        CheckBeforeWrite(shown, file, device, serial, before, file_build, override_checks, policy);
    if (check.verdict == WriteCheck::Refuse) {
        out.action = UpdateOutcome::Action::Refused;
        out.cause = check.cause;
        return false;
    }
    if (check.verdict == WriteCheck::UpToDate) {
        out.action = UpdateOutcome::Action::UpToDate;
        return true;
    }
    if (policy.dry_run) {
        shown.message(INFO, "Device [%08X] runs %s: would write %s (build %u)", serial,
                      out.from_known ? sIdentityText(before).c_str() : "an unknown build",
                      out.to_version.c_str(), out.to_build);
        out.action = UpdateOutcome::Action::WouldWrite;
        return true;
    }

    const char* left = "its application";  // what the device runs if this stops
    out.touched = true;
    err = _transfer_loader(shown, device, file, serial);
    if (err == aErrNone) {
        left = "its loader";
        out.left = UpdateOutcome::Left::Loader;
    }
    if (err == aErrNone && router_serial == 0) sWaitForLinkDrop(device);
    if (err == aErrNone && !device.isConnected()) err = sFindAgain(device, transport, serial);
    if (err == aErrNone)
        err = _transfer_firmware(shown, device, file, router_serial != 0, uei_bytes_load, serial);

    if (err != aErrNone) {
        device.disconnect();
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d [%s]\n", static_cast<int>(err),
                 aError_GetErrorText(err));
        if (StopRequested()) {
            shown.message(ERR,
                          "Stopped by Ctrl+C: device [%08X] runs %s; run the same command "
                          "again to update it",
                          serial, left);
            return false;
        }
        if (shown.errors() == 0)
            shown.message(ERR,
                          "Firmware update of device [%08X] failed: %s; the device runs %s, "
                          "run the same command again",
                          serial, sTransferFailure(err), left);
        return false;
    }

    // The device must come back running what was written.
    out.left = UpdateOutcome::Left::Unconfirmed;
    FirmwareIdentity after;
    err = sReadAfterReboot(device, transport, serial, router_serial != 0, &after);
    device.disconnect();
    if (err != aErrNone && StopRequested()) {
        shown.message(ERR,
                      "Stopped by Ctrl+C after the new firmware was written: run -D to see "
                      "what device [%08X] runs",
                      serial);
        return false;
    }
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "No answer after REBOOT [%d, %s]\n", static_cast<int>(err),
                 aError_GetErrorText(err));
        shown.message(ERR,
                      "Device [%08X] did not answer after the update; it may still run its "
                      "loader, run the same command again",
                      serial);
        return false;
    }
    const std::string expected_version = file.GetVersion();
    if (after.build != file_build ||
        (!expected_version.empty() && _version_text(after.version) != expected_version)) {
        shown.message(ERR, "Device [%08X] came back with %s, not with the file's %s (build %u)",
                      serial, sIdentityText(after).c_str(), TerminalText(expected_version).c_str(),
                      file_build);
        return false;
    }

    out.left = UpdateOutcome::Left::NewFirmware;
    out.action = UpdateOutcome::Action::Updated;
    out.to_version = _version_text(after.version);
    out.to_build = after.build;
    if (path.empty()) path = std::to_string(build) + ".bird";
    try {
        UpdaterStoreItem record = store->AddDevice(serial);
        record.settings.Add("LATEST_TRANSFER", path);
        record.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeText(time(nullptr)));
        record.settings.Save();
    } catch (const std::runtime_error& e) {
        // The device has its new firmware; only the record of it is missing.
        Log::log(DEBUG_Updater, "Could not record the transfer: %s\n", e.what());
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    UpdatedEvent updated;
    updated.serial = serial;
    updated.from_known = before.build != 0;
    if (updated.from_known) {
        updated.from_version = _version_text(before.version);
        updated.from_build = before.build;
    }
    updated.to_checked = true;
    updated.to_version = _version_text(after.version);
    updated.to_build = after.build;
    updated.seconds = (aTime_GetMSTicks() - start) / 1000.0;
    shown.updated(updated);
    return true;
}
