// I2CClass: one I2C bus of a module (command 8). Transfers are raw packets
// answered with a status byte (bit 7: failed, bits 0-6 the error code); the
// bus speed code is kept here and sent with every transfer.
#ifndef TESSAROID_CPP_I2CCLASS_H
#define TESSAROID_CPP_I2CCLASS_H

#include <stdint.h>

#include "Entity.h"

class I2CClass : public EntityClass {
   public:
    // The most a read or write moves in one transfer.
    static constexpr uint8_t kMaxTransfer = 23;

    void init(Module* module, uint8_t index);
    // Codes 0 to 3; aErrParam above (the previous code stays).
    aErr setSpeed(uint8_t code);
    aErr getSpeed(uint8_t* code);
    // address is the 8-bit bus address (7-bit address shifted left); the
    // read flag is set here. aErrSize above kMaxTransfer. Copies at most
    // length bytes, never more than the reply holds.
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    aErr write(uint8_t address, uint8_t length, const uint8_t* bytes);
    aErr setPullup(bool on);

   private:
    // Sends request (after the command byte) and awaits the reply that
    // starts with 8 and match; checks its status byte.
    aErr transfer(const uint8_t* request, uint8_t length, const uint8_t* match, uint8_t matchLength,
                  uint8_t* reply, uint8_t* replyLength);

    uint8_t speed = 0;
};

#endif
