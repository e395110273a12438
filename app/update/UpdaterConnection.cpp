/*
 * Switches a module to local use without networking or fallback, and returns setConfig's error
 * after showing a message about it.
 */
#include "UpdaterConnection.h"

#include "Module.h"
#include "UpdaterDisplayInterface.h"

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
