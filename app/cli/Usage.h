#ifndef UPDATER_USAGE_H
#define UPDATER_USAGE_H

#include <cstdio>

#include "UpdaterDisplayInterface.h"

#define UPDATER_VERSION_TEXT "2.12.2"

// The usage, its full help when `help`; to `out` (standard error after a
// refused command line, standard output when it was asked for).
void _display_usage(bool log_packages_given, bool help, FILE* out = stderr);
void _display_app_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);
// A command that acts on one device was given none: the same words for
// each, then the short usage. Returns the exit status (1).
int _missing_device(UpdaterDisplayInterface& display, const char* command);

#endif
