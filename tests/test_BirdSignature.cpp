// Signed BIRD files: the signature block, the signed message, the trusted
// keys, -C, the signing program, and the format checked by OpenSSL's own
// command line in both directions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BirdCheck.h"
#include "BirdSignature.h"
#include "BirdWriter.h"
#include "RecordingDisplay.h"
#include "TrustedKeys.h"
#include "signing_keys.h"
#include "tests_support.h"

using BirdSignature::State;
using birdwriter::Bytes;
using signingtest::KeyA;
using signingtest::KeyB;
using signingtest::KeyPair;
using signingtest::SignatureDamage;
using testing_support::RunResult;
using testing_support::TempDir;

namespace {

// Builds small firmware files in memory, signs or damages them, and checks the verdict at three
// levels: the BirdSignature functions, the updater's -C output, and a separate signing program.
// Build gives the same recipe each time, so files from separate calls can be compared and share
// block offsets. Signed, Trusting and CheckBytes form the in-memory path from a key pair to a
// verdict, and the command line tests write the same bytes into a temporary directory first. The
// last tests take the signature block apart by its byte offsets and exchange message and signature
// with OpenSSL, which ties the format to something outside this code.
birdwriter::BirdWriter Build() {
    birdwriter::FirmwareRecipe r;
    r.build = 1300;
    r.version = "2.12.0";
    r.model = "TS-Switch2";
    r.serial = 0x40F5849A;
    r.loaderSize = 300;
    r.firmwareSize = 2000;
    return birdwriter::MakeFirmware(r);
}

// Signs a fresh build on each call, so a test can damage the returned bytes without affecting
// another case.
Bytes Signed(const KeyPair& key) {
    return Build().SignWith(key.private_pem).File();
}

// An empty list gives a set that trusts nobody. A key that fails to load is reported here, since
// it would otherwise show up later only as an unexpected Untrusted.
TrustedKeys Trusting(const std::vector<const KeyPair*>& keys) {
    TrustedKeys trusted;
    for (const KeyPair* k : keys) EXPECT_TRUE(trusted.AddPem(k->public_pem));
    return trusted;
}

// EXPECT is used because the fatal ASSERT macros need a function that returns void. After a failed
// load the check still runs, so the load failure is the first one to look at.
BirdSignature::Verdict CheckBytes(const Bytes& file, const TrustedKeys& keys) {
    BirdFile bird;
    EXPECT_TRUE(bird.LoadFromMemory(file.data(), file.size()));
    return BirdSignature::Check(bird, keys);
}

// An unset variable and an empty one both give "", which the SigningProgram fixture takes as the
// reason to skip.
std::string SignBin() {
    const char* bin = getenv("TESSAROID_SIGN_BIN");
    return bin ? bin : "";
}

// `file` is a plain function pointer, so the table's lambdas must not capture anything. The files
// are built and signed when a case runs, not while the static table is being set up.
struct VerdictCase {
    const char* name;
    Bytes (*file)();
    State state;
    const char* problem;  // part of the reason, for a mismatch
};

const VerdictCase kVerdicts[] = {
    {"signed_by_a_trusted_key", [] { return Signed(KeyA()); }, State::Trusted, ""},
    {"signed_by_another_key", [] { return Signed(KeyB()); }, State::Untrusted, ""},
    {"unsigned", [] { return Build().File(); }, State::Unsigned, ""},
    {"loader_byte_changed",
     [] { return signingtest::WithBodyByteChanged(Signed(KeyA()), birdwriter::kLoader, 10); },
     State::Mismatch, "changed after it was signed"},
    {"firmware_byte_changed",
     [] { return signingtest::WithBodyByteChanged(Signed(KeyA()), birdwriter::kFirmware, 100); },
     State::Mismatch, "changed after it was signed"},
    {"firmware_address_changed",
     [] { return signingtest::WithBodyByteChanged(Signed(KeyA()), birdwriter::kFirmware, 3); },
     State::Mismatch, "changed after it was signed"},
    {"build_number_changed",
     [] { return signingtest::WithBodyByteChanged(Signed(KeyA()), birdwriter::kInfo, 0); },
     State::Mismatch, "changed after it was signed"},
    {"model_changed",
     [] { return signingtest::WithBodyByteChanged(Signed(KeyA()), birdwriter::kInfo, 48); },
     State::Mismatch, "changed after it was signed"},
    {"signature_byte_changed",
     [] { return signingtest::WithBodyByteChanged(Signed(KeyA()), birdwriter::kSignature, 40); },
     State::Mismatch, "changed after it was signed"},
    {"public_key_swapped",
     [] {
         // The trusted key named, the other key's signature kept.
         Bytes body = birdwriter::InflateBody(Signed(KeyB()));
         // Both files have the same blocks up to the signature, so an offset found in one body
         // fits the other. From the block's start come 5 header bytes and 1 algorithm byte, so the
         // 32 key bytes are at 6 to 37; the signature after them stays key B's.
         const Bytes a = birdwriter::InflateBody(Signed(KeyA()));
         for (const auto& span : birdwriter::BodyBlocks(a))
             if (span.type == birdwriter::kSignature)
                 std::copy(a.begin() + static_cast<long>(span.offset) + 6,
                           a.begin() + static_cast<long>(span.offset) + 38,
                           body.begin() + static_cast<long>(span.offset) + 6);
         return birdwriter::Repack(Signed(KeyB()), body);
     },
     State::Mismatch, "changed after it was signed"},
    {"signature_block_truncated",
     [] { return signingtest::WithSignatureBlock(Signed(KeyA()), SignatureDamage::Truncated); },
     State::Mismatch, "wrong length"},
    {"signature_block_duplicated",
     [] { return signingtest::WithSignatureBlock(Signed(KeyA()), SignatureDamage::Duplicated); },
     State::Mismatch, "2 signature blocks"},
};

// Needed only to give the parameterized test a fixture type; the cases come from kVerdicts, and
// each becomes a test of its own.
class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, FollowTheFileAndTheTrustedKeys) {
    const VerdictCase& c = GetParam();
    const BirdSignature::Verdict v = CheckBytes(c.file(), Trusting({&KeyA()}));
    // Compares the names of the states, so a failure prints words instead of raw enum values.
    EXPECT_EQ(BirdSignature::StateName(v.state), std::string(BirdSignature::StateName(c.state)))
        << v.problem;
    // An empty `problem` is found in any string, so this line tests only the mismatch cases.
    EXPECT_NE(v.problem.find(c.problem), std::string::npos) << v.problem;
    // Any file with a signature block must give a key id of 16 characters, even when the block is
    // truncated, duplicated or doesn't match; only an unsigned file is left out.
    if (c.state != State::Unsigned) {
        EXPECT_EQ(v.key_id.size(), 16u);
    }
}

