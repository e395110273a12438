#ifndef UPDATER_COMMANDS_H
#define UPDATER_COMMANDS_H

#include <cstdint>

enum COMMANDS : uint32_t {
    COMMAND_DISCOVER = 0x00000001,
    COMMAND_UPDATE = 0x00000002,
    COMMAND_LIST_BUILDS = 0x00000004,
    COMMAND_GET_FIRMWARE = 0x00000008,
    COMMAND_VIEW_INFO = 0x00000010,
    COMMAND_CHECK_BIRD = 0x00000020,
    COMMAND_FINGERPRINT = 0x00000040,
    COMMAND_OPTION_Z = 0x00000080,
    COMMAND_GET_JWT = 0x00000100,
    COMMAND_LIST_LOCAL_BUILDS = 0x00000200,
    COMMAND_HISTORY = 0x00000400,  // --history
    COMMAND_HELP = 0x80000000,
};

// A command line "has a command" when any bit of this mask is set.
constexpr uint32_t COMMAND_ANY = 0x000307FF;

// The set of commands requested on the command line.
class CommandsClass {
   public:
    // ORs the bits in; true when the set is now non-empty.
    bool Set(uint32_t bits) {
        mask |= bits;
        return mask != 0;
    }
    bool IsSet(uint32_t bits) const { return (mask & bits) != 0; }
    uint32_t Mask() const { return mask; }

   private:
    uint32_t mask = 0;
};

#endif
