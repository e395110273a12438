/*
 * Turns the words of a command line into a filled ModuleOptions or one error message. Small
 * helpers check numbers, addresses and versions, and write their result only when the text is
 * valid; parseModuleOptions walks the words once and stores values as it goes. Rules that span
 * several options are checked after the last word, because options may come in any order. A failed
 * parse leaves the structure partly filled, so use it only after a true result.
 */
#include "SimOptions.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "aVersion.h"

namespace tsim {

namespace {

// Signs are refused up front because strtoul accepts them and would turn -1 into a huge positive
// number. Empty text is refused because strtoul would read it as 0. With base 0 the prefix picks
// the base: 16, 0x10 and 020 all give sixteen.
bool sNumber(const std::string& text, int base, unsigned long max, unsigned long* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    // strtoul reports overflow through errno and does not clear it on success, so a stale error
    // would otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, base);
    // Text left after the digits fails the parse, so 12x is an error and not 12.
    if (errno || *end != '\0' || v > max) return false;
    *out = v;
    return true;
}

std::vector<std::string> sSplit(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep)) out.push_back(item);
    // getline yields no item after a final separator, so the empty one is added by hand. That
    // makes "1.2." three parts, the last of which then fails as a number.
    if (!text.empty() && text.back() == sep) out.push_back("");
    return out;
}

// Accepts even numbers from 2 to 254; 0, 3 and 256 fail.
bool sAddress(const std::string& text, uint8_t* out) {
    unsigned long v = 0;
    if (!sNumber(text, 0, 254, &v) || v == 0 || (v & 1)) return false;
    *out = static_cast<uint8_t>(v);
    return true;
}

}  // namespace

// Needs exactly three decimal parts of 0 to 255 each, so 2.10 and 2.10.256 both fail, and *packed
// is written only after all three have parsed.
bool parseVersion(const std::string& text, uint32_t* packed) {
    std::vector<std::string> parts = sSplit(text, '.');
    unsigned long v[3];
    if (parts.size() != 3) return false;
    for (int i = 0; i < 3; ++i)
        if (!sNumber(parts[i], 10, 255, &v[i])) return false;
    *packed = aVersion_Pack(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]),
                            static_cast<uint8_t>(v[2]));
    return true;
}

// The defaults in brackets are plain text, so changing a default elsewhere means changing it here
// too.
const char* moduleUsage() {
    return "usage: tessaroid-sim module [options]\n"
           "  identity:\n"
           "    --serial HEX          serial number, 8 hex digits (40F5849A)\n"
           "    --model N             model code (13)\n"
           "    --address N           module address, even, 2-254 (2)\n"
           "    --version X.Y.Z       firmware version (2.10.4)\n"
           "    --build N             firmware build number (1234)\n"
           "    --name TEXT           device name, at most 96 bytes (Tessaroid); a host sets at "
           "most 32\n"
           "  endpoints (at least one of --tcp and --pty):\n"
           "    --tcp HOST:PORT       TCP link, one host at a time; port 0 picks a free one\n"
           "    --pty                 serial link on a new pseudo-terminal (COBS + CRC-8 frames)\n"
           "    --announce[=IFADDR]   answer TCP/IP discovery on 232.2.2.2 UDP 9888\n"
           "  a router and the modules behind it:\n"
           "    --router-of ADDR:SERIAL[:MODEL[:VERSION[:BUILD]]]\n"
           "                          a module on this router's I2C bus (repeatable)\n"
           "  behaviour:\n"
           "    --heartbeat N         heartbeat interval in 100 ms units, 0 = none (10)\n"
           "    --block-size N        loader block size (256)\n"
           "    --load-base HEX       load base reported by the loader (10000000)\n"
           "    --features HEX        protocol features, system option 45 (80000000)\n"
           "    --no-uei-data         the loader refuses byte-array data (option 10)\n"
           "    --restart-ms N        time a restarting module stays away (300)\n"
           "    --stream-ms N         interval between stream samples (100)\n"
           "    --stream-source CMD:OPT:IDX:WIDTH[:SUB]\n"
           "                          an extra streamable value (repeatable)\n"
           "  faults:\n"
           "    --fault SPEC          KIND[=STEP][@WHICH][:ARG] (repeatable), see sim/README.md\n"
           "    --seed N              seed of the random fault choices (1)\n"
           "  --trace                 print every packet in and out on standard error\n";
}