INSTANTIATE_TEST_SUITE_P(Signature, Verdicts, ::testing::ValuesIn(kVerdicts),
                         testing_support::ByCaseName());

// Trust is a matter of the key set alone: the same bytes are Trusted or Untrusted depending on the
// keys passed in. With an empty set a signed file is Untrusted, not Unsigned.
TEST(Signature, TwoTrustedKeysTrustBuildsSignedByEither) {
    const TrustedKeys both = Trusting({&KeyA(), &KeyB()});
    EXPECT_EQ(CheckBytes(Signed(KeyA()), both).state, State::Trusted);
    EXPECT_EQ(CheckBytes(Signed(KeyB()), both).state, State::Trusted);
    EXPECT_EQ(CheckBytes(Signed(KeyB()), Trusting({&KeyA()})).state, State::Untrusted);
    EXPECT_EQ(CheckBytes(Signed(KeyA()), TrustedKeys()).state, State::Untrusted);
}

// A body is 1 algorithm byte, 32 key bytes and 64 signature bytes. The key counts as known once
// the first 33 bytes are there and the algorithm is Ed25519, even if the total length is wrong:
// length 33 fails but names its key, length 32 fails without one.
TEST(Signature, ParseTakesExactlyOneEd25519Body) {
    Bytes body(BirdSignature::kBodyBytes, 0x5A);
    body[0] = BirdSignature::kAlgorithmEd25519;
    struct Case {
        const char* name;
        size_t length;
        uint8_t algorithm;
        bool ok;
        bool key_known;
    } cases[] = {
        {"whole", BirdSignature::kBodyBytes, 1, true, true},
        {"one_short", BirdSignature::kBodyBytes - 1, 1, false, true},
        {"one_long", BirdSignature::kBodyBytes + 1, 1, false, true},
        {"key_only", 33, 1, false, true},
        {"less_than_a_key", 32, 1, false, false},
        {"empty", 0, 1, false, false},
        {"other_algorithm", BirdSignature::kBodyBytes, 2, false, false},
    };
    for (const Case& c : cases) {
        Bytes b = body;
        // Shortens the body or pads it with the same filler, so length and algorithm are the only
        // things that differ between cases.
        b.resize(c.length, 0x5A);
        // The empty case has no first byte to write to.
        if (!b.empty()) b[0] = c.algorithm;
        BirdSignature::Parsed parsed;
        // Starts as true, so the cases that expect false pass only if ParseBody writes the value
        // itself.
        bool known = true;
        std::string problem;
        EXPECT_EQ(BirdSignature::ParseBody(b.data(), b.size(), parsed, &known, &problem), c.ok)
            << c.name;
        EXPECT_EQ(known, c.key_known) << c.name;
        // A reason must be given exactly when parsing fails, so callers can rely on the text being
        // there.
        EXPECT_EQ(problem.empty(), c.ok) << c.name;
    }
}

