#ifndef UPDATER_SIGN_COMMAND_H
#define UPDATER_SIGN_COMMAND_H

// tessaroid-sign: adds or replaces the signature of a BIRD file. Returns
// the exit status: 0 signed, 1 the file or the key was refused, 2 a
// command line that cannot be run.
int SignMain(int argc, const char* const* argv);

#endif
