#include "UpdateServer.h"

#include <dirent.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "BirdFile.h"

namespace updateserver {

namespace {

std::string sSerialText(uint32_t serial) {
    // Eight digits and the terminating zero: 0x12AB becomes "000012AB", the form that also names
    // the device directory.
    char text[9];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

bool sReadFile(const std::string& path, std::string& contents) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    contents = buffer.str();
    return true;
}

// Text made of blanks only gives an empty string; line ends count as blanks, so a file's final
// newline does not reach the reply.
std::string sTrim(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string sBase64(const std::string& bytes) {
    // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
    // adds a zero byte that needs the extra place. Four bytes give 4 * (6 / 3) + 1 = 9 places, of
    // which the returned count, 8, is kept.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The URL alphabet replaces + and / by - and _, and the padding is dropped, as the parts of a JWT
// require.
std::string sBase64Url(const std::string& bytes) {
    std::string text = sBase64(bytes);
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

// A serial number as clients send it: exactly 8 hex digits.
bool sParseSerial(const std::string& text, uint32_t& serial) {
    // The length check also guarantees that the value fits 32 bits. On failure serial keeps the
    // caller's value.
    if (text.size() != 8 || text.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
        return false;
    serial = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 16));
    return true;
}

struct Build {
    uint32_t number;
    std::string file;
};

// N.bird files of a device directory, lowest build first.
std::vector<Build> sBuilds(const std::string& dir) {
    std::vector<Build> builds;
    DIR* d = opendir(dir.c_str());
    if (!d) return builds;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        const size_t dot = name.find(".bird");
        // The suffix must end the name and something must precede it: "12.bird" has its dot at 2
        // and 2 + 5 is its length, while "12.bird.tmp" is passed over.
        if (dot == 0 || dot == std::string::npos || dot + 5 != name.size()) continue;
        const std::string digits = name.substr(0, dot);
        // Nine digits reach at most 999999999, which fits uint32_t; longer names are skipped
        // instead of wrapping to another build number.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        builds.push_back({static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 10)), name});
    }
    closedir(d);
    // Sorting by number puts 10 after 9, where sorting by name would not; the "qu" request takes
    // the last entry as the newest build.
    std::sort(builds.begin(), builds.end(),
              [](const Build& a, const Build& b) { return a.number < b.number; });
    return builds;
}

std::string sVersion(const std::string& path) {
    try {
        // A file that fails verification, or whose reading throws, yields an empty version, so a
        // damaged build is still listed, as "12;" for build 12.
        if (!BirdFile::VerifyFile(path.c_str())) return {};
        return BirdFile(path.c_str()).GetVersion();
    } catch (const std::exception&) {
        return {};
    }
}

bool sLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

}  // namespace

std::string DefaultFirmwareId(uint32_t serial) {
    return "TS fw/" + sSerialText(serial);
}

// The three dot-separated parts of a JWT: a header naming no algorithm, the claims with the serial
// number, and a fixed text in the signature's place.
std::string DefaultToken(uint32_t serial) {
    return sBase64Url("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." +
           sBase64Url("{\"sn\":\"" + sSerialText(serial) + "\",\"features\":[\"sim\"]}") + "." +
           sBase64Url("local update server");
}

UpdateServer::UpdateServer(Options options) : options_(std::move(options)) {}

UpdateServer::~UpdateServer() {
    Stop();
}

std::string UpdateServer::url() const {
    const bool tls = !options_.cert_file.empty();
    // An IPv6 address needs brackets in a URL, or its colons would run into the one before the
    // port.
    const std::string host = options_.host == "::1" ? "[::1]" : options_.host;
    return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_) +
           "/cgi/u";
}

void UpdateServer::SetMisbehaviour(const Misbehaviour& misbehaviour) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.misbehaviour = misbehaviour;
}

void UpdateServer::SetRequestHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void UpdateServer::SetLogger(std::function<void(const std::string&)> logger) {
    std::lock_guard<std::mutex> lock(mutex_);
    logger_ = std::move(logger);
}

std::vector<std::string> UpdateServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Counts replies since the object was created, not since this call, and returns false if the
// timeout passes first. It relies on answered_, which rises later than the list of requests grows.
bool UpdateServer::WaitForRequests(size_t count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return answered_ >= count; });
}

// Returns true when the full time has passed and false when Stop cut it short. Finished requests
// also notify changed_, but the predicate sends the wait back to sleep until stopping_ is set.
bool UpdateServer::Delay(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
}

