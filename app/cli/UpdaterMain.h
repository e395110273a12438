#ifndef UPDATER_MAIN_H
#define UPDATER_MAIN_H

struct OnlineCommands;

// The whole program: parse, prepare the store directory, run the requested
// commands in their fixed order. Returns the exit status (0 or 1). Without
// `online` a command line that has one of them runs in the program that
// has them (RunOnlineProgram).
int UpdaterMain(int argc, const char* const* argv, const OnlineCommands* online);

#endif
