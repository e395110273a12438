// Writes a loader image into an i.MX boot ROM on a serial port and starts
// it, the way the recovery does, as a program of its own: bench_imx_sdp
// starts it like imx_uart so that both sides pay for starting a process.
//
//   sdp_write_loader PORT FILE LOAD-ADDRESS IVT-ADDRESS

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: sdp_write_loader PORT FILE LOAD-ADDRESS IVT-ADDRESS\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    const ByteBuffer image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const uint32_t load = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    const uint32_t ivt = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
    SDPLoader loader;
    if (image.empty() || !loader.setLoader(std::make_unique<Serial_SDPLoader>(argv[1])) ||
        loader.init() != 0) {
        fprintf(stderr, "sdp_write_loader: cannot open %s or read %s\n", argv[1], argv[2]);
        return 1;
    }
    const int result = loader.writeLoader(image, load);
    if (result != SDPLoader::kOK) {
        fprintf(stderr, "sdp_write_loader: writing the loader failed (%d)\n", result);
        return 1;
    }
    loader.startLoader(ivt);
    return 0;
}
