/* USB bus walk and TCP/IP discovery of Ethernet modules. */

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "ParallelEach.h"
#include "Tessaroid-C.h"
#include "aDebugging.h"
#include "aIPv4.h"
#include "aTime.h"
#include "discoverPlatform.h"
#include "discoveryWire.h"
#include "tsusb_driver.h"

namespace {

constexpr size_t kSerialBuffer = 32;
/* Each identification waits on the device (an open, a string request):
 * the members of a walk are asked side by side, as many at once. */
constexpr size_t kIdentifyAtOnce = 8;
constexpr size_t kSerialDigits = 8;

/* Why a family member on the bus could not be identified. */
aErr sUnreadable(int libusbError) {
    switch (libusbError) {
        case LIBUSB_ERROR_ACCESS:
            return aErrPermission;
        case LIBUSB_ERROR_BUSY:
            return aErrBusy;
        default:
            return aErrIO;
    }
}

/* Reads the module serial number of an open family member: aErrNone with
 * it; aErrNotFound when the device has no serial-number string or one that
 * is not exactly eight hexadecimal digits (not a module of the family's
 * numbering) or is gone; else why the string could not be read. */
aErr sReadSerial(libusb_device_handle* handle, const libusb_device_descriptor& desc,
                 uint32_t* serial) {
    if (!desc.iSerialNumber) return aErrNotFound;
    unsigned char text[kSerialBuffer];
    const int n = tsusb_read_string(handle, desc.iSerialNumber, text, sizeof text - 1);
    if (n == LIBUSB_ERROR_NO_DEVICE) return aErrNotFound;
    if (n < 0) {
        aDebugging_Printf(aDEBUG_USB, "serial number: %s", libusb_error_name(n));
        return sUnreadable(n);
    }
    text[n] = 0;
    tsusb_note_serial(libusb_get_device(handle), reinterpret_cast<const char*>(text));
    if (n != static_cast<int>(kSerialDigits)) return aErrNotFound;
    uint32_t value = 0;
    for (size_t i = 0; i < kSerialDigits; ++i) {
        const unsigned char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return aErrNotFound; /* a partly numeric text would name another module */
        value = value << 4 | digit;
    }
    *serial = value;
    return aErrNone;
}

/* Opens one family member and reads its serial number; see sReadSerial.
 * A device that went away meanwhile is not there: aErrNotFound. */
aErr sIdentify(libusb_device* device, const libusb_device_descriptor& desc, uint32_t* serial) {
    libusb_device_handle* handle = nullptr;
    const int r = libusb_open(device, &handle);
    if (r == LIBUSB_ERROR_NO_DEVICE) return aErrNotFound;
    if (r != 0) {
        aDebugging_Printf(aDEBUG_USB, "open: %s", libusb_error_name(r));
        return sUnreadable(r);
    }
    const aErr err = sReadSerial(handle, desc, serial);
    libusb_close(handle);
    return err;
}

int sUdpSocket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
}

/* The socket that hears replies, bound to the interface (or any) and the
 * reply port; -1 when it cannot be had. */
int sOpenListener(uint32_t networkInterface) {
    const int fd = sUdpSocket();
    if (fd < 0) return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(DISCOVERY_TCPIP_REPLY_PORT);
    at.sin_addr.s_addr = networkInterface ? networkInterface : htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        aDebugging_Printf(aDEBUG_DISCOVERY, "TCP/IP discovery: bind failed: %d\n", errno);
        close(fd);
        return -1;
    }
    return fd;
}

/* One request out through one interface (0: the system's choice) on a
 * fresh socket; true when it left. */
bool sSendRequest(uint32_t networkInterface) {
    const int fd = sUdpSocket();
    if (fd < 0) return false;
    bool sent = false;
    in_addr via{};
    via.s_addr = networkInterface;
    if (!networkInterface || setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0) {
        uint8_t request[DISCOVERY_TCPIP_REQUEST_SIZE];
        aDiscovery_EncodeTCPIPRequest(request);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(DISCOVERY_TCPIP_REQUEST_PORT);
        group.sin_addr.s_addr = aDiscovery_TCPIPGroup();
        sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                      sizeof group) == static_cast<ssize_t>(sizeof request);
    }
    if (!sent)
        aDebugging_Printf(aDEBUG_DISCOVERY, "Unknown Error sending request message: %d\n", errno);
    close(fd);
    return sent;
}

/* Sends through the interface, or through every IPv4 interface but the
 * loop-back one when it is 0; true when at least one request left. */
bool sSendRequests(uint32_t networkInterface) {
    if (networkInterface) return sSendRequest(networkInterface);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return sSendRequest(0);
    bool any = false;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const uint32_t address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        if (address == htonl(INADDR_ANY) || address == aIPv4_Loopback()) continue;
        if (sSendRequest(address)) any = true;
    }
    freeifaddrs(list);
    return any;
}

}  // namespace

