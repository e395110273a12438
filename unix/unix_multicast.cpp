/* UDP multicast endpoint over BSD sockets. */

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aDebugging.h"
#include "aIPv4.h"
#include "aMulticast.h"
#include "aTime.h"

// Sends and receives IPv4 multicast datagrams over one UDP socket per endpoint, which stays either
// a receiver or a sender for life. Creation resolves the addresses from numeric text, opens the
// socket and sets its options before handing the endpoint out; a failure once the record exists
// releases everything gathered so far. Send and receive check the tag, then the mode, before they
// touch the socket. Destroy ends the endpoint and clears the caller's pointer.
#define aMULTICAST_CHECK 0x3C7A

struct aMulticast {
    addrinfo* group;       /* group address and port */
    addrinfo* bindAddress; /* receiver: wildcard with the port; sender: interface, port 0 */
    addrinfo* interfaceAddress;
    int fd;
    int mode;
    uint16_t check;
};

namespace {

bool sValid(const aMulticast* m) {
    return m && m->check == aMULTICAST_CHECK;
}

// The numeric flags keep the look-up from asking a name server, so it does not wait on the
// network. A null host with passive set yields the wildcard address. The caller frees the returned
// list with freeaddrinfo.
addrinfo* sResolve(const char* host, const char* port, bool passive, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* result = nullptr;
    const int r = getaddrinfo(host, port, &hints, &result);
    if (r != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST,
                          "Unable to convert multicast address '%s - port: %s': Error %d\n",
                          host ? host : "(any)", port, r);
        return nullptr;
    }
    return result;
}

// Takes a record at any stage of creation: addresses not yet resolved are null from calloc and a
// socket not yet opened is -1, so both are skipped.
void sRelease(aMulticast* m) {
    aDebugging_Printf(aDEBUG_MULTICAST, "in cleanup function");
    if (m->group) freeaddrinfo(m->group);
    if (m->bindAddress) freeaddrinfo(m->bindAddress);
    if (m->interfaceAddress) freeaddrinfo(m->interfaceAddress);
    if (m->fd >= 0) close(m->fd);
    m->check = 0;
    free(m);
}

/* The socket options of the endpoint; false (with the failure printed)
 * at the first that the system refuses. */
