// The signing rules through the binary, against simulated modules on the
// emulated USB bus: what may be written is, and what may not is refused
// before the module is even opened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulated_usb.h"
#include "signing_keys.h"
#include "update_sim.h"

using namespace updatetest;
using birdwriter::Bytes;
using signingtest::KeyPair;
using signingtest::SignatureDamage;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

const KeyPair& KeyA() {
    static const KeyPair key = signingtest::NewKeyPair();
    return key;
}
const KeyPair& KeyB() {
    static const KeyPair key = signingtest::NewKeyPair();
    return key;
}

Bytes Unsigned() {
    return birdwriter::MakeFirmware(recipe(true)).File();
}
Bytes SignedBy(const KeyPair& key) {
    return birdwriter::MakeFirmware(recipe(true)).SignWith(key.private_pem).File();
}

enum class Keys { A, AB, None };

struct SigningCase {
    const char* name;
    Bytes (*file)();
    Keys keys;
    std::vector<std::string> extra;  // more options
    bool written;
    const char* text;  // in the error when refused, else in the output
};

const SigningCase kCases[] = {
    {"trusted_signed", [] { return SignedBy(KeyA()); }, Keys::A, {}, true, ", trusted"},
    {"second_trusted_key", [] { return SignedBy(KeyB()); }, Keys::AB, {}, true, ", trusted"},
    {"firmware_byte_changed",
     [] { return signingtest::WithBodyByteChanged(SignedBy(KeyA()), birdwriter::kFirmware, 200); },
     Keys::A,
     {},
     false,
     "does not match the file: the file changed after it was signed"},
    {"info_byte_changed",
     [] { return signingtest::WithBodyByteChanged(SignedBy(KeyA()), birdwriter::kInfo, 16); },
     Keys::A,
     {},
     false,
     "does not match the file: the file changed after it was signed"},
    {"loader_byte_changed",
     [] { return signingtest::WithBodyByteChanged(SignedBy(KeyA()), birdwriter::kLoader, 9); },
     Keys::A,
     {},
     false,
     "does not match the file: the file changed after it was signed"},
    {"signature_truncated",
     [] { return signingtest::WithSignatureBlock(SignedBy(KeyA()), SignatureDamage::Truncated); },
     Keys::A,
     {},
     false,
     "does not match the file: its signature block has the wrong length"},
    {"signature_duplicated",
     [] { return signingtest::WithSignatureBlock(SignedBy(KeyA()), SignatureDamage::Duplicated); },
     Keys::A,
     {},
     false,
     "does not match the file: it holds 2 signature blocks"},
    {"override_does_not_pass_a_bad_signature",
     [] { return signingtest::WithBodyByteChanged(SignedBy(KeyA()), birdwriter::kFirmware, 200); },
     Keys::A,
     {"-OVERRIDE", "--allow-unsigned"},
     false,
     "does not match the file"},
    {"bad_signature_refused_without_keys",
     [] { return signingtest::WithBodyByteChanged(SignedBy(KeyA()), birdwriter::kFirmware, 200); },
     Keys::None,
     {},
     false,
     "does not match the file"},
    {"unknown_key_refused",
     [] { return SignedBy(KeyB()); },
     Keys::A,
     {},
     false,
     ", which is not trusted; add --allow-unsigned to write it anyway"},
    {"unknown_key_allowed",
     [] { return SignedBy(KeyB()); },
     Keys::A,
     {"--allow-unsigned"},
     true,
     ", which is not trusted; written because --allow-unsigned was given"},
    {"unsigned_refused",
     Unsigned,
     Keys::A,
     {},
     false,
     "is unsigned and trusted keys are installed; add --allow-unsigned to write it anyway"},
    {"unsigned_allowed",
     Unsigned,
     Keys::A,
     {"--allow-unsigned"},
     true,
     "is unsigned; written because --allow-unsigned was given"},
    {"unsigned_without_keys",
     Unsigned,
     Keys::None,
     {},
     true,
     "is unsigned; no trusted keys are installed, so it is written"},
};

class SignedUpdate : public usbtest::EmulatedUsb,
                     public ::testing::WithParamInterface<SigningCase> {
   protected:
    std::string KeysFor(Keys keys) {
        switch (keys) {
            case Keys::A:
                return signingtest::KeyDir(dir, "keys", {&KeyA()});
            case Keys::AB:
                return signingtest::KeyDir(dir, "keys", {&KeyA(), &KeyB()});
            default:
                return signingtest::KeyDir(dir, "keys", {});
        }
    }
    TempDir dir;
};

}  // namespace

TEST_P(SignedUpdate, WritesOnlyWhatTheRulesAllow) {
    const SigningCase& c = GetParam();
    const int slot = plug(usbtest::quietModule(kSerial, kModel));
    ASSERT_GE(slot, 0);
    tsim::Device& device = *devices.back();
    const std::string path = signingtest::WriteBytes(dir.file("fw.bird"), c.file());
    std::vector<std::string> args{"-U", "-d",       "40F5849A",       "-f",           path,
                                  "-i", dir.path(), "--trusted-keys", KeysFor(c.keys)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = testing_support::runUpdater(args);
    if (c.written) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        expectFlashHolds(device, 2, path, kSerial);
        expectNewIdentity(device, 2);
        return;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("BIRD file " + path + " is refused: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    const tsim::UsbCounters seen = bus->counters(slot);
    EXPECT_EQ(seen.opens, 0u) << "the module was opened";
    EXPECT_TRUE(seen.outTransfers.empty()) << "the module received a packet";
    EXPECT_EQ(device.status(2).flashBytesWritten, 0u);
}

INSTANTIATE_TEST_SUITE_P(Signing, SignedUpdate, ::testing::ValuesIn(kCases),
                         testing_support::ByCaseName());

namespace {
class SignedFleet : public usbtest::EmulatedUsb {};
}  // namespace

// Each device of a fleet run goes by the same rules.
TEST_F(SignedFleet, AnUnsignedFileIsRefusedForEveryDevice) {
    const int first = plug(usbtest::quietModule(kSerial, kModel));
    const int second = plug(usbtest::quietModule(0x1A2B3C4D, kModel));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    TempDir dir;
    const std::string path = signingtest::WriteBytes(dir.file("fw.bird"), Unsigned());
    const RunResult r = testing_support::runUpdater({"-U", "-d", "40F5849A,1A2B3C4D", "-f", path,
                                                     "-i", dir.path(), "--trusted-keys",
                                                     signingtest::KeyDir(dir, "keys", {&KeyA()})});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("is unsigned and trusted keys are installed"), std::string::npos) << r.err;
    for (const int slot : {first, second}) {
        EXPECT_EQ(bus->counters(slot).opens, 0u) << slot;
        EXPECT_TRUE(bus->counters(slot).outTransfers.empty()) << slot;
    }
}
