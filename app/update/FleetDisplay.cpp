/*
 * Passes one device's display events on to the display that all devices share, each through
 * FleetDisplay::with, which holds the mutex while the real display draws. Information messages
 * take another way and go to the log without that lock, and errors get the device's serial number
 * in front.
 */
#include "FleetDisplay.h"

#include "Log.h"

FleetDeviceDisplay::FleetDeviceDisplay(FleetDisplay& shared, uint32_t serial)
    : shared_(shared), serial_(serial) {}

void FleetDeviceDisplay::progress(uint32_t serial, const char* phase, uint64_t done,
                                  uint64_t total) {
    shared_.with([&](UpdaterDisplayInterface& d) { d.progress(serial, phase, done, total); });
}

void FleetDeviceDisplay::devices(const DeviceListEvent& list) {
    shared_.with([&](UpdaterDisplayInterface& d) { d.devices(list); });
}

void FleetDeviceDisplay::builds(const BuildListEvent& list) {
    shared_.with([&](UpdaterDisplayInterface& d) { d.builds(list); });
}

void FleetDeviceDisplay::downloaded(const DownloadEvent& download) {
    shared_.with([&](UpdaterDisplayInterface& d) { d.downloaded(download); });
}

void FleetDeviceDisplay::token(const TokenEvent& token) {
    shared_.with([&](UpdaterDisplayInterface& d) { d.token(token); });
}

void FleetDeviceDisplay::fingerprint(const FingerprintEvent& fingerprint) {
    shared_.with([&](UpdaterDisplayInterface& d) { d.fingerprint(fingerprint); });
}

void FleetDeviceDisplay::bird(const BirdEvent& bird) {
    shared_.with([&](UpdaterDisplayInterface& d) { d.bird(bird); });
}

void FleetDeviceDisplay::updated(const UpdatedEvent& updated) {
    shared_.with([&](UpdaterDisplayInterface& d) { d.updated(updated); });
}

void FleetDeviceDisplay::info_message(const char* text) {
    // The text is an argument and not the format, so a percent sign in it is printed as it stands.
    Log::log(DEBUG_Updater, "%s\n", text);
}

void FleetDeviceDisplay::error_message(const char* text) {
    // For serial number 0x1A2B the line begins with "00001A2B: ".
    shared_.with([&](UpdaterDisplayInterface& d) { d.message(ERROR, "%08X: %s", serial_, text); });
}
