// Module: connecting to a module found by discovery.
#include "Module.h"

aErr Module::connect(linkType type, uint32_t serialNumber) {
    if (!m_link) return aErrInitialization;
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!m_link) return aErrInitialization;
    aErr err = m_link->discoverAndConnect(type, serialNumber, m_model);
    // The network step runs only after a successful connect, and its error becomes the result, so
    // a failure returned here can follow a connect that worked.
    if (err == aErrNone) err = autoNetwork();
    return err;
}
