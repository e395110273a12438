#include "JsonDisplay.h"

#include <cstdio>
#include <utility>

#include "BirdSignature.h"
#include "NumberText.h"

// Members keep the order they are written in: "type" first, as documented.
using json = nlohmann::ordered_json;

namespace {

std::string sSerialText(uint32_t serial) {
    // Eight hex digits and the terminating zero.
    char text[9];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

// A build as a number where it is one; a stored file named otherwise keeps
// its name.
json sBuild(const std::string& build) {
    const char* end = nullptr;
    const uint32_t number = WholeNumber(build.c_str(), 10, &end);
    // A result of 0 means the text is not taken as a number, so the JSON value stays a string.
    if (number == 0) return build;
    return number;
}

// The programs that hold a busy device: one object each, its name null
// when it cannot be read; null when the system names none.
json sHeldBy(const std::vector<HolderEvent>& holders) {
    if (holders.empty()) return nullptr;
    json all = json::array();
    for (const HolderEvent& h : holders)
        all.push_back(
            {{"pid", h.pid}, {"program", h.program.empty() ? json(nullptr) : json(h.program)}});
    return all;
}

json sDevice(const DeviceEvent& d) {
    json o = {{"type", "device"},
              {"serial", sSerialText(d.serial)},
              {"model", d.model},
              {"model_code", d.model_code},
              {"transport", d.transport}};
    if (!d.ip.empty()) o["ip"] = d.ip;
    if (d.error != 0) {
        o["error"] = d.error_text;
        o["error_code"] = d.error;
        if (d.held) o["held_by"] = sHeldBy(d.holders);
        return o;
    }
    o["version"] = d.version();
    o["build"] = d.build;
    o["address"] = d.address;
    o["router"] = d.router;
    // Zero bytes only pad the name's field.
    const std::string name = d.name.substr(0, d.name.find('\0'));
    if (!name.empty()) o["name"] = name;
    return o;
}

json sIdentity(bool known, const std::string& version, uint32_t build) {
    if (!known || build == 0) return nullptr;
    return {{"version", version}, {"build", build}};
}

}  // namespace

json OutcomeJson(const UpdateOutcome& o) {
    json error = nullptr;
    if (!o.error.empty()) error = o.error;
    json left = nullptr;
    if (o.touched) left = OutcomeLeftWord(o.left);
    json out = {{"type", "outcome"},
                {"serial", sSerialText(o.serial)},
                {"action", OutcomeActionWord(o.action)},
                {"from", sIdentity(o.from_known, o.from_version, o.from_build)},
                {"to", sIdentity(true, o.to_version, o.to_build)},
                {"error", error},
                {"left", left},
                {"seconds", o.seconds}};
    // Once the signing rules looked at the file.
    if (o.signature.checked) {
        out["signature"] = BirdSignature::StateName(o.signature.state);
        out["key"] = o.signature.key_id.empty() ? json(nullptr) : json(o.signature.key_id);
        out["allowed_unsigned"] = o.signature.allowed_unsigned;
    }
    if (o.held) out["held_by"] = sHeldBy(o.holders);
    return out;
}

JsonDisplay::JsonDisplay(FILE* out, FILE* err, std::string version)
    : out_(out), err_(err), version_(std::move(version)) {}

// Has to precede the other output: once a line has been written, the start line is out with the
// command "none" and this call no longer changes it.
void JsonDisplay::begin(const std::string& command) {
    std::lock_guard<std::mutex> lock(mutex_);
    command_ = command;
    writeStartLocked();
}

void JsonDisplay::writeStartLocked() {
    if (started_) return;
    // Set before writing, because `writeLocked` calls back into this method; otherwise the two
    // would recurse without end.
    started_ = true;
    writeLocked(
        {{"type", "start"}, {"schema", kSchema}, {"version", version_}, {"command", command_}});
}

void JsonDisplay::write(const json& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeLocked(object);
}

void JsonDisplay::writeLocked(const json& object) {
    if (finished_) return;
    writeStartLocked();
    // Bytes that are not UTF-8 (a device name may hold any) become U+FFFD
    // rather than failing the line.
    const std::string line = object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    fwrite(line.data(), 1, line.size(), out_);
    // Flushed per line so that a program reading a pipe sees events as they happen, not when a
    // buffer fills.
    fflush(out_);
}

int JsonDisplay::finish(int exit_status) {
    std::lock_guard<std::mutex> lock(mutex_);
    json result = {{"type", "result"}, {"ok", exit_status == 0}, {"exit", exit_status}};
    // The error set for the run comes first, then the first error shown, then a general text, so a
    // failed result has an error member even if nothing was reported.
    if (exit_status != 0)
        result["error"] = !result_error_.empty() ? result_error_
                          : first_error_.empty() ? "The command failed"
                                                 : first_error_;
    writeLocked(result);
    // Set after the result is written, since `writeLocked` drops objects once this is true. A
    // second call writes nothing but still returns its status.
    finished_ = true;
    return exit_status;
}

void JsonDisplay::set_result_error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_error_ = text;
}

