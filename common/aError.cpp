/*
 * Turns an error code into its name or its description by indexing two parallel tables. Both
 * lookups clamp the code first, so a number past the tables still yields valid text.
 */
#include "aError.h"

namespace {

// Indexed directly by the numeric code, so the order must follow the enum: entry 2 is aErrParam. A
// new code needs its entry at the same position in both tables.
const char* const ERROR_TEXT[] = {
    "aErrNone",           "aErrMemory",        "aErrParam",      "aErrNotFound",
    "aErrFileNameLength", "aErrBusy",          "aErrIO",         "aErrMode",
    "aErrWrite",          "aErrRead",          "aErrEOF",        "aErrNotReady",
    "aErrPermission",     "aErrRange",         "aErrSize",       "aErrOverrun",
    "aErrParse",          "aErrConfiguration", "aErrTimeout",    "aErrInitialization",
    "aErrVersion",        "aErrUnimplemented", "aErrDuplicate",  "aErrCancel",
    "aErrPacket",         "aErrConnection",    "aErrIndexRange", "aErrShortCommand",
    "aErrInvalidEntity",  "aErrInvalidOption", "aErrResource",   "aErrMedia",
    "aErrAsyncReturn",    "aErrStreamStale",   "aErrUnknown",
};

const char* const ERROR_DESCRIPTION[] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Tessaroid command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

// Catches a missing or extra entry at compile time, though not two entries in the wrong order.
static_assert(sizeof(ERROR_TEXT) / sizeof(ERROR_TEXT[0]) == aErrCOUNT, "one name per code");
static_assert(sizeof(ERROR_DESCRIPTION) / sizeof(ERROR_DESCRIPTION[0]) == aErrCOUNT,
              "one description per code");

// The code is unsigned, so one comparison covers everything outside the tables: 34 passes
// unchanged, while 35 and 0xFFFFFFFF both become 34.
aErr sClamp(aErr code) {
    return code < aErrCOUNT ? code : static_cast<aErr>(aErrUnknown);
}

}  // namespace

const char* aError_GetErrorText(aErr code) {
    return ERROR_TEXT[sClamp(code)];
}

const char* aError_GetErrorDescription(aErr code) {
    return ERROR_DESCRIPTION[sClamp(code)];
}
