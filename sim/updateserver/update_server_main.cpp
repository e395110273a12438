// update-server: the local update server on loopback.
//
//   update-server --root DIR [--port N] [--host 127.0.0.1|::1|localhost]
//                 [--cert FILE --key FILE]
//                 [--status N] [--first-line TEXT] [--empty-lines] [--crlf]
//                 [--drop-line N] [--empty-bird] [--bad-base64]
//                 [--delay-ms N] [--body TEXT] [--endless-body] [--trickle-ms N]
//                 [--only-op OP]
//
// Prints "Listening on <url>" once it accepts requests, then one line per
// request received ("GET /cgi/u?op=hi&rv=2& -> 200"); stops on SIGINT or
// SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "UpdateServer.h"

namespace {

void sUsage() {
    std::cerr << "usage: update-server --root DIR [--port N] [--host 127.0.0.1|::1|localhost]\n"
                 "                     [--cert FILE --key FILE]\n"
                 "                     [--status N] [--first-line TEXT] [--empty-lines] [--crlf]\n"
                 "                     [--drop-line N] [--empty-bird] [--bad-base64]\n"
                 "                     [--delay-ms N] [--body TEXT] [--endless-body]\n"
                 "                     [--trickle-ms N] [--only-op OP]\n"
                 "Serves <root>/<SERIAL>/<build>.bird (and optional fwid, jwt files and\n"
                 "<root>/recovery.txt) on the path /cgi/u.\n";
}

// Accepts a whole decimal number from 0 to 1000000000 and leaves value untouched otherwise. The
// end pointer rejects an empty text and trailing characters, as in "12x", and strtol clamps an
// overflowing number to a value above the limit, so that fails too.
bool sNumber(const char* text, int& value) {
    char* end = nullptr;
    const long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 0 || n > 1000000000) return false;
    value = static_cast<int>(n);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    updateserver::Options options;
    updateserver::Misbehaviour& m = options.misbehaviour;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        auto value = [&]() -> const char* { return argv[++i]; };
        bool ok = true;
        if (arg == "--root" && has_value)
            options.root = value();
        else if (arg == "--host" && has_value)
            options.host = value();
        else if (arg == "--port" && has_value)
            ok = sNumber(value(), options.port);
        else if (arg == "--cert" && has_value)
            options.cert_file = value();
        else if (arg == "--key" && has_value)
            options.key_file = value();
        else if (arg == "--status" && has_value)
            ok = sNumber(value(), m.status);
        else if (arg == "--first-line" && has_value)
            m.first_line = value();
        else if (arg == "--empty-lines")
            m.empty_lines = true;
        else if (arg == "--crlf")
            m.crlf = true;
        else if (arg == "--drop-line" && has_value)
            ok = sNumber(value(), m.drop_line);
        else if (arg == "--empty-bird")
            m.empty_bird = true;
        else if (arg == "--bad-base64")
            m.bad_base64 = true;
        else if (arg == "--delay-ms" && has_value)
            ok = sNumber(value(), m.delay_ms);
        else if (arg == "--endless-body")
            m.endless_body = true;
        else if (arg == "--trickle-ms" && has_value)
            ok = sNumber(value(), m.trickle_ms);
        else if (arg == "--only-op" && has_value)
            m.only_op = value();
        else if (arg == "--body" && has_value) {
            m.use_body = true;
            m.body = value();
        } else if (arg == "--help" || arg == "-h") {
            sUsage();
            return 0;
        } else
            ok = false;
        if (!ok) {
            std::cerr << "update-server: bad argument " << arg << "\n";
            sUsage();
            return 2;
        }
    }
    if (options.root.empty()) {
        sUsage();
        return 2;
    }
    struct stat root_info;
    if (stat(options.root.c_str(), &root_info) != 0 || !S_ISDIR(root_info.st_mode)) {
        std::cerr << "update-server: --root " << options.root << " is not a directory\n";
        return 2;
    }

    // Signals go to the main thread's sigwait, not to the serving threads.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    updateserver::UpdateServer server(options);
    server.SetLogger([](const std::string& line) {
        printf("%s\n", line.c_str());
        fflush(stdout);
    });
    try {
        server.Start();
    } catch (const std::exception& e) {
        std::cerr << "update-server: " << e.what() << "\n";
        return 1;
    }
    printf("Listening on %s\n", server.url().c_str());
    fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    server.Stop();
    return 0;
}
