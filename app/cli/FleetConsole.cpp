#include "FleetConsole.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int kBarWidth = 40;
const char* const kBar = "========================================";

}  // namespace

FleetConsole::FleetConsole(FILE* out, FILE* err, std::vector<uint32_t> serials, bool live)
    : out_(out), err_(err), live_(live) {
    for (uint32_t serial : serials) {
        Row row;
        row.serial = serial;
        rows_.push_back(row);
    }
}

std::string FleetConsole::rowText(const Row& row) const {
    char text[160];
    if (row.phase.empty()) {
        snprintf(text, sizeof(text), "%08X  %s", row.serial, row.idle);
        return text;
    }
    const double fraction =
        row.total == 0 ? 1.0 : static_cast<double>(row.done) / static_cast<double>(row.total);
    const int filled = static_cast<int>(kBarWidth * fraction);
    snprintf(text, sizeof(text), "%08X  %-8s [%.*s%*s] %3d%%", row.serial, row.phase.c_str(),
             filled, kBar, kBarWidth - filled, "", static_cast<int>(fraction * 100.0));
    return text;
}

// Moves back to the first device line and clears everything below it.
// With no lines there is nothing to go back over (and "\033[0F" would go
// up one line all the same).
void FleetConsole::erase() {
    if (!drawing() || !drawn_) return;
    fprintf(out_, "\033[%zuF\033[J", rows_.size());
    drawn_ = false;
}

void FleetConsole::draw() {
    if (!drawing()) return;
    erase();
    for (const Row& row : rows_) fprintf(out_, "%s\n", rowText(row).c_str());
    fflush(out_);
    drawn_ = true;
    last_draw_ = std::chrono::steady_clock::now();
}

void FleetConsole::progress(uint32_t serial, const char* phase, uint64_t done, uint64_t total) {
    // Keeps the fraction at 1 or below, so the padding width in `rowText` can't go negative.
    if (done > total) done = total;
    const std::string name = phase ? phase : "";
    for (Row& row : rows_) {
        if (row.serial != serial) continue;
        const bool starts = row.phase != name;
        row.phase = name;
        row.done = done;
        row.total = total;
        if (!live_) {
            if (starts)
                fprintf(out_, "%08X: %s, %llu bytes\n", serial, name.c_str(),
                        static_cast<unsigned long long>(total));
            return;
        }
        if (starts || done == total || !drawn_ ||
            std::chrono::steady_clock::now() - last_draw_ >= kRedrawInterval)
            draw();
        return;
    }
}

void FleetConsole::info_message(const char* text) {
    erase();
    fprintf(out_, "%s\n", text);
    if (live_) draw();
}

void FleetConsole::error_message(const char* text) {
    erase();
    // The two streams buffer separately, so the erase sequence has to leave `out_` before the
    // error text is written.
    fflush(out_);
    fprintf(err_, "%s\n", text);
    if (live_) draw();
}

void FleetConsole::add(uint32_t serial) {
    erase();
    Row row;
    row.serial = serial;
    row.idle = "starting";
    rows_.push_back(row);
    draw();
}

void FleetConsole::drop(uint32_t serial) {
    erase();
    rows_.erase(std::remove_if(rows_.begin(), rows_.end(),
                               [serial](const Row& row) { return row.serial == serial; }),
                rows_.end());
    draw();
}

void FleetConsole::finish() {
    // Clearing `live_` turns later `erase` calls into no-ops, which is what leaves the rows
    // standing.
    if (live_ && !drawn_) draw();
    live_ = false;
    drawn_ = false;
}
