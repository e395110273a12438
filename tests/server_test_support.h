// Shared by the update-server tests: a served directory tree made with the
// BIRD writer and the in-process local server over it.
#ifndef UPDATER_SERVER_TEST_SUPPORT_H
#define UPDATER_SERVER_TEST_SUPPORT_H

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BirdWriter.h"
#include "UpdateServer.h"
#include "tests_support.h"

namespace server_testing {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";

// Bytes of a good BIRD file for one build of kSerial.
inline std::string BirdBytes(uint32_t build, const std::string& version,
                             uint32_t serial = kSerial) {
    birdwriter::BirdWriter writer;
    writer.AddLoader(0x1000, birdwriter::PatternImage(256, build))
        .AddFirmware(0x0, birdwriter::PatternImage(2048, build + 1))
        .AddInfo({build, version, serial, "TSHUB"});
    const birdwriter::Bytes bytes = writer.File();
    return std::string(bytes.begin(), bytes.end());
}

// A served tree: <root>/<serial>/<build>.bird for each (build, version).
class ServedTree {
   public:
    explicit ServedTree(const std::vector<std::pair<uint32_t, std::string>>& builds,
                        uint32_t serial = kSerial) {
        Add(builds, serial);
    }
    void Add(const std::vector<std::pair<uint32_t, std::string>>& builds, uint32_t serial) {
        const std::string dir = DeviceDir(serial);
        mkdir(dir.c_str(), 0755);
        for (const auto& [build, version] : builds)
            testing_support::writeFile(dir + "/" + std::to_string(build) + ".bird",
                                       BirdBytes(build, version, serial));
    }
    std::string DeviceDir(uint32_t serial = kSerial) const {
        char name[9];
        snprintf(name, sizeof(name), "%08X", serial);
        return root.path() + "/" + name;
    }
    std::string BirdPath(uint32_t build, uint32_t serial = kSerial) const {
        return DeviceDir(serial) + "/" + std::to_string(build) + ".bird";
    }
    const std::string& path() const { return root.path(); }

   private:
    testing_support::TempDir root;
};

// The local server over a tree, started at construction.
class LocalServer {
   public:
    explicit LocalServer(const std::string& root, updateserver::Misbehaviour m = {},
                         std::string cert = {}, std::string key = {}) {
        updateserver::Options options;
        options.root = root;
        options.misbehaviour = std::move(m);
        options.cert_file = std::move(cert);
        options.key_file = std::move(key);
        server = std::make_unique<updateserver::UpdateServer>(options);
        server->Start();
    }
    updateserver::UpdateServer& operator*() { return *server; }
    updateserver::UpdateServer* operator->() { return server.get(); }
    std::string url() const { return server->url(); }
    // The query strings received, in order (the part after "/cgi/u?").
    std::vector<std::string> queries() const {
        std::vector<std::string> result;
        for (const std::string& target : server->requests()) {
            const size_t mark = target.find('?');
            result.push_back(mark == std::string::npos ? "" : target.substr(mark + 1));
        }
        return result;
    }

   private:
    std::unique_ptr<updateserver::UpdateServer> server;
};

}  // namespace server_testing

#endif