void UpdateServer::Start() {
    if (server_) return;
    if (!sLoopback(options_.host))
        throw std::runtime_error("update-server binds to loopback only, not " + options_.host);
    const bool tls = !options_.cert_file.empty() || !options_.key_file.empty();
    if (tls) {
        if (options_.cert_file.empty() || options_.key_file.empty())
            throw std::runtime_error("HTTPS needs both a certificate and a key");
        server_ = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(),
                                                       options_.key_file.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        server_.reset();
        throw std::runtime_error("cannot set up the server (certificate or key unusable)");
    }

    server_->Get("/cgi/u", [this](const httplib::Request& req, httplib::Response& res) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = hook_;
        }
        const std::string op = req.get_param_value("op");
        if (hook) hook(op);

        bool known = true;
        Reply reply = Answer(
            op,
            [&req](const char* key) {
                return req.has_param(key) ? req.get_param_value(key) : std::string();
            },
            known);
        int status = 200;
        std::string body;
        if (!known) {
            status = 400;
            body = "unknown request\n";
        } else {
            body = Render(op, std::move(reply), status);
        }
        res.status = status;
        const Misbehaviour m = For(op);
        if (known && m.endless_body) {
            // Until the client hangs up or the server stops.
            res.set_chunked_content_provider(
                "text/plain", [this](size_t offset, httplib::DataSink& sink) {
                    static const std::string chunk(64 * 1024, 'A');
                    if (offset == 0 && !sink.write("ok\n", 3)) return false;
                    std::lock_guard<std::mutex> lock(mutex_);
                    return !stopping_ && sink.write(chunk.data(), chunk.size());
                });
        } else if (known && m.trickle_ms > 0) {
            const int interval = m.trickle_ms;
            res.set_chunked_content_provider(
                "text/plain", [this, body, interval](size_t offset, httplib::DataSink& sink) {
                    if (offset >= body.size()) {
                        sink.done();
                        return true;
                    }
                    return Delay(interval) && sink.write(body.data() + offset, 1);
                });
        } else {
            res.set_content(body, "text/plain");
        }
    });

    // Every request is recorded, whatever its path; the log line follows
    // once the reply has been written.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req.target);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        std::function<void(const std::string&)> logger;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++answered_;
            logger = logger_;
        }
        changed_.notify_all();
        if (logger) logger(req.method + " " + req.target + " -> " + std::to_string(res.status));
    });

    if (options_.port == 0) {
        port_ = server_->bind_to_any_port(options_.host);
    } else {
        port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
    }
    if (port_ <= 0) {
        server_.reset();
        throw std::runtime_error("cannot bind to " + options_.host);
    }
    listen_returned_ = false;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listen_returned_ = true;
    });
    // stop() is a no-op until the listening loop runs, so a server stopped
    // straight after starting would never end: wait for the loop (or for
    // its failure) before handing the server out.
    while (!server_->is_running() && !listen_returned_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_->is_running()) {
        thread_.join();
        server_.reset();
        throw std::runtime_error("the server did not start listening");
    }
}

