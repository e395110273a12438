// The signing rules through the binary, against simulated modules on the
// emulated USB bus: what may be written is, and what may not is refused
// before the module is even opened.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emulated_usb.h"
#include "json_lines.h"
#include "signing_keys.h"
#include "update_sim.h"

using namespace updatetest;
using birdwriter::Bytes;
using signingtest::KeyA;
using signingtest::KeyB;
using signingtest::KeyPair;
using signingtest::SignatureDamage;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

// Builds firmware files that are unsigned, signed or damaged after signing, runs the updater on
// them against modules on an emulated USB bus, and checks the exit status, the messages and what
// reached each module. One table drives the single updates; further tests cover a fleet, dry runs
// and the history. Each test plugs its modules before it starts the updater and reads the bus
// counters or the flash only after a run has returned. Keys go into a directory under the test's
// own temporary folder, which is also the folder given with -i.
Bytes Unsigned() {
    return birdwriter::MakeFirmware(recipe(true)).File();
}
Bytes SignedBy(const KeyPair& key) {
    return birdwriter::MakeFirmware(recipe(true)).SignWith(key.private_pem).File();
}

// Which keys the directory given with --trusted-keys holds for a case; None still gives a
// directory, built from an empty list.
enum class Keys { A, AB, None };

struct SigningCase {
    const char* name;
    // A function and not a ready file, so the signing happens when the case runs and not while the
    // table is initialised. Lambdas without captures convert to this pointer type.
    Bytes (*file)();
    Keys keys;
    std::vector<std::string> extra;  // more options
    // Picks which half of the test applies: a finished update with exit status 0, or a refusal
    // with exit status 1 and an untouched module.
    bool written;
    const char* text;  // in the error when refused, else in the output
};

// A signature that does not match is refused whatever the keys and options, so those rows vary
// both. An unknown key and a missing signature depend on the trusted keys and on --allow-unsigned:
// the unsigned file is refused with KeyA installed, written with KeyA plus the option, and written
// without it when no keys are installed.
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

