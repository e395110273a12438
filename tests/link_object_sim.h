// A Link object connected (directly, networking off) to a simulated module
// in this process over loopback TCP.
#ifndef TESSAROID_TESTS_LINK_OBJECT_SIM_H
#define TESSAROID_TESTS_LINK_OBJECT_SIM_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Link.h"
#include "Module.h"
#include "link_sim.h"

namespace linktest {

// The specifier of the simulated module's TCP endpoint.
inline linkSpec tcpSpec(const SimModule& sim) {
    linkSpec spec{};
    spec.type = TCPIP;
    spec.serial_num = sim.serial();
    spec.module = 2;
    spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
    spec.t.ip.port = sim.server->tcpPort();
    return spec;
}

inline ZorvexConfig directConfig() {
    ZorvexConfig config;
    config.networking = false;
    config.fallback = false;
    return config;
}

// Polls cond until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class LinkObjectFixture : public ::testing::Test {
   protected:
    LinkObjectFixture() {
        config.module.heartbeatInterval = 0;
        config.streamInterval = tsim::Millis(20);
    }
    // Starts the module and connects a Module (address 2) to it.
    void start() {
        sim = std::make_unique<SimModule>(config);
        ASSERT_TRUE(sim->started);
        module = std::make_unique<Module>(2, false, 0);
        ASSERT_EQ(module->setConfig(directConfig()), aErrNone);
        ASSERT_EQ(module->connectFromSpec(tcpSpec(*sim)), aErrNone);
        link = module->getLink();
    }
    void TearDown() override {
        module.reset();
        sim.reset();
    }

    tsim::DeviceConfig config;
    std::unique_ptr<SimModule> sim;
    std::unique_ptr<Module> module;
    Link* link = nullptr;
};

}  // namespace linktest

#endif