TEST(Signature, MessageLeavesOutTheWholeSignatureBlockAndNothingElse) {
    const Bytes body = birdwriter::InflateBody(Signed(KeyA()));
    for (const auto& span : birdwriter::BodyBlocks(body)) {
        if (span.type != birdwriter::kSignature) continue;
        const std::vector<uint8_t> message =
            BirdSignature::Message(body.data(), body.size(), span.offset, span.length);
        // The expected message is built by hand: everything before the block, then everything
        // after its 5 header bytes and its body. The block count and the checksum word stay in the
        // message as they are in the signed file.
        Bytes expected(body.begin(), body.begin() + static_cast<long>(span.offset));
        expected.insert(expected.end(),
                        body.begin() + static_cast<long>(span.offset) + 5 + span.length,
                        body.end());
        EXPECT_EQ(message, expected);
        EXPECT_EQ(message.size(), body.size() - 5 - BirdSignature::kBodyBytes);
        // Returning at the first signature block keeps the failure below for a body that has none.
        return;
    }
    FAIL() << "no signature block";
}

TEST(Signature, SignFileAddsOrReplacesTheSignatureAndKeepsEveryOtherBlock) {
    const Bytes unsigned_file = Build().File();
    Bytes once;
    std::string problem;
    ASSERT_TRUE(BirdSignature::SignFile(unsigned_file, KeyA().private_pem, once, problem))
        << problem;
    EXPECT_EQ(CheckBytes(once, Trusting({&KeyA()})).state, State::Trusted);
    Bytes again;
    // Signing the signed file again with key B must replace key A's block. If the old block
    // stayed, the file would have two signatures, which the verdict table expects to be a
    // mismatch.
    ASSERT_TRUE(BirdSignature::SignFile(once, KeyB().private_pem, again, problem)) << problem;
    EXPECT_EQ(CheckBytes(again, Trusting({&KeyB()})).state, State::Trusted);
    EXPECT_EQ(CheckBytes(again, Trusting({&KeyA()})).state, State::Untrusted);

    // The signed body is the unsigned one with one more block counted and
    // the signature block before the checksum word.
    const Bytes plain = birdwriter::InflateBody(unsigned_file);
    const Bytes body = birdwriter::InflateBody(again);
    // Signed twice, yet larger by one block only: 5 header bytes and one signature body.
    ASSERT_EQ(body.size(), plain.size() + 5 + BirdSignature::kBodyBytes);
    // Byte 3 of the body holds the block count, so it is left out of the comparison below and
    // checked for exactly one more.
    EXPECT_EQ(body[3], plain[3] + 1);
    // With a plain body of N bytes, bytes 4 to N - 5 must be unchanged. The new block then starts
    // at N - 4, and the old last four bytes follow it at the end.
    EXPECT_TRUE(std::equal(plain.begin() + 4, plain.end() - 4, body.begin() + 4));
    EXPECT_TRUE(std::equal(plain.end() - 4, plain.end(), body.end() - 4));
    const auto spans = birdwriter::BodyBlocks(body);
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.back().type, birdwriter::kSignature);
    size_t signatures = 0;
    for (const auto& s : spans) signatures += s.type == birdwriter::kSignature;
    EXPECT_EQ(signatures, 1u);
}

