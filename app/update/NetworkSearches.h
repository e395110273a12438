#ifndef UPDATER_NETWORK_SEARCHES_H
#define UPDATER_NETWORK_SEARCHES_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// TCP/IP searches for Ethernet modules, one after another on a thread of
// their own, for a station that watches the network. A search ends
// DISCOVERY_TCPIP_QUIET_MS after the last answer (DISCOVERY_TCPIP_SEARCH_LIMIT_MS
// at most); the next begins kPauseMs after, which leaves the units' own
// searches (they take turns with these) room to run.
class NetworkSearches {
   public:
    struct Found {
        uint32_t serial = 0;
        uint32_t model = 0;
    };

    static constexpr uint32_t kPauseMs = 1000;
    // From the start of one search to the start of the next, when nothing
    // keeps answering: what the station's help tells.
    static constexpr uint32_t kPeriodMs = 3000;

    // Starts searching; throws std::system_error when no thread can start.
    NetworkSearches();
    // A search in progress ends at its next answer or at its quiet time.
    ~NetworkSearches();
    NetworkSearches(const NetworkSearches&) = delete;
    NetworkSearches& operator=(const NetworkSearches&) = delete;

    // What the newest search found, once per search: false when none has
    // ended since the last call.
    bool take(std::vector<Found>* found);

   private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool ready_ = false;  // a search ended and was not taken yet
    std::vector<Found> latest_;
    std::thread thread_;
};

#endif
