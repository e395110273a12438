/*
 * Allocates, copies and frees link specs on the C heap, and turns model codes into product names
 * by a linear search of a fixed table.
 */
#include "aDefs.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct ModelName {
    uint32_t code;
    const char* name;
};

/* Product names of the family, by model code. */
const ModelName kModels[] = {
    {4, "TS-Hub4"},       {5, "TS-Hub8"},    {13, "TS-Switch2"}, {14, "TS-Switch4"},
    {15, "TS-Relay8"},    {16, "TS-Power1"}, {17, "TS-Power4"},  {18, "TS-Analog8"},
    {19, "TS-Digital16"}, {20, "TS-Temp4"},  {21, "TS-Serial2"}, {22, "TS-Router"},
    {23, "TS-Hub3C"},     {24, "TS-Hub12"},  {25, "TS-Load2"},   {26, "TS-Meter1"},
    {27, "TS-Switch8"},
};

}  // namespace

linkSpec* aLinkSpec_Create(linkType type) {
    // calloc leaves every field but the type zero, so an address, port or serial number not yet
    // set reads as 0.
    linkSpec* spec = static_cast<linkSpec*>(calloc(1, sizeof(linkSpec)));
    if (spec) spec->type = type;
    return spec;
}

linkSpec* aLinkSpec_Copy(linkSpec spec) {
    linkSpec* copy = static_cast<linkSpec*>(malloc(sizeof(linkSpec)));
    if (copy) memcpy(copy, &spec, sizeof(linkSpec));
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    // An already cleared pointer is refused like a null one, so a second destroy through the same
    // variable returns aErrParam.
    if (!spec || !*spec) return aErrParam;
    free(*spec);
    *spec = NULL;
    return aErrNone;
}

const char* aDefs_GetModelName(uint32_t model) {
    for (const ModelName& m : kModels)
        if (m.code == model) return m.name;
    return "Unknown";
}
