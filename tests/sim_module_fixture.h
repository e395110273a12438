// A simulated device on a loopback TCP port with a bare host connected.
#ifndef TESSAROID_TESTS_SIM_MODULE_FIXTURE_H
#define TESSAROID_TESTS_SIM_MODULE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "SimDevice.h"
#include "SimServer.h"
#include "sim_module_host.h"

namespace simtest {

class SimFixture : public ::testing::Test {
   protected:
    SimFixture() {
        config.module.heartbeatInterval = 0;  // quiet link unless a test wants beats
        config.restartDelay = tsim::Millis(30);
        config.streamInterval = tsim::Millis(20);
    }
    void start(bool pty = false) {
        device = std::make_unique<tsim::Device>(config);
        tsim::ServerConfig sc;
        sc.tcp = true;
        sc.pty = pty;
        server = std::make_unique<tsim::Server>(*device, sc);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        connect();
    }
    void connect() {
        host = std::make_unique<TcpHost>(server->tcpPort());
        ASSERT_TRUE(host->ok());
    }
    void TearDown() override {
        host.reset();
        if (server) server->stop();
    }
    // One request to the module, one reply expected.
    Bytes ask(const Bytes& data, uint8_t address = 2) {
        auto p = host->request(address, data);
        if (!p) return {};
        EXPECT_EQ(p->address, address);
        return p->data;
    }

    tsim::DeviceConfig config;
    std::unique_ptr<tsim::Device> device;
    std::unique_ptr<tsim::Server> server;
    std::unique_ptr<Host> host;
};

}  // namespace simtest

#endif