bool sConfigure(aMulticast* m) {
    int off = 0;
    if (setsockopt(m->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "Failed to set reuse %d\n", errno);
        return false;
    }
    // Only a receiver needs the fixed port, where the group's datagrams arrive; a sender stays
    // unbound and the kernel picks its source port at the first send.
    if (m->mode == aMULTICAST_RECEIVER &&
        bind(m->fd, m->bindAddress->ai_addr, m->bindAddress->ai_addrlen) != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "bind() failed with error code %d \n", errno);
        return false;
    }
    // The casts to sockaddr_in and the ip_mreq below hold only for IPv4, so another family is
    // turned away before they run.
    if (m->group->ai_family != AF_INET || m->interfaceAddress->ai_family != AF_INET) {
        aDebugging_Printf(aDEBUG_MULTICAST,
                          "JoinMulticastGroup: setsockopt failed with error code %d\n",
                          EAFNOSUPPORT);
        return false;
    }
    const in_addr group = reinterpret_cast<const sockaddr_in*>(m->group->ai_addr)->sin_addr;
    const in_addr via =
        reinterpret_cast<const sockaddr_in*>(m->interfaceAddress->ai_addr)->sin_addr;
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = via;
    // Naming the interface keeps the kernel from choosing one by its routing table. The membership
    // ends when the socket is closed, so sRelease needs no explicit leave.
    if (setsockopt(m->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST,
                          "JoinMulticastGroup: setsockopt failed with error code %d\n", errno);
        return false;
    }
    if (setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "Failed to set send interface. error code %d\n", errno);
        return false;
    }
    // A hop limit of 1 keeps datagrams on the local network: the first router would lower it to 0
    // and drop them.
    const unsigned char ttl = 1;
    if (setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST,
                          "SetMulticastTtl: setsockopt() failed with error code %d\n", errno);
        return false;
    }
    timeval timeout{aMULTICAST_RECEIVE_TIMEOUT_MS / 1000,
                    (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
    if (setsockopt(m->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST,
                          "SetReceivTimeout: setsockopt() failed with error code %d\n", errno);
        return false;
    }
    const unsigned char loop = 1;
    if (setsockopt(m->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        aDebugging_Printf(aDEBUG_MULTICAST,
                          "SetMulticastLoopBack: setsockopt() failed with error code %d\n", errno);
        return false;
    }
    return true;
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port, int mode) {
    if (mode != aMULTICAST_RECEIVER && mode != aMULTICAST_SENDER) return nullptr;
    if (networkInterface == 0) networkInterface = aIPv4_Loopback();
    char groupText[aIPV4_TEXT_SIZE], interfaceText[aIPV4_TEXT_SIZE], portText[8];
    if (!aIPv4_ToText(group, groupText, sizeof groupText) ||
        !aIPv4_ToText(networkInterface, interfaceText, sizeof interfaceText))
        return nullptr;
    snprintf(portText, sizeof portText, "%u", port);

    aMulticast* m = static_cast<aMulticast*>(calloc(1, sizeof(aMulticast)));
    if (!m) return nullptr;
    // calloc leaves 0 here, which is a valid descriptor number; without -1 a failed look-up would
    // make sRelease close descriptor 0.
    m->fd = -1;
    m->mode = mode;
    m->check = aMULTICAST_CHECK;
    m->group = sResolve(groupText, portText, false, AF_UNSPEC);
    /* The wildcard is taken in the group's family: a passive look-up of
     * any family may list the IPv6 one first. */
    const int family = m->group ? m->group->ai_family : AF_UNSPEC;
    m->bindAddress =
        m->group ? (mode == aMULTICAST_RECEIVER ? sResolve(nullptr, portText, true, family)
                                                : sResolve(interfaceText, "0", false, family))
                 : nullptr;
    m->interfaceAddress = m->bindAddress ? sResolve(interfaceText, "0", false, AF_UNSPEC) : nullptr;
    // Each look-up runs only if the one before it succeeded, so this one test covers all three.
    if (!m->interfaceAddress) {
        sRelease(m);
        return nullptr;
    }
    m->fd =
        socket(m->group->ai_family, m->group->ai_socktype | SOCK_CLOEXEC, m->group->ai_protocol);
    if (m->fd < 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "socket() failed with with error code %d\n", errno);
        sRelease(m);
        return nullptr;
    }
    if (!sConfigure(m)) {
        sRelease(m);
        return nullptr;
    }
    return m;
}

// Sends one datagram to the group. Null data is accepted with length 0, which sends an empty
// datagram and returns 0.
int aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length) {
    if (!sValid(endpoint)) return aMULTICAST_NULL;
    if (endpoint->mode != aMULTICAST_SENDER) return aMULTICAST_WRONG_MODE;
    if (!data && length) return aMULTICAST_ERROR;
    const ssize_t n = sendto(endpoint->fd, data, length, MSG_NOSIGNAL, endpoint->group->ai_addr,
                             endpoint->group->ai_addrlen);
    if (n < 0) {
        aDebugging_Printf(aDEBUG_MULTICAST, "sendto() failed with error code %d\n", errno);
        return aMULTICAST_ERROR;
    }
    return static_cast<int>(n);
}

// Takes one datagram and returns its length, 0 for an empty one. Bytes beyond size are discarded,
// not kept for the next call. A time-out and a socket error both return aMULTICAST_ERROR.
int aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t size) {
    if (!sValid(endpoint)) return aMULTICAST_NULL;
    if (endpoint->mode != aMULTICAST_RECEIVER) return aMULTICAST_WRONG_MODE;
    if (!buffer) return aMULTICAST_ERROR;
    /* One deadline for the whole wait: a signal that interrupts it does not
     * start the second over. */
    const uint32_t start = aTime_GetMSTicks();
    for (;;) {
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
        // gives 0x20, that is 32 ms.
        const uint32_t elapsed = aTime_GetMSTicks() - start;
        if (elapsed >= aMULTICAST_RECEIVE_TIMEOUT_MS) return aMULTICAST_ERROR;
        pollfd p{endpoint->fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(aMULTICAST_RECEIVE_TIMEOUT_MS - elapsed));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return aMULTICAST_ERROR;
        // poll can report a datagram that the kernel then discards, for a bad checksum for
        // instance. MSG_DONTWAIT makes recv fail with EAGAIN there instead of blocking, and the
        // loop waits out the time that is left.
        const ssize_t n = recv(endpoint->fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EINTR) return aMULTICAST_ERROR;
    }
}

// A second call through the same variable finds null and returns aMULTICAST_NULL; other copies of
// the pointer are not cleared.
int aMulticast_Destroy(aMulticast** endpoint) {
    if (!endpoint || !sValid(*endpoint)) return aMULTICAST_NULL;
    sRelease(*endpoint);
    *endpoint = nullptr;
    return 0;
}
