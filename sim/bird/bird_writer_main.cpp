// bird-writer: makes BIRD files (good or deliberately broken) for tests,
// simulators and the local update server. Run with --help for the options.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BirdWriter.h"

using namespace birdwriter;

namespace {

// Kept by hand beside the option chain in main, so a new option needs an entry in both places.
const char kUsage[] =
    "usage: bird-writer -o FILE [options]\n"
    "\n"
    "Without --loader/--firmware/--raw it writes a standard build: one loader\n"
    "block, one firmware block carrying an image marker, and the build\n"
    "information.\n"
    "\n"
    "Build information:\n"
    "  --build N            build number (default 1)\n"
    "  --version TEXT       version text, e.g. 2.12.2 (default 1.0.0)\n"
    "  --serial HEX         serial number of the build information\n"
    "  --model NAME         model name\n"
    "  --no-info            leave out the build-information block\n"
    "Standard build:\n"
    "  --firmware-size N    firmware image size (default 4096)\n"
    "  --loader-size N      loader image size (default 512)\n"
    "  --firmware-address A firmware address (default 0)\n"
    "  --generic            generic image: serial offsets block, placeholder serial\n"
    "Blocks (repeatable; SOURCE is a file, random:N[:SEED] or fill:N:BYTE):\n"
    "  --loader A:SOURCE    loader block at address A\n"
    "  --firmware A:SOURCE  firmware block at address A\n"
    "  --marker             put the image marker at 0x100 of every --firmware image\n"
    "  --serial-offsets S:D serial offsets block (device addresses)\n"
    "  --loader-entry A     loader entry block\n"
    "  --raw T:F:HEX        block of type T, flags F, body given in hex\n"
    "  --scramble W0,W1,W2,W3  store firmware payloads scrambled for this key\n"
    "  --sign KEY.pem       end with a signature block, signed with this Ed25519 key\n"
    "Faults:\n"
    "  --declared-blocks N  block count written into the body\n"
    "  --leftover N         N extra bytes after the checksum\n"
    "  --truncate-body N    cut N bytes off the end of the body before compressing\n"
    "  --truncate-file N    cut N bytes off the end of the file\n"
    "  --file-version HHLL  the two version bytes (default 0101)\n"
    "  --signature TEXT     the four signature bytes (default bird)\n"
    "  --checksum HEX       trailing checksum word\n"
    "  --no-checksum        no trailing checksum word\n"
    "  --raw-body           body without zlib framing\n"
    "  --level N            zlib level 0-9 (default 9)\n"
    "Other:\n"
    "  --print-body         print the decompressed body in hex to standard output\n";

// Ends the program with status 2, which covers bad options and unusable input; a failed write of
// the output returns 1 from main instead.
[[noreturn]] void fail(const std::string& message) {
    fprintf(stderr, "bird-writer: %s\n", message.c_str());
    exit(2);
}

// Base 0 takes decimal, 0x hex and leading-zero octal, so "010" is 8 there but 10 for an option
// read in base 10. The default limit keeps the result within 32 bits, which the callers' casts
// rely on.
unsigned long long number(const std::string& option, const std::string& text, int base = 0,
                          unsigned long long max = 0xFFFFFFFFull) {
    // strtoull would turn empty text into 0 and accept a minus sign by wrapping the value, so both
    // are refused beforehand.
    if (text.empty() || text[0] == '-') fail("bad number for " + option + ": '" + text + "'");
    // strtoull sets errno on overflow but never clears it, so an old error would otherwise count
    // as a bad number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, base);
    if (errno || *end != '\0' || v > max) fail("bad number for " + option + ": '" + text + "'");
    return v;
}

// Cuts at the first separators only, and the last part keeps the rest: "0x1000:random:64:7" with
// maxParts 2 gives "0x1000" and "random:64:7". There is at least one part, possibly empty, so
// parts[0] is valid for any text.
std::vector<std::string> split(const std::string& text, char sep, size_t maxParts) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < maxParts) {
        const size_t at = text.find(sep, start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

// "random:4096" uses seed 1 and "random:4096:7" uses seed 7. Text that fits neither generator
// form, such as "fill:16" without a byte, is taken as a file name. Generated sizes stop at 1 GiB.
Bytes source(const std::string& option, const std::string& text) {
    const auto parts = split(text, ':', 3);
    if (parts[0] == "random" && parts.size() >= 2)
        return PatternImage(
            number(option, parts[1], 0, 1ull << 30),
            parts.size() == 3 ? static_cast<uint32_t>(number(option, parts[2])) : 1u);
    if (parts[0] == "fill" && parts.size() == 3)
        return FilledImage(number(option, parts[1], 0, 1ull << 30),
                           static_cast<uint8_t>(number(option, parts[2], 0, 255)));
    std::ifstream in(text, std::ios::binary);
    if (!in) fail("cannot read " + text + " for " + option);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes two digits at a time, so "0A10" gives 0A 10. Empty text gives an empty body, which lets
// --raw make a block with no content.
Bytes hexBytes(const std::string& option, const std::string& hex) {
    if (hex.size() % 2) fail("odd number of hex digits for " + option);
    Bytes out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(number(option, hex.substr(i, 2), 16, 255)));
    return out;
}

}  // namespace

// Reads all options first and builds afterwards, so their order matters only among repeated ones.
// The result is either the standard build from the recipe or a custom one from the listed blocks;
// signing and faults apply to both.
int main(int argc, char** argv) {
    std::string out;
    FirmwareRecipe recipe;
    // custom is set by any option that supplies a block of its own, except --loader-entry, which
    // works with either kind of build.
    bool info = true, custom = false, marker = false, printBody = false;
    std::optional<Key> key;
    std::string signingKey;
    FileFaults faults;
    // Holds an image until parsing is over, because --marker, --scramble or --version may still
    // follow and change how it is written.
    struct Pending {
        uint8_t type;
        uint32_t address;
        Bytes payload;
    };
    std::vector<Pending> images;
    std::vector<Block> extra;

    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Moves i on to the value, so the loop does not take it for an option. Each branch must
        // call it just once, or it would swallow the next option too.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value for " + opt);
            return argv[++i];
        };
        if (opt == "-h" || opt == "--help") {
            fputs(kUsage, stdout);
            return 0;
        } else if (opt == "-o") {
            out = value();
        } else if (opt == "--build") {
            recipe.build = static_cast<uint32_t>(number(opt, value(), 10));
        } else if (opt == "--version") {
            recipe.version = value();
        } else if (opt == "--serial") {
            // Read as hex with or without a 0x prefix: "1234" means 0x1234.
            recipe.serial = static_cast<uint32_t>(number(opt, value(), 16));
        } else if (opt == "--model") {
            recipe.model = value();
        } else if (opt == "--no-info") {
            info = false;
        } else if (opt == "--firmware-size") {
            recipe.firmwareSize = number(opt, value(), 0, 1ull << 30);
        } else if (opt == "--loader-size") {
            recipe.loaderSize = number(opt, value(), 0, 1ull << 30);
        } else if (opt == "--firmware-address") {
            recipe.firmwareAddress = static_cast<uint32_t>(number(opt, value()));
        } else if (opt == "--generic") {
            recipe.generic = true;
        } else if (opt == "--loader" || opt == "--firmware") {
            // Only the first colon separates the address; the source may hold more of them.
            const auto parts = split(value(), ':', 2);
            if (parts.size() != 2) fail(opt + " needs ADDRESS:SOURCE");
            images.push_back({opt == "--loader" ? kLoader : kFirmware,
                              static_cast<uint32_t>(number(opt, parts[0])), source(opt, parts[1])});
            custom = true;
        } else if (opt == "--marker") {
            marker = true;
        } else if (opt == "--serial-offsets") {
            const auto parts = split(value(), ':', 2);
            if (parts.size() != 2) fail(opt + " needs SERIAL:DESCRIPTOR");
            // A throwaway writer encodes the two addresses, so the layout of this block is defined
            // only in AddSerialOffsets.
            BirdWriter tmp;
            tmp.AddSerialOffsets(static_cast<uint32_t>(number(opt, parts[0])),
                                 static_cast<uint32_t>(number(opt, parts[1])));
            extra.push_back(tmp.blocks()[0]);
            custom = true;
        } else if (opt == "--loader-entry") {
            recipe.loaderEntry = static_cast<uint32_t>(number(opt, value()));
        } else if (opt == "--raw") {
            const auto parts = split(value(), ':', 3);
            if (parts.size() != 3) fail(opt + " needs TYPE:FLAGS:HEX");
            Block b;
            b.type = static_cast<uint8_t>(number(opt, parts[0], 0, 31));
            b.flags = static_cast<uint8_t>(number(opt, parts[1], 0, 7));
            b.body = hexBytes(opt, parts[2]);
            extra.push_back(b);
            custom = true;
        } else if (opt == "--scramble") {
            const auto parts = split(value(), ',', 4);
            if (parts.size() != 4) fail(opt + " needs four words");
            Key k;
            for (size_t w = 0; w < 4; ++w) k[w] = static_cast<uint32_t>(number(opt, parts[w]));
            key = k;
        } else if (opt == "--sign") {
            const std::string path = value();
            std::ifstream in(path, std::ios::binary);
            if (!in) fail("cannot read " + path + " for " + opt);
            signingKey.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } else if (opt == "--declared-blocks") {
            faults.declaredBlocks = static_cast<uint32_t>(number(opt, value()));
        } else if (opt == "--leftover") {
            // The fixed seed makes the extra bytes the same on every run.
            faults.leftover = PatternImage(number(opt, value(), 0, 1ull << 20), 99);
        } else if (opt == "--truncate-body") {
            faults.truncateBody = number(opt, value(), 0, 1ull << 30);
        } else if (opt == "--truncate-file") {
            faults.truncateFile = number(opt, value(), 0, 1ull << 30);
        } else if (opt == "--file-version") {
            // "0102" gives the bytes 01 and 02; the check on the byte count below refuses shorter
            // and longer texts.
            const Bytes v = hexBytes(opt, value());
            if (v.size() != 2) fail(opt + " needs four hex digits");
            faults.versionHigh = v[0];
            faults.versionLow = v[1];
        } else if (opt == "--signature") {
            faults.signature = value();
        } else if (opt == "--checksum") {
            faults.checksum = static_cast<uint32_t>(number(opt, value(), 16));
        } else if (opt == "--no-checksum") {
            faults.omitChecksum = true;
        } else if (opt == "--raw-body") {
            faults.rawBody = true;
        } else if (opt == "--level") {
            faults.compressionLevel = static_cast<int>(number(opt, value(), 10, 9));
        } else if (opt == "--print-body") {
            printBody = true;
        } else {
            fail("unknown option " + opt + " (see --help)");
        }
    }
    // Printing the body counts as output, so --print-body works without -o.
    if (out.empty() && !printBody) fail("no output file (-o FILE)");

    BirdWriter writer;
    // The size, firmware address and generic options have an effect only in this branch; the
    // custom one takes just the build details and loader entry from the recipe.
    if (!custom) {
        recipe.scrambleKey = key;
        if (!info) {
            // The standard build without its information block.
            const BirdWriter full = MakeFirmware(recipe);
            // A writer cannot drop a block once it is added, so the others are copied across in
            // their order.
            for (const Block& b : full.blocks())
                if (b.type != kInfo) writer.AddBlock(b);
        } else {
            writer = MakeFirmware(recipe);
        }
    } else {
        // One record serves all marked images. If the version text does not parse, its three
        // numbers stay 0 while the text is still stored.
        ImageMarker m;
        m.build = recipe.build;
        ParseVersion(recipe.version, m.major, m.minor, m.patch);
        m.version = recipe.version;
        m.model = recipe.model;
        m.serial = recipe.serial;
        for (Pending& p : images) {
            // Loader images get neither marker nor scrambling, whatever the options say.
            if (p.type == kLoader) {
                writer.AddLoader(p.address, p.payload);
                continue;
            }
            // Comes before scrambling so that the marker is found after descrambling. A short
            // image grows to hold it: 16 bytes become 0x100 + 64 = 320, zero-filled in between.
            if (marker) PutMarker(p.payload, kFirmwareMarkerOffset, m);
            if (key)
                writer.AddScrambledFirmware(p.address, p.payload, *key);
            else
                writer.AddFirmware(p.address, p.payload);
        }
        // Extra blocks come after all images, wherever they stood on the command line; the
        // information block and the loader entry follow them.
        for (const Block& b : extra) writer.AddBlock(b);
        if (info) writer.AddInfo({recipe.build, recipe.version, recipe.serial, recipe.model});
        if (recipe.loaderEntry) writer.AddLoaderEntry(*recipe.loaderEntry);
    }

    if (!signingKey.empty()) {
        try {
            // Adds no block yet: Body appends the signature block when it runs, so it comes last
            // whatever was added before.
            writer.SignWith(signingKey);
        } catch (const std::exception& e) {
            fail(std::string("--sign: ") + e.what());
        }
    }
    if (printBody) {
        // Shows the count, truncation and checksum faults, but not those of the header,
        // compression or file length, which only File applies.
        const Bytes body = writer.Body(faults);
        // Prints 32 bytes to a line and ends the last line too: 40 bytes make lines of 32 and 8.
        // An empty body prints nothing.
        for (size_t i = 0; i < body.size(); ++i)
            printf("%02X%s", body[i], (i % 32 == 31 || i + 1 == body.size()) ? "\n" : "");
    }
    if (!out.empty() && !writer.WriteTo(out, faults)) {
        fprintf(stderr, "bird-writer: cannot write %s: %s\n", out.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}
