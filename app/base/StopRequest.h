#ifndef UPDATER_STOP_REQUEST_H
#define UPDATER_STOP_REQUEST_H

// Ctrl+C while a device is being written: instead of ending the program in
// the middle of an exchange, the signal only asks the transfer to stop at
// its next exchange, so the device is left in a known state, its USB
// interface is released, and the operator is told what to run next.
//
// A StopScope catches SIGINT for its lifetime and restores what was there
// before; StopRequested tells whether one came since the outermost scope
// began. Scopes may be opened on several threads at once; a run that
// updates several devices holds the outermost one for all of them, so a
// device whose turn comes after Ctrl+C sees the request too.
class StopScope {
   public:
    StopScope();
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
};

bool StopRequested();

// Exit status of a program stopped by Ctrl+C (128 + SIGINT).
constexpr int kStoppedStatus = 130;

#endif