void UpdateServer::Stop() {
    if (!server_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set and announced before the server is stopped, so that a request sleeping in Delay
        // returns at once. Otherwise the join below would have to wait until its delay had run
        // out. The server object goes last, since the thread uses it until it is joined.
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

UpdateServer::Reply UpdateServer::Answer(const std::string& op,
                                         const std::function<std::string(const char*)>& param,
                                         bool& known_op) {
    Reply reply;
    const std::string root = options_.root;
    uint32_t serial = 0;
    // A missing or malformed number leaves serial at 0, and device_dir then names 00000000. The
    // branches therefore test has_serial before they answer with anything from that directory.
    const bool has_serial = sParseSerial(param("sn"), serial);
    const std::string device_dir = root + "/" + sSerialText(serial);

    if (op == "hi") {
        reply.lines = {"ok"};
    } else if (op == "qu") {
        const std::vector<Build> builds = has_serial ? sBuilds(device_dir) : std::vector<Build>();
        if (builds.empty()) {
            reply.lines = {"error: no builds for device"};
        } else {
            std::string fwid;
            // The fwid file overrides the default identifier. "bird" repeats this lookup and
            // demands an exact match, so a client has to send back the text it received here.
            fwid = sReadFile(device_dir + "/fwid", fwid) ? sTrim(fwid) : DefaultFirmwareId(serial);
            reply.lines = {"ok", std::to_string(builds.back().number), fwid};
        }
    } else if (op == "builds") {
        if (!has_serial) {
            reply.lines = {"error: bad serial number"};
        } else {
            reply.lines = {"ok"};
            for (const Build& b : sBuilds(device_dir))
                reply.lines.push_back(std::to_string(b.number) + ";" +
                                      sVersion(device_dir + "/" + b.file));
        }
    } else if (op == "bird") {
        std::string fwid;
        fwid = sReadFile(device_dir + "/fwid", fwid) ? sTrim(fwid) : DefaultFirmwareId(serial);
        const std::string build = param("bld");
        std::string bytes;
        if (!has_serial || param("fw") != fwid) {
            // The serial number and firmware identifier are checked first, then no_cal, then the
            // build, so a request with several errors reports the earliest. Either value of no_cal
            // delivers the same file.
            reply.lines = {"error: unknown firmware identifier"};
        } else if (param("no_cal") != "true" && param("no_cal") != "false") {
            reply.lines = {"error: no_cal must be true or false"};
        } else if (build.empty() || build.find_first_not_of("0123456789") != std::string::npos ||
                   !sReadFile(device_dir + "/" + build + ".bird", bytes)) {
            reply.lines = {"error: no such build"};
        } else {
            reply.lines = {"ok", sBase64(bytes)};
        }
    } else if (op == "fix") {
        // The fingerprint arrives as four hex words separated by blanks.
        std::istringstream fp(param("fp"));
        std::string words[4];
        fp >> words[0] >> words[1] >> words[2] >> words[3];
        std::string table;
        // Stands as the answer unless a row matches, which covers a missing table and any brief
        // other than "true" too.
        reply.lines = {"error: unknown fingerprint"};
        if (param("brief") == "true" && sReadFile(root + "/recovery.txt", table)) {
            std::istringstream lines(table);
            std::string line;
            while (std::getline(lines, line)) {
                std::istringstream fields(line);
                std::string w[4], sn, bld;
                // A row needs four fingerprint words, a serial number and a build; shorter rows
                // and empty lines are skipped.
                if (!(fields >> w[0] >> w[1] >> w[2] >> w[3] >> sn >> bld)) continue;
                bool match = true;
                // Words are compared as numbers, so "1f" equals "0000001F". A missing word would
                // convert to 0 and match a zero in the table, hence the test for empty ones. The
                // first matching row wins.
                for (int i = 0; i < 4; ++i)
                    match = match &&
                            strtoul(w[i].c_str(), nullptr, 16) ==
                                strtoul(words[i].c_str(), nullptr, 16) &&
                            !words[i].empty();
                if (match) {
                    reply.lines = {"ok", sn, bld};
                    break;
                }
            }
        }
    } else if (op == "ent_jwt") {
        std::string token;
        if (!has_serial) {
            reply.lines = {"error: bad serial number"};
        } else {
            token = sReadFile(device_dir + "/jwt", token) ? sTrim(token) : DefaultToken(serial);
            reply.lines = {"ok", token};
        }
    } else {
        // Tells the handler to answer 400 in place of the empty reply.
        known_op = false;
    }
    return reply;
}

Misbehaviour UpdateServer::For(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Misbehaviour& m = options_.misbehaviour;
    return m.only_op.empty() || m.only_op == op ? m : Misbehaviour();
}

std::string UpdateServer::Render(const std::string& op, Reply reply, int& status) {
    Misbehaviour m = For(op);

    if (m.delay_ms > 0 && !Delay(m.delay_ms)) {
        status = 503;
        return "server stopping\n";
    }
    status = m.status;
    if (m.use_body) return m.body;
    std::vector<std::string>& lines = reply.lines;
    if (!lines.empty() && lines[0] == "ok") lines[0] = m.first_line;
    if (op == "bird" && lines.size() > 1) {
        if (m.empty_bird) lines[1].clear();
        if (m.bad_base64) lines[1] = "!!not*base64!!" + lines[1].substr(0, 2);
    }
    if (m.drop_line > 0 && static_cast<size_t>(m.drop_line) <= lines.size())
        lines.erase(lines.begin() + (m.drop_line - 1));

    const std::string end = m.crlf ? "\r\n" : "\n";
    std::string body;
    if (m.empty_lines) body += end;
    for (const std::string& line : lines) {
        body += line + end;
        if (m.empty_lines) body += end;
    }
    return body;
}

}  // namespace updateserver
