#ifndef UPDATER_MAIN_H
#define UPDATER_MAIN_H

// The whole program: parse, prepare the store directory, run the requested
// commands in their fixed order. Returns the exit status (0 or 1).
int UpdaterMain(int argc, const char* const* argv);

#endif