// Each refusal has its own cause: a block count that disagrees with the blocks present, a file of
// seven bytes with no usable body, and a public key where the private one belongs.
TEST(Signature, SignFileRefusesWhatItCannotSignSoundly) {
    std::string problem;
    Bytes out;
    birdwriter::FileFaults miscounted;
    miscounted.declaredBlocks = 9;
    EXPECT_FALSE(
        BirdSignature::SignFile(Build().File(miscounted), KeyA().private_pem, out, problem));
    EXPECT_NE(problem.find("blocks"), std::string::npos) << problem;
    EXPECT_FALSE(BirdSignature::SignFile(Bytes{'b', 'i', 'r', 'd', 1, 1, 0}, KeyA().private_pem,
                                         out, problem));
    EXPECT_FALSE(BirdSignature::SignFile(Build().File(), KeyA().public_pem, out, problem));
    EXPECT_NE(problem.find("private key"), std::string::npos) << problem;
}

TEST(TrustedKeysDirectories, ReadEveryPemFileAndCountBrokenOnesAsInstalled) {
    TempDir dir;
    const std::string keys = signingtest::KeyDir(dir, "keys", {&KeyA(), &KeyB()});
    testing_support::writeFile(keys + "/README", "not a key, not read");
    // README has no .pem ending, so it adds neither a key nor a problem.
    TrustedKeys two = TrustedKeys::FromDirectories({keys}, true);
    EXPECT_TRUE(two.Installed());
    EXPECT_EQ(two.size(), 2u);
    EXPECT_TRUE(two.problems().empty());

    // Two unusable .pem files, one cut off and one holding a private key, add two problems and
    // leave the two good keys in use.
    testing_support::writeFile(keys + "/broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n");
    testing_support::writeFile(dir.file("keys") + "/private.pem", KeyA().private_pem);
    TrustedKeys with_broken = TrustedKeys::FromDirectories({keys}, true);
    EXPECT_EQ(with_broken.size(), 2u);
    EXPECT_EQ(with_broken.problems().size(), 2u);

    // Only key files broken: nothing is trusted, yet unsigned files must
    // not pass as if no keys were wanted.
    const std::string only_broken = dir.file("broken");
    mkdir(only_broken.c_str(), 0755);
    testing_support::writeFile(only_broken + "/a.pem", "garbage");
    const TrustedKeys broken = TrustedKeys::FromDirectories({only_broken}, false);
    EXPECT_TRUE(broken.Installed());
    EXPECT_EQ(broken.size(), 0u);

    // The second argument decides what a missing directory means. With false it counts as no keys
    // installed and raises no problem; with true, as for a directory the user named, keys count as
    // installed and one problem is recorded.
    const TrustedKeys absent = TrustedKeys::FromDirectories({dir.file("none")}, false);
    EXPECT_FALSE(absent.Installed());
    EXPECT_TRUE(absent.problems().empty());
    const TrustedKeys named = TrustedKeys::FromDirectories({dir.file("none")}, true);
    EXPECT_TRUE(named.Installed());
    EXPECT_EQ(named.problems().size(), 1u);
}

// -C through the binary: the state line, the exit status, the JSON members.
TEST(SignatureCheckCli, ShowsTheStateAndFailsOnlyAMismatch) {
    TempDir dir;
    const std::string keys = signingtest::KeyDir(dir, "keys", {&KeyA()});
    const std::string empty = signingtest::KeyDir(dir, "empty", {});
    const std::string id_a = signingtest::OpenSslKeyId(dir, KeyA());
    const std::string id_b = signingtest::OpenSslKeyId(dir, KeyB());
    // Only the mismatch ends with status 1. Untrusted and unsigned files end with 0, and an
    // unsigned file gives the same line whether the key directory holds a key or is empty.
    struct Case {
        const char* name;
        Bytes file;
        std::string keys;
        int status;
        std::string line;
        std::string json;
    } cases[] = {
        {"trusted", Signed(KeyA()), keys, 0, "Signature:     valid, key " + id_a + ", trusted",
         "\"signature\":\"valid\",\"key\":\"" + id_a + "\""},
        {"not_trusted", Signed(KeyB()), keys, 0,
         "Signature:     valid, key " + id_b + ", not trusted",
         "\"signature\":\"untrusted\",\"key\":\"" + id_b + "\""},
        {"unsigned", Build().File(), keys, 0, "Signature:     unsigned",
         "\"signature\":\"unsigned\",\"key\":null"},
        {"unsigned_no_keys", Build().File(), empty, 0, "Signature:     unsigned",
         "\"signature\":\"unsigned\",\"key\":null"},
        {"mismatch", signingtest::WithBodyByteChanged(Signed(KeyA()), birdwriter::kFirmware, 50),
         keys, 1,
         "is not sound: its signature does not match the file (the file changed after it was "
         "signed), key " +
             id_a,
         "\"ok\":false"},
    };
    for (const Case& c : cases) {
        const std::string path =
            signingtest::WriteBytes(dir.file(std::string(c.name) + ".bird"), c.file);
        const RunResult text =
            testing_support::runUpdater({"-C", "-f", path, "--trusted-keys", c.keys});
        EXPECT_EQ(text.status, c.status) << c.name << "\n" << text.out << text.err;
        // Both streams are searched, so the case table doesn't have to say which one carries the
        // message; JSON is looked for on standard output only.
        EXPECT_NE((text.out + text.err).find(c.line), std::string::npos) << c.name << "\n"
                                                                         << text.out << text.err;
        const RunResult json =
            testing_support::runUpdater({"--json", "-C", "-f", path, "--trusted-keys", c.keys});
        EXPECT_EQ(json.status, c.status) << c.name;
        EXPECT_NE(json.out.find(c.json), std::string::npos) << c.name << "\n" << json.out;
    }
}