namespace {

/* The walk. A listing (`ahead`) identifies every family member side by side
 * before the first report; a search identifies each as it comes to it, so
 * that a callback that stops leaves the rest unopened. */
uint8_t sWalkUsb(aDiscoveryModuleFoundProc callback, aDiscoveryUnreadableProc unreadable,
                 void* reference, bool ahead) {
    if (!callback) return 0;
    /* Held for the walk, so that a retirement of the context meanwhile
     * cannot free it under the device list. */
    libusb_context* context = Tessaroid_libusb_hold();
    if (!context) return 0;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        aDebugging_Printf(aDEBUG_USB, "libusb_get_device_list: %s",
                          libusb_error_name(static_cast<int>(count)));
        Tessaroid_libusb_release(context);
        return 0;
    }
    struct Member {
        libusb_device* device;
        libusb_device_descriptor desc;
        uint32_t serial;
        aErr err;
    };
    std::vector<Member> members;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && is_tessaroid_device(&desc))
            members.push_back(Member{list[i], desc, 0, aErrNotFound});
    }
    auto identify = [](Member& m) { m.err = sIdentify(m.device, m.desc, &m.serial); };
    if (ahead) ParallelEach(members, kIdentifyAtOnce, identify);
    /* Reported in the bus's order, whatever order the answers came in. */
    uint8_t found = 0;
    for (Member& m : members) {
        if (!ahead) identify(m);
        const uint32_t model = m.desc.idProduct & 0xFF;
        if (m.err != aErrNone) {
            /* Present but not identified: the caller hears of it rather
             * than the device silently missing from the walk. */
            if (m.err != aErrNotFound && unreadable) unreadable(model, m.err, reference);
            continue;
        }
        linkSpec* spec = aLinkSpec_Create(USB);
        if (spec) {
            spec->serial_num = m.serial;
            spec->model = model;
            spec->t.usb.usb_id = m.serial;
            bool marked = false;
            const bool goOn = callback(spec, &marked, reference);
            if (marked) ++found;
            aLinkSpec_Destroy(&spec);
            if (!goOn) break;
        }
    }
    libusb_free_device_list(list, 1);
    Tessaroid_libusb_release(context);
    return found;
}

}  // namespace

uint8_t aDiscovery_EnumerateUSBModulesWithFailures(aDiscoveryModuleFoundProc callback,
                                                   aDiscoveryUnreadableProc unreadable,
                                                   void* reference) {
    return sWalkUsb(callback, unreadable, reference, true);
}

uint8_t aDiscovery_EnumerateUSBModules(aDiscoveryModuleFoundProc callback, void* reference) {
    return sWalkUsb(callback, nullptr, reference, false);
}

uint8_t aDiscovery_EnumerateTCPIPModules(aDiscoveryModuleFoundProc callback, void* reference,
                                         uint32_t networkInterface) {
    if (!callback) return 0;
    if (networkInterface == aIPv4_Loopback()) networkInterface = 0;
    /* Every search listens on the one reply port: two at once in this
     * process would take each other's answers, so they take turns. */
    static std::mutex s_oneSearch;
    const std::lock_guard<std::mutex> turn(s_oneSearch);
    const int listener = sOpenListener(networkInterface);
    if (listener < 0) return 0;
    uint8_t found = 0;
    if (sSendRequests(networkInterface)) {
        const uint32_t start = aTime_GetMSTicks();
        bool goOn = true;
        while (goOn) {
            /* Quiet for 2 s ends the search; so does the overall limit,
             * however often a host keeps replying. */
            const uint32_t elapsed = aTime_GetMSTicks() - start;
            if (elapsed >= DISCOVERY_TCPIP_SEARCH_LIMIT_MS) break;
            uint32_t wait = DISCOVERY_TCPIP_SEARCH_LIMIT_MS - elapsed;
            if (wait > DISCOVERY_TCPIP_QUIET_MS) wait = DISCOVERY_TCPIP_QUIET_MS;
            pollfd p{listener, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(wait));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            uint8_t reply[DISCOVERY_TCPIP_REPLY_SIZE];
            memset(reply, 0, sizeof reply);
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(listener, reply, sizeof reply, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) break;
            linkSpec spec;
            if (aDiscovery_DecodeTCPIPReply(reply, static_cast<size_t>(n), from.sin_addr.s_addr,
                                            &spec) != aErrNone)
                continue; /* too short to name a module */
            bool marked = false;
            goOn = callback(&spec, &marked, reference);
            if (marked) ++found;
        }
    }
    close(listener);
    return found;
}
