// Module: one device module as the program addresses it: a module address
// on the devices' own bus, a model code and the Link its packets travel on.
// It connects by serial number and link type, from a ready specifier, or
// through a router module (whose link it then shares, addressed by its own
// module address on the router's I2C network). After connecting by itself
// with networking mode on, it learns its module address from the module.
//
// Every operation returns an aErr code unless said otherwise; none throws.
// A Module is used by one thread at a time.
#ifndef TESSAROID_CPP_MODULE_H
#define TESSAROID_CPP_MODULE_H

#include <stdint.h>

#include "Link.h"

class Module {
   public:
    // Networking mode on.
    explicit Module(uint8_t moduleAddress, uint8_t model = 0);
    Module(uint8_t moduleAddress, bool networkingMode, uint8_t model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The connect operations and disconnect answer aErrInitialization when
    // the module has no link.

    // aErrParam for serial number 0, else discoverAndConnect.
    aErr connect(linkType type, uint32_t serialNumber);
    // Link::discoverAndConnect with the module's model, then the address.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    // aErrBusy when connected; else connects with that specifier, then
    // learns the address.
    aErr connectFromSpec(const linkSpec& spec);
    // Shares the router module's link. Already connected: aErrNone at once.
    // On success networking mode is off: the address given at construction
    // stays in force.
    aErr connectThroughLinkModule(Module* router);
    // Connects again with the specifier kept from before, then learns the
    // address (networking mode permitting).
    aErr reconnect();
    aErr disconnect();
    bool isConnected() const;
    int getStatus() const;

    // The stored module address (no exchange with the module).
    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    void setNetworkingMode(bool on);
    bool getNetworkingMode() const;
    uint8_t getModel() const;
    Link* getLink() const;

    // Forwarded to the link; aErrNotReady without one (the packet log:
    // aErrConfiguration).
    aErr getLinkSpecifier(linkSpec* spec) const;
    aErr getConfig(ZorvexConfig* config) const;
    aErr setConfig(const ZorvexConfig& config);
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // System queries (command 73), 1 s each. aErrConnection when not
    // connected (getBuild: aErrInitialization without a link).
    aErr getBuild(uint32_t* build);
    // The module's answer byte as the result. Flags must have bits 0 to 5
    // clear and not both 0x40 and 0x80 (aErrParam).
    aErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    aErr classQuantity(uint8_t entityClass, uint8_t* count);
    aErr subClassQuantity(uint8_t entityClass, uint8_t index, uint8_t* count);
    aErr entityGroup(uint8_t entityClass, uint8_t index, uint8_t* group);
    // Echo test (command 23): aErrIO unless the data comes back unchanged.
    aErr debug(const uint8_t* data, uint8_t length);

   private:
    // Learns the module address after a connection of its own.
    aErr autoNetwork();

    Link* m_link;
    uint8_t m_address;
    bool m_networking;
    uint8_t m_model;
};

#endif