// TEST_P needs the case type from WithParamInterface. A new fixture is built for each case, so no
// case sees the temporary folder of another.
class SignedUpdate : public usbtest::EmulatedUsb,
                     public ::testing::WithParamInterface<SigningCase> {
   protected:
    // Turns the key set of a case into the argument for --trusted-keys. The default branch serves
    // None and also gives the function a return value on every path.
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
    // A negative slot means there is no module; stopping here keeps devices.back() and
    // counters(slot) from being used without one.
    ASSERT_GE(slot, 0);
    tsim::Device& device = *devices.back();
    const std::string path = signingtest::WriteBytes(dir.file("fw.bird"), c.file());
    std::vector<std::string> args{"-U", "-d",       "40F5849A",       "-f",           path,
                                  "-i", dir.path(), "--trusted-keys", KeysFor(c.keys)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = testing_support::runUpdater(args);
    if (c.written) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Permission through --allow-unsigned is reported in the normal output, so the error
        // stream has to stay empty even for a file that is written in spite of its signature.
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        expectFlashHolds(device, 2, path, kSerial);
        expectNewIdentity(device, 2);
        return;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // With start position 0, rfind can match only at the very beginning, so this is a starts-with
    // test; any text before the prefix gives npos.
    EXPECT_EQ(r.err.rfind("BIRD file " + path + " is refused: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // Three separate signs show that the module was left alone. The count of opens would catch an
    // updater that opens the module first and only then checks the file.
    const tsim::UsbCounters seen = bus->counters(slot);
    EXPECT_EQ(seen.opens, 0u) << "the module was opened";
    EXPECT_TRUE(seen.outTransfers.empty()) << "the module received a packet";
    EXPECT_EQ(device.status(2).flashBytesWritten, 0u);
}

INSTANTIATE_TEST_SUITE_P(Signing, SignedUpdate, ::testing::ValuesIn(kCases),
                         testing_support::ByCaseName());

namespace {
// The tests on this fixture take no parameter, so they use TEST_F and cannot share SignedUpdate;
// each makes its own TempDir.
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

namespace {

// The byte is changed after signing, so the signature block is still whole and still names KeyA,
// but no longer fits the contents. Outcomes therefore report it as invalid together with KeyA's
// id.
Bytes BadlySigned() {
    return signingtest::WithBodyByteChanged(SignedBy(KeyA()), birdwriter::kFirmware, 200);
}

// What a dry run refuses with KeyA trusted, and how the outcome names it.
const struct DryRunRefusal {
    const char* name;
    Bytes (*file)();
    const char* signature;
    // A null pointer means the file has no signature, and the outcome must then carry a JSON null.
    // The table keeps the addresses of what KeyA() and KeyB() return, so those must be references
    // to objects that outlive it.
    const KeyPair* key;  // named in the outcome, or none
    const char* text;    // in the error
} kDryRunRefusals[] = {
    {"bad_signature", BadlySigned, "invalid", &KeyA(), "does not match the file"},
    {"unknown_key", [] { return SignedBy(KeyB()); }, "untrusted", &KeyB(), "is not trusted"},
    {"unsigned_with_keys", Unsigned, "unsigned", nullptr, "is unsigned and trusted keys"},
};

}  // namespace

// A dry run makes the same signature check as the update, for one device
// and for each of a fleet, and refuses without a packet reaching a module.
TEST_F(SignedFleet, DryRunRefusesWhatTheUpdateWouldRefuse) {
    // The order matches the device lists below, so the first count entries are the devices of a
    // run.
    const uint32_t serials[] = {kSerial, 0x1A2B3C4D};
    const int slots[] = {plug(usbtest::quietModule(serials[0], kModel)),
                         plug(usbtest::quietModule(serials[1], kModel))};
    ASSERT_GE(slots[0], 0);
    ASSERT_GE(slots[1], 0);
    TempDir dir;
    const std::string keys = signingtest::KeyDir(dir, "keys", {&KeyA()});
    for (const DryRunRefusal& c : kDryRunRefusals) {
        const std::string path = signingtest::WriteBytes(dir.file("fw.bird"), c.file());
        // The expected id comes from OpenSSL and not from the updater, so a mistake in the
        // updater's own id calculation cannot hide.
        const std::string key_id = c.key ? signingtest::OpenSslKeyId(dir, *c.key) : "";
        for (const char* devices : {"40F5849A", "40F5849A,1A2B3C4D"}) {
            SCOPED_TRACE(std::string(c.name) + " " + devices);
            // One serial number is 8 characters and two with a comma are 17, so a length above 8
            // means two devices.
            const size_t count = std::string(devices).size() > 8 ? 2 : 1;
            std::vector<std::string> args{"-U", "-d", devices,    "-f",
                                          path, "-i", dir.path(), "--trusted-keys",
                                          keys, "-u", kNoServer,  "--dry-run"};
            const RunResult r = testing_support::runUpdater(args);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
            for (size_t i = 0; i < count; ++i) {
                char row[64];
                // The leading newline ties the match to the start of a line; the same number in
                // the middle of a sentence does not count.
                snprintf(row, sizeof(row), "\n%08X  ", serials[i]);
                const size_t at = r.out.find(row);
                ASSERT_NE(at, std::string::npos) << r.out;
                // Here at is the newline before the row. With at 10 and the next newline at 50,
                // substr(11, 39) yields characters 11 to 49, without either newline.
                const std::string line = r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
                EXPECT_NE(line.find("refused: signature check failed"), std::string::npos) << line;
            }

            args.push_back("--json");
            const RunResult j = testing_support::runUpdater(args);
            const jsontest::JsonRun run = jsontest::parseRun(j.out, 1, "update");
            const std::vector<jsontest::json> outcomes = run.of("outcome");
            ASSERT_EQ(outcomes.size(), count) << j.out;
            for (size_t i = 0; i < count; ++i) {
                const jsontest::json& o = outcomes[i];
                SCOPED_TRACE(o.dump());
                EXPECT_EQ(o["action"], "refused");
                EXPECT_EQ(o["signature"], c.signature);
                EXPECT_EQ(o["key"], c.key ? jsontest::json(key_id) : jsontest::json(nullptr));
                // An empty id would mean that OpenSSL gave no answer, and the comparison above
                // would then prove nothing; a case without a key is exempt.
                EXPECT_FALSE(key_id.empty() && c.key) << "no key id from OpenSSL";
                EXPECT_EQ(o["allowed_unsigned"], false);
                EXPECT_NE(o["error"].get<std::string>().find(c.text), std::string::npos);
                EXPECT_TRUE(o["left"].is_null());
            }
        }
    }
    // Checked once, after 12 runs: 3 files, 2 device lists, 2 output forms.
    for (const int slot : slots) {
        const tsim::UsbCounters seen = bus->counters(slot);
        EXPECT_EQ(seen.opens, 0u) << slot << ": the module was opened";
        EXPECT_TRUE(seen.outTransfers.empty()) << slot << ": the module received a packet";
    }
    for (const auto& device : devices) EXPECT_EQ(device->status(2).flashBytesWritten, 0u);
    EXPECT_TRUE(jsontest::historyRecords(dir.path()).empty()) << "a dry run is no attempt";
}

// The outcome and the history line of each attempt say how the file was
// signed and whether --allow-unsigned let it through; --history --json
// gives the lines back as written.
TEST_F(SignedFleet, OutcomeAndHistoryNameTheSignature) {
    ASSERT_GE(plug(usbtest::quietModule(kSerial, kModel)), 0);
    TempDir dir;
    const std::string keys = signingtest::KeyDir(dir, "keys", {&KeyA()});
    const std::string id_a = signingtest::OpenSslKeyId(dir, KeyA());
    const std::string id_b = signingtest::OpenSslKeyId(dir, KeyB());
    ASSERT_FALSE(id_a.empty() || id_b.empty());
    // The rows run in this order on one module. All files come from one recipe, so the two later
    // updates pass --reinstall to be written over a module that already took that firmware. The
    // row with a bad signature passes --allow-unsigned as well, yet expects false for
    // allowed_unsigned, because the option did not let the file through.
    const struct {
        const char* name;
        Bytes file;
        std::vector<std::string> extra;
        const char* action;
        const char* signature;
        jsontest::json key;
        bool allowed_unsigned;
    } cases[] = {
        {"trusted", SignedBy(KeyA()), {}, "updated", "valid", id_a, false},
        {"unknown_key_refused", SignedBy(KeyB()), {}, "refused", "untrusted", id_b, false},
        {"unknown_key_allowed",
         SignedBy(KeyB()),
         {"--allow-unsigned", "--reinstall"},
         "updated",
         "untrusted",
         id_b,
         true},
        {"bad_signature_refused",
         BadlySigned(),
         {"--allow-unsigned", "-OVERRIDE"},
         "refused",
         "invalid",
         id_a,
         false},
        {"unsigned_allowed",
         Unsigned(),
         {"--allow-unsigned", "--reinstall"},
         "updated",
         "unsigned",
         nullptr,
         true},
    };
    std::vector<jsontest::json> outcomes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = signingtest::WriteBytes(dir.file("fw.bird"), c.file);
        std::vector<std::string> args{"-U", "-d", "40F5849A", "-f",
                                      path, "-i", dir.path(), "--trusted-keys",
                                      keys, "-u", kNoServer,  "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = testing_support::runUpdater(args);
        const int status = std::string(c.action) == "updated" ? 0 : 1;
        EXPECT_EQ(r.status, status) << r.out << r.err;
        const jsontest::JsonRun run = jsontest::parseRun(r.out, status, "update");
        ASSERT_EQ(run.of("outcome").size(), 1u) << r.out;
        const jsontest::json o = run.of("outcome")[0];
        EXPECT_EQ(o["action"], c.action) << o;
        EXPECT_EQ(o["signature"], c.signature) << o;
        EXPECT_EQ(o["key"], c.key) << o;
        EXPECT_EQ(o["allowed_unsigned"], c.allowed_unsigned) << o;
        outcomes.push_back(o);
    }

    const std::vector<jsontest::json> history = jsontest::historyRecords(dir.path());
    // Refused attempts are recorded as well as finished ones, so five runs must give five records,
    // in the order of the runs.
    ASSERT_EQ(history.size(), outcomes.size());
    for (size_t i = 0; i < history.size(); ++i) {
        SCOPED_TRACE(history[i].dump());
        for (const char* member : {"action", "signature", "key", "allowed_unsigned"})
            EXPECT_EQ(history[i][member], outcomes[i][member]) << member;
    }
    const RunResult listed = testing_support::runUpdater({"--history", "--json", "-i", dir.path()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<jsontest::json> shown =
        jsontest::parseRun(listed.out, 0, "history").of("history");
    ASSERT_EQ(shown.size(), history.size()) << listed.out;
    for (size_t i = 0; i < shown.size(); ++i) {
        // The listing adds a type member to each record. It is removed from a copy, and the rest
        // must then equal the stored record in full.
        jsontest::json got = shown[i];
        got.erase("type");
        EXPECT_EQ(got, history[i]);
    }
}