void JsonDisplay::outcome(const UpdateOutcome& o) {
    {
        // Its turn is over: a station sees a new serial number with every
        // unit, for days.
        std::lock_guard<std::mutex> lock(mutex_);
        pace_.erase(o.serial);
    }
    write(OutcomeJson(o));
}

size_t JsonDisplay::paced_devices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pace_.size();
}

void JsonDisplay::arrived(uint32_t serial, const std::string& model) {
    write({{"type", "arrived"}, {"serial", sSerialText(serial)}, {"model", model}});
}

void JsonDisplay::arrived_rom(const std::string& node) {
    write({{"type", "arrived"}, {"rom", node}});
}

void JsonDisplay::history(const json& record) {
    json o = {{"type", "history"}};
    for (const auto& member : record.items())
        if (member.key() != "type") o[member.key()] = member.value();
    write(o);
}

void JsonDisplay::info_message(const char* text) {
    fprintf(err_, "%s\n", text);
}

void JsonDisplay::error_message(const char* text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Later errors are often consequences of the first, so they reach `err_` but do not
        // replace it.
        if (first_error_.empty()) first_error_ = text;
    }
    fprintf(err_, "%s\n", text);
}

void JsonDisplay::progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) {
    const std::string name = phase ? phase : "";
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::map<std::string, Pace>& phases = pace_[serial];
        auto found = phases.find(name);
        const bool end = done >= total;
        if (found != phases.end()) {
            Pace& pace = found->second;
            if (end ? pace.finished : now - pace.last < kProgressInterval) return;
        } else {
            found = phases.emplace(name, Pace()).first;
        }
        found->second.last = now;
        found->second.finished = end;
    }
    write({{"type", "progress"},
           {"serial", sSerialText(serial)},
           {"phase", name},
           {"done", done},
           {"total", total}});
}

void JsonDisplay::devices(const DeviceListEvent& list) {
    for (const DeviceEvent& d : list.devices) write(sDevice(d));
}

void JsonDisplay::builds(const BuildListEvent& list) {
    for (const BuildEvent& b : list.builds) {
        json o = {{"type", "build"},
                  {"serial", sSerialText(list.serial)},
                  {"build", sBuild(b.build)},
                  {"version", b.version}};
        if (!b.file.empty()) o["file"] = b.file;
        if (!b.sha256.empty()) o["sha256"] = b.sha256;
        if (!b.digest_state.empty()) o["digest"] = b.digest_state;
        if (!b.signature_state.empty()) {
            o["signature"] = b.signature_state;
            o["key"] = b.key_id.empty() ? json(nullptr) : json(b.key_id);
        }
        write(o);
    }
}

void JsonDisplay::downloaded(const DownloadEvent& download) {
    static const char* const kActions[] = {"downloaded", "already_stored", "would_download"};
    json o = {{"type", "download"},
              {"serial", sSerialText(download.serial)},
              {"build", download.build},
              {"file", download.file},
              {"action", kActions[download.action]}};
    if (download.action == DownloadEvent::Downloaded) o["bytes"] = download.bytes;
    write(o);
}

void JsonDisplay::token(const TokenEvent& token) {
    write({{"type", "token"}, {"serial", sSerialText(token.serial)}, {"token", token.token}});
}

void JsonDisplay::fingerprint(const FingerprintEvent& fingerprint) {
    json words = json::array();
    for (uint32_t word : fingerprint.words) words.push_back(sSerialText(word));
    write({{"type", "fingerprint"}, {"words", words}});
}

void JsonDisplay::bird(const BirdEvent& bird) {
    json blocks = json::array();
    for (const BirdBlockEvent& b : bird.blocks) {
        json block = {{"type", b.type}, {"bytes", b.bytes}};
        if (b.placed) block["address"] = b.address;
        blocks.push_back(block);
    }
    json o = {{"type", "bird"},          {"file", bird.file},   {"build", bird.build},
              {"version", bird.version}, {"model", bird.model}, {"serial", nullptr},
              {"blocks", blocks}};
    if (!bird.signature_state.empty()) {
        o["signature"] = bird.signature_state;
        o["key"] = bird.key_id.empty() ? json(nullptr) : json(bird.key_id);
    }
    if (bird.generic) {
        o["serial_offset"] = bird.serial_offset;
        o["descriptor_offset"] = bird.descriptor_offset;
    } else {
        o["serial"] = sSerialText(bird.serial);
    }
    write(o);
}

void JsonDisplay::updated(const UpdatedEvent& updated) {
    // Stays null when the earlier firmware is unknown, so `from` is present in both cases.
    json from = nullptr;
    if (updated.from_known)
        from = {{"version", updated.from_version}, {"build", updated.from_build}};
    write({{"type", "updated"},
           {"serial", sSerialText(updated.serial)},
           {"from", from},
           {"to", {{"version", updated.to_version}, {"build", updated.to_build}}},
           {"seconds", updated.seconds}});
}
