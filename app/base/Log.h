#ifndef UPDATER_LOG_H
#define UPDATER_LOG_H

#include <atomic>
#include <cstdint>
#include <cstdio>

// Package bits of the diagnostic trace (-X). Package 0 is always written.
enum LogPackage : uint32_t {
    DEBUG_Updater = 0x00000001,
    DEBUG_History = 0x00000002,
    DEBUG_Attributes = 0x00000004,
    DEBUG_BirdFile = 0x00000008,
    DEBUG_Network_Unused = 0x00000010,
    DEBUG_ServerComm = 0x00000020,
    DEBUG_Network = 0x00000100,
    DEBUG_Network_SR = 0x00000200,
    DEBUG_Network_FIRM = 0x00000400,
    DEBUG_NXPSerial = 0x00001000,
    DEBUG_NXPSerial_E = 0x00002000,
    DEBUG_NXPSerial_SR = 0x00004000,
    DEBUG_APP = 0x00010000,
    DEBUG_iMXSerial = 0x10000000,
};

// The program-wide diagnostic trace. All state is static; lines are written
// only for active packages (and always for package 0).
class Log {
   public:
    static void log(uint32_t package, const char* format, ...)
#ifdef __GNUC__
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    static void SetOutput(FILE* stream);
    // Every later line of the calling thread starts with "<prefix>: " (the
    // serial number of the device the thread updates); empty for none.
    static void SetThreadPrefix(const char* prefix);
    static void ActivatePackage(uint32_t bits);
    static void DeactivatePackage(uint32_t bits);
    static bool IsActive(uint32_t package);

    static uint32_t package_bitmask;
    static FILE* fh;
    // Set by any device's thread (a firmware transfer turns it off).
    static std::atomic<bool> timestamped;
    static const char* const TIMESTAMP_FORMAT;
    static const char* const SEPARATOR;

    static constexpr size_t kLineSize = 2048;
};

#endif
