// Stands in for the recovery's boot ROM step in tests of `bootrom-sim imx
// --hid`: through HID_SDPLoader it reads the fingerprint, writes a loader
// image of the given size to 0x20000000 and starts it at 0x20000400.
//
//   hid_sdp_client SIZE

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "HID_SDPLoader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: hid_sdp_client SIZE\n");
        return 2;
    }
    const size_t size = strtoul(argv[1], nullptr, 0);
    SDPLoader loader;
    loader.setLoader(std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID));
    if (loader.init() != 0) {
        fprintf(stderr, "hid_sdp_client: no boot ROM\n");
        return 1;
    }
    uint64_t fingerprint = 0;
    const int fingerprintResult = loader.getFingerprint(fingerprint);
    printf("fingerprint %d %016llX\n", fingerprintResult,
           static_cast<unsigned long long>(fingerprint));
    ByteBuffer image(size);
    for (size_t i = 0; i < size; ++i) image[i] = uint8_t(i * 13);
    if (size > IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS - 0x20000000)
        image[IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS - 0x20000000] = 0xD1;  // IVT tag
    const int writeResult = loader.writeLoader(image, 0x20000000);
    printf("writeLoader %d\n", writeResult);
    if (writeResult == 0) loader.startLoader(IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS);
    return fingerprintResult == 0 && writeResult == 0 ? 0 : 1;
}
