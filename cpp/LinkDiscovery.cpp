// Link: finding a module by discovery and connecting to it, with one retry
// over the other kind of transport when that is allowed.
#include "Link.h"
#include "LinkImpl.h"
#include "aDebugging.h"
#include "discover.h"

namespace {

// Takes the first module of the wanted model (any model for 0).
struct ModelPick {
    uint8_t model;
    bool taken;
    linkSpec spec;
};

bool sFirstOfModel(const linkSpec* spec, bool* found, void* reference) {
    ModelPick* pick = static_cast<ModelPick*>(reference);
    if (pick->model != 0 && (spec->model & 0xFF) != pick->model) return true;
    pick->spec = *spec;
    pick->taken = true;
    *found = true;
    return false;
}

aErr sFind(linkType type, uint32_t serialNumber, uint8_t model, uint32_t networkInterface,
           linkSpec* found) {
    if (serialNumber) {
        linkSpec* spec = aDiscovery_FindModule(type, serialNumber, networkInterface);
        if (!spec) return aErrNotFound;
        *found = *spec;
        aLinkSpec_Destroy(&spec);
        return aErrNone;
    }
    ModelPick pick = {};
    pick.model = model;
    aDiscovery_EnumerateModules(type, sFirstOfModel, &pick, networkInterface);
    if (!pick.taken) return aErrNotFound;
    *found = pick.spec;
    return aErrNone;
}

}  // namespace

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    auto attempt = [&](linkType kind) {
        linkSpec found;
        aErr err = sFind(kind, serialNumber, model, m_impl->config.networkInterface, &found);
        if (err == aErrNone) err = setLinkSpecifier(found);
        if (err == aErrNone) err = connect();
        return err;
    };
    const aErr err = attempt(type);
    const linkType other = _fallbackHelper(err, type, m_impl->config.fallback);
    if (other == INVALID) return err;
    aDebugging_Printf(aDEBUG_LINK, "Executing Fallback - old type: %d - new type: %d\n",
                      static_cast<int>(type), static_cast<int>(other));
    return attempt(other);
}
