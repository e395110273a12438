/*
 * Both functions act on a Module the caller owns: one writes a direct, local-only configuration to
 * it, the other reads the module's configuration for the network interface to search and connects
 * from the spec discovery returns.
 */
#include "UpdaterConnection.h"

#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "discover.h"

aErr _disableZorvex(Module& module, UpdaterDisplayInterface& display) {
    ZorvexConfig config;
    config.networking = false;
    config.fallback = false;
    config.localOnly = true;
    const aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::ERROR, "Failed to SET network configuration");
    return err;
}

aErr _connect_by_serial(Module& module, linkType type, uint32_t serial) {
    if (serial == 0) return aErrParam;
    ZorvexConfig config;
    module.getConfig(&config);
    linkSpec* spec = aDiscovery_FindModule(type, serial, config.networkInterface);
    if (!spec) return aErrNotFound;
    const aErr err = module.connectFromSpec(*spec);
    // The spec is released whether or not the connection succeeded, so err is saved first.
    aLinkSpec_Destroy(&spec);
    return err;
}