// A missing key directory is a warning and not an error: the status stays 0, and the valid
// signature is shown as not trusted because no key was loaded.
TEST(SignatureCheckCli, AKeyDirectoryNamedButMissingIsSaidAndSignedFilesStayUntrusted) {
    TempDir dir;
    const std::string path = signingtest::WriteBytes(dir.file("a.bird"), Signed(KeyA()));
    const RunResult r =
        testing_support::runUpdater({"-C", "-f", path, "--trusted-keys", dir.file("missing")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(
        r.out.find("Warning: Trusted key directory " + dir.file("missing") + " does not exist"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", not trusted"), std::string::npos) << r.out;
}

// The signing program, and the format against OpenSSL's command line.
class SigningProgram : public ::testing::Test {
   protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the tests can rely on
    // the program's path and the key files below. The keys go to disk because the program takes
    // them as paths.
    void SetUp() override {
        if (SignBin().empty()) GTEST_SKIP() << "TESSAROID_SIGN_BIN is not set";
        key_a = signingtest::WriteBytes(
            dir.file("a.key"), Bytes(KeyA().private_pem.begin(), KeyA().private_pem.end()));
        pub_a = signingtest::WriteBytes(dir.file("a.pub"),
                                        Bytes(KeyA().public_pem.begin(), KeyA().public_pem.end()));
        keys = signingtest::KeyDir(dir, "keys", {&KeyA()});
    }
    // The program's path goes first as argv[0]; the caller passes only the arguments after it.
    RunResult Sign(const std::vector<std::string>& args) {
        std::vector<std::string> argv{SignBin()};
        argv.insert(argv.end(), args.begin(), args.end());
        return testing_support::runProgram(argv);
    }
    // googletest makes a new fixture object for each test, so no test sees files that another one
    // signed.
    TempDir dir;
    std::string key_a, pub_a, keys;
};

TEST_F(SigningProgram, SignsInPlaceOrToAnotherFileAndTheToolTrustsIt) {
    const std::string in = signingtest::WriteBytes(dir.file("fw.bird"), Build().File());
    // With -o the signed copy goes to the named file and the input must keep its bytes, which the
    // comparison with a fresh Build checks.
    const RunResult copy = Sign({"-k", key_a, "-o", dir.file("out.bird"), in});
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(copy.out, dir.file("out.bird") + ": signed, key " +
                            signingtest::OpenSslKeyId(dir, KeyA()) + "\n");
    EXPECT_EQ(CheckBytes(Build().File(), TrustedKeys()).state, State::Unsigned);
    const std::string unchanged = testing_support::readFile(in);
    EXPECT_EQ(Bytes(unchanged.begin(), unchanged.end()), Build().File()) << "the input was changed";

    // Without -o the input file itself is replaced, so the check afterwards reads the same path.
    const RunResult inPlace = Sign({"--key", key_a, in});
    ASSERT_EQ(inPlace.status, 0) << inPlace.err;
    const RunResult check = testing_support::runUpdater({"-C", "-f", in, "--trusted-keys", keys});
    EXPECT_EQ(check.status, 0);
    EXPECT_NE(check.out.find(", trusted"), std::string::npos) << check.out;
}

TEST_F(SigningProgram, RefusesWithAReasonAndLeavesTheFileAlone) {
    const std::string bad =
        signingtest::WriteBytes(dir.file("bad.bird"), Bytes{'b', 'i', 'r', 'd', 1, 1, 9});
    // Status 1 means that the key or the file was refused, status 2 that the command line was
    // wrong. With the public key and the bad file given together, the complaint about the key is
    // the one expected.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    } cases[] = {
        {{"-k", key_a, bad}, 1, "not signed: it is not a BIRD file"},
        {{"-k", pub_a, bad}, 1, "not an Ed25519 private key"},
        {{"-k", dir.file("nokey"), bad}, 1, "cannot read key"},
        {{bad}, 2, "no key"},
        {{"-k", key_a}, 2, "no BIRD file"},
        {{"-k", key_a, bad, bad}, 2, "more than one file"},
        {{"-x", bad}, 2, "unknown option -x"},
    };
    for (const Case& c : cases) {
        const RunResult r = Sign(c.args);
        EXPECT_EQ(r.status, c.status) << c.error << "\n" << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    // After all the refused runs, the file must still be the seven bytes written at the start.
    EXPECT_EQ(testing_support::readFile(bad), std::string("bird\x01\x01\x09", 7));
}

// What the program signs verifies with `openssl pkeyutl -verify -rawin`
// over the documented message; what OpenSSL signs over it, the tool trusts.
TEST_F(SigningProgram, TheFormatIsPlainEd25519BothWays) {
    const std::string in = signingtest::WriteBytes(dir.file("fw.bird"), Build().File());
    ASSERT_EQ(Sign({"-k", key_a, in}).status, 0);
    const std::string signed_text = testing_support::readFile(in);
    const Bytes body = birdwriter::InflateBody(Bytes(signed_text.begin(), signed_text.end()));
    birdwriter::BlockSpan signature;
    for (const auto& span : birdwriter::BodyBlocks(body))
        if (span.type == birdwriter::kSignature) signature = span;
    // Also guards the offset arithmetic below: if no signature block was found, the test should
    // end here.
    ASSERT_EQ(signature.length, BirdSignature::kBodyBytes);
    const auto at = body.begin() + static_cast<long>(signature.offset);
    // Rebuilds the message from the offsets without calling BirdSignature::Message, so OpenSSL
    // judges the written format and not this library's own function.
    Bytes message(body.begin(), at);
    message.insert(message.end(), at + 5 + signature.length, body.end());
    signingtest::WriteBytes(dir.file("message"), message);
    // Skips 5 header bytes, then 1 algorithm byte and 32 key bytes; the range from 33 to 97 is the
    // 64 signature bytes.
    signingtest::WriteBytes(dir.file("sig"), Bytes(at + 5 + 33, at + 5 + 97));
    const RunResult verified = testing_support::runProgram(
        {"/usr/bin/env", "openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub_a, "-rawin",
         "-in", dir.file("message"), "-sigfile", dir.file("sig")});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("Signature Verified Successfully"), std::string::npos);

    // The other way: OpenSSL signs the message of a file whose signature
    // block names key A; the tool trusts the result.
    Bytes by_openssl = body;
    // Ed25519 gives the same signature for the same key and message, so bytes left from the first
    // signing would verify as well. Clearing them makes the result depend on what OpenSSL writes.
    std::fill(by_openssl.begin() + static_cast<long>(signature.offset) + 5 + 33,
              by_openssl.begin() + static_cast<long>(signature.offset) + 5 + 97, 0);
    // The message file from the first half is used again: it leaves out the whole signature block,
    // so clearing the signature doesn't change what has to be signed.
    const RunResult made = testing_support::runProgram(
        {"/usr/bin/env", "openssl", "pkeyutl", "-sign", "-inkey", key_a, "-rawin", "-in",
         dir.file("message"), "-out", dir.file("openssl.sig")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string sig = testing_support::readFile(dir.file("openssl.sig"));
    // The copy below has no bounds of its own; a longer result would run over the bytes after the
    // signature.
    ASSERT_EQ(sig.size(), 64u);
    std::copy(sig.begin(), sig.end(),
              by_openssl.begin() + static_cast<long>(signature.offset) + 5 + 33);
    const std::string out = signingtest::WriteBytes(
        dir.file("openssl.bird"),
        birdwriter::Repack(Bytes(signed_text.begin(), signed_text.end()), by_openssl));
    const RunResult check = testing_support::runUpdater({"-C", "-f", out, "--trusted-keys", keys});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("Signature:     valid, key " + signingtest::OpenSslKeyId(dir, KeyA()) +
                             ", trusted"),
              std::string::npos)
        << check.out;
}

}  // namespace
