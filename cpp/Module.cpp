// Module: connecting (from a specifier, again, or through a router) and
// learning the module address.
#include "Module.h"

#include <new>

#include "aDebugging.h"
#include "aTime.h"

namespace {

// Bounds the address query in autoNetwork: the pause follows each failed attempt, the last
// included, so four failures add 4 x 5 = 20 ms to the time the requests themselves take.
constexpr int kAddressAttempts = 4;
constexpr uint32_t kAddressRetryMs = 5;

}  // namespace

Module::Module(uint8_t moduleAddress, uint8_t model) : Module(moduleAddress, true, model) {}

// A failed allocation leaves m_link null instead of throwing, so construction still completes and
// the methods that use the link test it first.
Module::Module(uint8_t moduleAddress, bool networkingMode, uint8_t model)
    : m_link(new (std::nothrow) Link("Link")),
      m_address(moduleAddress),
      m_networking(networkingMode),
      m_model(model) {}

Module::~Module() {
    delete m_link;
}

// With networking mode off or no link this succeeds without asking, and the stored address stays
// in force.
aErr Module::autoNetwork() {
    if (!m_networking || !m_link) return aErrNone;
    aErr err = aErrNotReady;
    uint8_t address = 0;
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        err = m_link->getModuleAddress(&address);
        if (err == aErrNone) break;
        aTime_MSSleep(kAddressRetryMs);
    }
    if (err != aErrNone) {
        aDebugging_Printf(aDEBUG_MODULE, "BOO! Failed to autoNetwork");
        return err;
    }
    // An answer of 0 counts as success but is not stored. With 2 stored, an answer of 4 makes it
    // 4, while an answer of 0 leaves 2.
    if (address != 0 && address != m_address) m_address = address;
    return aErrNone;
}

aErr Module::connectFromSpec(const linkSpec& spec) {
    if (!m_link) return aErrInitialization;
    // Tested before the specifier is set, so a connected link keeps the one it is using.
    if (m_link->isConnected()) return aErrBusy;
    aErr err = m_link->setLinkSpecifier(spec);
    if (err == aErrNone) err = m_link->connect();
    if (err == aErrNone) {
        // An error from here is returned without disconnecting the link, so a failed result alone
        // does not tell the caller that the link is down.
        err = autoNetwork();
        aDebugging_Printf(aDEBUG_MODULE, "Post autoNetwork err: %d\n", static_cast<int>(err));
    }
    return err;
}

aErr Module::reconnect() {
    if (!m_link) return aErrInitialization;
    aErr err = m_link->connect();
    if (err == aErrNone) err = autoNetwork();
    return err;
}

// The router's specifier and configuration are applied to this module's own link before it
// connects. Networking mode changes only on success, and a later reconnect then skips the address
// query too.
aErr Module::connectThroughLinkModule(Module* router) {
    if (!m_link) return aErrInitialization;
    if (m_link->isConnected()) return aErrNone;
    if (!router || !router->m_link) return aErrInitialization;
    linkSpec spec;
    aErr err = router->m_link->getLinkSpecifier(&spec);
    if (err != aErrNone) return err;
    ZorvexConfig config;
    router->m_link->getConfig(&config);
    err = m_link->setConfig(config);
    if (err != aErrNone) return err;
    if (config.networking) {
        // The router's link is shared through its packet server: this module
        // becomes one more client of it.
        spec.type = ZORVEX;
        spec.t.ip.ip_address = config.networkInterface;
        spec.t.ip.port = config.port;
    }
    err = m_link->setLinkSpecifier(spec);
    if (err == aErrNone) err = m_link->connectThroughLinkModule(*router->m_link);
    // The address given at construction is this module's on the router's
    // bus: the router's own answer to an address request must never
    // replace it.
    if (err == aErrNone) m_networking = false;
    return err;
}

aErr Module::disconnect() {
    if (!m_link) return aErrInitialization;
    return m_link->disconnect();
}

bool Module::isConnected() const {
    return m_link && m_link->isConnected();
}

int Module::getStatus() const {
    return m_link ? m_link->getStatus() : kLinkStatusNoLink;
}

uint8_t Module::getModuleAddress() const {
    return m_address;
}

// Changes only the stored value; with networking mode on, the next successful address query may
// replace it.
void Module::setModuleAddress(uint8_t address) {
    m_address = address;
}

// Sends nothing: the mode is read when autoNetwork next runs, after a connect.
void Module::setNetworkingMode(bool on) {
    m_networking = on;
}

bool Module::getNetworkingMode() const {
    return m_networking;
}

uint8_t Module::getModel() const {
    return m_model;
}

// The Module keeps ownership: the pointer is null if allocation failed and dangles once the Module
// is destroyed.
Link* Module::getLink() const {
    return m_link;
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    if (!m_link) return aErrNotReady;
    return m_link->getLinkSpecifier(spec);
}

aErr Module::getConfig(ZorvexConfig* config) const {
    if (!m_link) return aErrNotReady;
    return m_link->getConfig(config);
}

aErr Module::setConfig(const ZorvexConfig& config) {
    if (!m_link) return aErrNotReady;
    return m_link->setConfig(config);
}

aErr Module::enablePacketLog(const char* path) {
    if (!m_link) return aErrConfiguration;
    return m_link->enablePacketLog(path);
}

aErr Module::disablePacketLog() {
    if (!m_link) return aErrConfiguration;
    return m_link->disablePacketLog();
}
