#ifndef TESSAROID_APROTOCOL_H
#define TESSAROID_APROTOCOL_H

/* Numbers of the module protocol that the library, the object model, the
 * update flows and the simulated module all speak. A packet's first data
 * byte is its command; the bytes after it depend on the command. */

/* Commands. */
#define cmdHEARTBEAT 0 /* heartbeat, both ways */
#define cmdSYSTEM 3    /* the system entity: [3, option | GET/SET, index, value...] */
#define cmdSLOT 4      /* store slots: [4, operation, ...] */
#define cmdI2C 8       /* the I2C entity */
#define cmdECHO 23     /* echo test: the module answers with the same bytes */
#define cmdQUERY 73    /* system queries: [73, query, ...] */
#define cmdSTORE 92    /* the store entity */
#define cmdSTREAM 93   /* the stream entity: enables and disables value streams */
#define cmdFACTORY 94  /* factory data */
#define cmdUPGRADE 95  /* the device loader: [95, operation, ...] */

/* Options of the system entity (command 3, index 0) read by more than
 * its own class. */
#define sysMODEL 8
#define sysSERIAL_NUMBER 9
#define sysPROTOCOL_FEATURES 45

/* System queries (second byte of command 73). */
#define queryHAS_UEI 1
#define queryCLASS_QUANTITY 4
#define querySUBCLASS_QUANTITY 5
#define queryENTITY_GROUP 6
#define queryBUILD 255

/* Operations of the device loader (second byte of command 95). */
#define val_UPGRADE_INIT 0
#define val_UPGRADE_DATA 1
#define val_UPGRADE_LOAD 2
#define val_UPGRADE_PREPARE 3
#define val_UPGRADE_SUM 4
#define val_UPGRADE_WRITE 5
#define val_UPGRADE_REBOOT 6
#define val_UPGRADE_STATUS 7
#define val_UPGRADE_DATA_UEI 10

#endif
