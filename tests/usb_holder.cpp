// Another program that holds a module on USB: claims its interface, says
// "held" (or "failed N" with the error), and keeps it until it is killed
// (at most a minute). For the tests of what the tool says about a module
// in use elsewhere. Usage: usb_holder SERIAL (hexadecimal)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "aStreamUSB.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const uint32_t serial = static_cast<uint32_t>(strtoul(argv[1], nullptr, 16));
    aStream* stream = nullptr;
    const aErr err = aStream_CreateUSB(serial, &stream);
    if (err != aErrNone) {
        printf("failed %u\n", static_cast<unsigned>(err));
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    aStream_Destroy(&stream);
    return 0;
}
