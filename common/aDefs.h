#ifndef TESSAROID_ADEFS_H
#define TESSAROID_ADEFS_H

#include <stdbool.h>
#include <stdint.h>

#include "aError.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a module is reached. */
typedef enum {
    INVALID = 0,
    USB = 1,
    TCPIP = 2,
    SERIAL = 3,
    ZORVEX = 4,
    ZORVEX_USB = 5,
    ZORVEX_TCPIP = 6,
    ZORVEX_SERIAL = 7
} linkType;

/* True for the link types reached through a packet server. */
static inline bool isZORVEX(uint32_t type) {
    return type >= ZORVEX && type <= ZORVEX_SERIAL;
}

#define aLINKSPEC_SIZE 128
#define aLINKSPEC_PORT_NAME_SIZE 100

/* Everything needed to reach one module; copied by value, 128 bytes. */
typedef struct linkSpec {
    uint32_t type;
    uint32_t serial_num;
    uint32_t module;
    uint32_t router;
    uint32_t router_serial_num;
    uint32_t model;
    union {
        struct {
            uint32_t usb_id;
        } usb;
        struct {
            uint32_t ip_address; /* network byte order */
            uint32_t port;
        } ip;
        struct {
            uint32_t baud_rate;
            char serial_port[aLINKSPEC_PORT_NAME_SIZE];
        } serial;
    } t;
} linkSpec;

#ifdef __cplusplus
static_assert(sizeof(linkSpec) == aLINKSPEC_SIZE, "linkSpec is a 128-byte record");
#endif

linkSpec* aLinkSpec_Create(linkType type);
linkSpec* aLinkSpec_Copy(linkSpec spec);
aErr aLinkSpec_Destroy(linkSpec** spec);

/* Model name for a model code; "Unknown" for codes without a product. */
const char* aDefs_GetModelName(uint32_t model);

#ifdef __cplusplus
}
#endif

#endif