// Expects *error to be empty on entry. The options below use it to tell a missing value, where
// value() has already written a message, from a bad one, where bad() still has to; a leftover
// message would hide the second kind.
bool parseModuleOptions(const std::vector<std::string>& args, ModuleOptions* o,
                        std::string* error) {
    ModuleConfig& m = o->device.module;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string inlineValue;
        bool hasInline = false;
        size_t eq = arg.find('=');
        // Splits at the first equals sign, so --name=a=b sets the name a=b. A value given as a
        // separate word is taken whole by value() and never reaches this split.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = arg.substr(eq + 1);
            arg.erase(eq);
            hasInline = true;
        }
        auto value = [&](std::string* out) {
            if (hasInline) {
                *out = inlineValue;
                return true;
            }
            // The next word is taken as the value whatever it looks like, and advancing i keeps
            // the loop from reading it again as an option.
            if (i + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            *out = args[++i];
            return true;
        };
        auto bad = [&](const std::string& v) {
            *error = "bad value for " + arg + ": '" + v + "'";
            return false;
        };
        std::string v;
        unsigned long n = 0;
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--trace") {
            o->trace = true;
        } else if (arg == "--pty") {
            o->server.pty = true;
        } else if (arg == "--no-uei-data") {
            m.ueiData = false;
        } else if (arg == "--announce") {
            o->server.announce = true;
            // The interface is optional, so it can be given only after an equals sign; a separate
            // word would be read as the next option.
            if (hasInline) o->server.announceInterface = inlineValue;
        } else if (arg == "--serial") {
            if (!value(&v) || v.size() != 8 || !sNumber(v, 16, 0xFFFFFFFFul, &n))
                return error->empty() ? bad(v) : false;
            m.serial = static_cast<uint32_t>(n);
        } else if (arg == "--model") {
            if (!value(&v) || !sNumber(v, 0, 255, &n)) return error->empty() ? bad(v) : false;
            m.model = static_cast<uint8_t>(n);
        } else if (arg == "--address") {
            if (!value(&v) || !sAddress(v, &m.address)) return error->empty() ? bad(v) : false;
        } else if (arg == "--version") {
            if (!value(&v) || !parseVersion(v, &m.version)) return error->empty() ? bad(v) : false;
        } else if (arg == "--build") {
            if (!value(&v) || !sNumber(v, 10, 0xFFFFFFFFul, &n))
                return error->empty() ? bad(v) : false;
            m.build = static_cast<uint32_t>(n);
        } else if (arg == "--name") {
            if (!value(&v)) return false;
            if (v.size() > SimModule::kFactoryNameCapacity) return bad(v);
            m.name = v;
        } else if (arg == "--tcp") {
            if (!value(&v)) return false;
            // Splits at the last colon. The host text is not checked until the server opens its
            // listener, and port 0 is allowed.
            size_t colon = v.rfind(':');
            if (colon == std::string::npos || !sNumber(v.substr(colon + 1), 10, 65535, &n))
                return bad(v);
            o->server.tcp = true;
            o->server.tcpHost = v.substr(0, colon);
            o->server.tcpPort = static_cast<uint16_t>(n);
        } else if (arg == "--router-of") {
            if (!value(&v)) return false;
            std::vector<std::string> f = sSplit(v, ':');
            ModuleConfig b;
            b.name = "";
            // The optional fields are positional: giving a version requires a model before it,
            // since an empty field fails as a number. Fields left off keep the ModuleConfig
            // defaults.
            if (f.size() < 2 || f.size() > 5 || !sAddress(f[0], &b.address) || f[1].size() != 8 ||
                !sNumber(f[1], 16, 0xFFFFFFFFul, &n))
                return bad(v);
            b.serial = static_cast<uint32_t>(n);
            if (f.size() > 2) {
                if (!sNumber(f[2], 0, 255, &n)) return bad(v);
                b.model = static_cast<uint8_t>(n);
            }
            if (f.size() > 3 && !parseVersion(f[3], &b.version)) return bad(v);
            if (f.size() > 4) {
                if (!sNumber(f[4], 10, 0xFFFFFFFFul, &n)) return bad(v);
                b.build = static_cast<uint32_t>(n);
            }
            b.heartbeatInterval = 0;  // behind a router only the router beats
            o->device.behind.push_back(b);
        } else if (arg == "--heartbeat") {
            if (!value(&v) || !sNumber(v, 0, 255, &n)) return error->empty() ? bad(v) : false;
            m.heartbeatInterval = static_cast<uint8_t>(n);
        } else if (arg == "--block-size") {
            // sNumber checks no lower bound, so zero is ruled out separately.
            if (!value(&v) || !sNumber(v, 0, 65535, &n) || n == 0)
                return error->empty() ? bad(v) : false;
            m.blockSize = static_cast<uint16_t>(n);
        } else if (arg == "--load-base") {
            if (!value(&v) || !sNumber(v, 16, 0xFFFFFFFFul, &n))
                return error->empty() ? bad(v) : false;
            m.loadBase = static_cast<uint32_t>(n);
        } else if (arg == "--features") {
            if (!value(&v) || !sNumber(v, 16, 0xFFFFFFFFul, &n))
                return error->empty() ? bad(v) : false;
            m.protocolFeatures = static_cast<uint32_t>(n);
        } else if (arg == "--restart-ms") {
            if (!value(&v) || !sNumber(v, 10, 60000, &n)) return error->empty() ? bad(v) : false;
            o->device.restartDelay = Millis(n);
        } else if (arg == "--stream-ms") {
            // Zero is refused because dueSamples would then find a sample due on each call.
            if (!value(&v) || !sNumber(v, 10, 60000, &n) || n == 0)
                return error->empty() ? bad(v) : false;
            o->device.streamInterval = Millis(n);
        } else if (arg == "--stream-source") {
            if (!value(&v)) return false;
            std::vector<std::string> f = sSplit(v, ':');
            unsigned long x[5] = {};
            // The field count is checked before the loop, which keeps k inside the five elements
            // of x.
            if (f.size() < 4 || f.size() > 5) return bad(v);
            for (size_t k = 0; k < f.size(); ++k)
                if (!sNumber(f[k], 0, 255, &x[k])) return bad(v);
            // Other widths have no type of their own in dueSamples, which treats anything but 1
            // and 2 as four bytes.
            if (x[3] != 1 && x[3] != 2 && x[3] != 4) return bad(v);
            StreamSource s;
            s.command = static_cast<uint8_t>(x[0]);
            s.option = static_cast<uint8_t>(x[1]);
            s.index = static_cast<uint8_t>(x[2]);
            s.width = static_cast<uint8_t>(x[3]);
            // 200:1:0:2:5 has five fields and so carries subindex 5; with four fields x[4] is
            // still 0 and the flag tells the two cases apart.
            s.hasSubindex = f.size() == 5;
            s.subindex = static_cast<uint8_t>(x[4]);
            o->streamSources.push_back(s);
        } else if (arg == "--fault") {
            if (!value(&v)) return false;
            Fault f;
            std::string why;
            if (!parseFault(v, &f, &why)) {
                *error = "bad fault '" + v + "': " + why;
                return false;
            }
            o->device.faults.push_back(f);
        } else if (arg == "--seed") {
            if (!value(&v) || !sNumber(v, 10, 0xFFFFFFFFul, &n))
                return error->empty() ? bad(v) : false;
            o->device.seed = static_cast<uint32_t>(n);
        } else {
            *error = "unknown option '" + args[i] + "'";
            return false;
        }
    }
    // Help skips the checks below, so --help works without an endpoint. An invalid word anywhere
    // on the line still fails in the loop.
    if (o->help) return true;
    if (!o->server.tcp && !o->server.pty) {
        *error = "give at least one endpoint: --tcp HOST:PORT or --pty";
        return false;
    }
    // Checked after the loop because --address may follow --router-of.
    for (const ModuleConfig& b : o->device.behind)
        if (b.address == m.address) {
            *error = "a module behind the router cannot share the router's address";
            return false;
        }
    return true;
}

}  // namespace tsim
