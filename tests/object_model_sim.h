// Link and Module against the simulated module (in this process) over TCP
// and a serial pty: specifiers for either transport, direct links, and a
// Module connected to it.
#ifndef TESSAROID_TESTS_OBJECT_MODEL_SIM_H
#define TESSAROID_TESTS_OBJECT_MODEL_SIM_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "link_sim.h"

namespace objtest {

enum class Transport { Tcp, Pty };

inline std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Tcp ? "Tcp" : "Pty";
}

// A direct link: the packet server is not wanted (nor available).
inline ZorvexConfig directConfig() {
    ZorvexConfig c;
    c.networking = false;
    c.fallback = false;
    return c;
}

class ObjectModelSim : public ::testing::Test {
   protected:
    ObjectModelSim() {
        config.module.heartbeatInterval = 0;
        config.restartDelay = tsim::Millis(30);
        config.streamInterval = tsim::Millis(20);
    }
    void TearDown() override {
        module.reset();
        sim.reset();
    }
    // Starts the simulated device with the configuration as it stands.
    void start(bool pty = false) {
        sim = std::make_unique<linktest::SimModule>(config, pty);
        ASSERT_TRUE(sim->started);
    }
    void addFault(const std::string& text) {
        tsim::Fault f;
        std::string error;
        ASSERT_TRUE(tsim::parseFault(text, &f, &error)) << error;
        config.faults.push_back(f);
    }
    linkSpec tcpSpec() const {
        linkSpec s;
        memset(&s, 0, sizeof s);
        s.type = TCPIP;
        s.serial_num = config.module.serial;
        s.model = config.module.model;
        s.t.ip.ip_address = htonl(INADDR_LOOPBACK);
        s.t.ip.port = sim->server->tcpPort();
        return s;
    }
    linkSpec ptySpec() const {
        linkSpec s;
        memset(&s, 0, sizeof s);
        s.type = SERIAL;
        s.serial_num = config.module.serial;
        s.model = config.module.model;
        s.t.serial.baud_rate = 115200;
        strncpy(s.t.serial.serial_port, sim->server->ptyPath().c_str(),
                sizeof s.t.serial.serial_port - 1);
        return s;
    }
    linkSpec spec(Transport t) const { return t == Transport::Tcp ? tcpSpec() : ptySpec(); }

    // A connected direct Link over the transport.
    std::unique_ptr<Link> connectedLink(Transport t = Transport::Tcp) {
        auto link = std::make_unique<Link>(spec(t), "test");
        EXPECT_EQ(link->setConfig(directConfig()), aErrNone);
        EXPECT_EQ(link->connect(), aErrNone);
        return link;
    }

    // Starts the device and connects `module` (address 2) to it directly
    // over TCP; `link` is its link.
    void startModule() {
        start();
        module = std::make_unique<Module>(2, false, 0);
        ASSERT_EQ(module->setConfig(directConfig()), aErrNone);
        linkSpec s = tcpSpec();
        s.module = 2;
        ASSERT_EQ(module->connectFromSpec(s), aErrNone);
        link = module->getLink();
    }

    // Packets the device received with this prefix ("02 03 | 03 48").
    std::vector<std::string> receivedStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& p : sim->received())
            if (p.compare(0, prefix.size(), prefix) == 0) out.push_back(p);
        return out;
    }

    tsim::DeviceConfig config;
    std::unique_ptr<linktest::SimModule> sim;
    std::unique_ptr<Module> module;  // after startModule()
    Link* link = nullptr;
};

}  // namespace objtest

#endif
