/*
 * Prints messages as plain lines and draws a progress bar or spinner that keeps rewriting one
 * terminal line by means of carriage returns. progress turns byte counts into a fraction and a
 * label and passes them to update_progress, which does the drawing. The drawing methods do nothing
 * unless standard output is a terminal. The spinner's position is static, so it carries on across
 * calls and objects.
 */
#include "CLI_Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

unsigned char CLI_Display::s_spinner_frame = 0;

namespace {

const char* const kBar = "=====================================================================";
static_assert(sizeof("=====================================================================") - 1 ==
                  CLI_Display::kBarWidth,
              "the bar text is as wide as the bar");

const char* const kSpinnerFrames[8] = {".", "..", "...", "....", ".....", "....", "...", ".."};

void sBlankLine() {
    printf("\r%*s\r", CLI_Display::kBlankWidth, " ");
}

}  // namespace

CLI_Display::CLI_Display() {
    // Bar and spinner text ends without a newline, so a buffered stream could hold it back;
    // unbuffered, each step shows at once.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

bool CLI_Display::sOnTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

void CLI_Display::info_message(const char* text) {
    printf("%s\n", text);
}

void CLI_Display::error_message(const char* text) {
    fprintf(stderr, "%s\n", text);
}

void CLI_Display::display_progress(bool show) {
    // Only hiding has an effect: the bar appears with the first update_progress call.
    if (!sOnTerminal() || show) return;
    sBlankLine();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!sOnTerminal()) return;
    if (!(fraction >= 0.0)) fraction = 0.0;  // also catches NaN
    if (fraction > 1.0) fraction = 1.0;

    // A label takes room from the bar; a label too long for any bar leaves
    // an empty bar rather than a negative width.
    int usable = kBarWidth;
    // The four are the two parentheses and two spaces around the label. A 20-character label
    // leaves 69 - 20 - 4 = 45 columns; at 0.5 that is 22 filled, the arrow head and 22 blanks.
    if (label) usable = kBarWidth - static_cast<int>(strlen(label)) - 4;
    if (usable < 0) usable = 0;
    const int filled = static_cast<int>(usable * fraction);
    const int percent = static_cast<int>(fraction * 100.0);
    int padding = usable - filled - 1;
    // A full bar has no room left for the arrow head, which would make the padding -1.
    if (padding < 0) padding = 0;

    if (label)
        printf("\r (%s) [%.*s>%*s] (%3d%% ) ", label, filled, kBar, padding, "", percent);
    else
        printf("\r[%.*s>%*s] (%3d%% ) ", filled, kBar, padding, "", percent);
}

void CLI_Display::progress(uint32_t, const char* phase, uint64_t done, uint64_t total) {
    if (!sOnTerminal()) return;
    // Keeps the printed count from exceeding the total; a total of zero shows as a finished bar.
    if (total == 0 || done > total) done = total;
    const double fraction =
        total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    // The byte counts go where the label would be, so the line keeps its width.
    char counts[64];
    snprintf(counts, sizeof(counts), "%s %llu/%llu bytes", phase ? phase : "",
             static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
    update_progress(fraction, counts);
}

void CLI_Display::update_spinner(bool active, const char* label) {
    if (!sOnTerminal()) return;
    if (!active) {
        sBlankLine();
        return;
    }
    const char* frame = kSpinnerFrames[s_spinner_frame];
    if (label)
        printf("\r (%s) %s      \r", label, frame);
    else
        printf("\r %s      \r", frame);
    // Wraps within the eight frames, so the index is always valid for kSpinnerFrames.
    s_spinner_frame = static_cast<unsigned char>((s_spinner_frame + 1) % 8);
}
