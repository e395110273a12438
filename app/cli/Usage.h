#ifndef UPDATER_USAGE_H
#define UPDATER_USAGE_H

#include "UpdaterDisplayInterface.h"

#define UPDATER_VERSION_TEXT "2.12.2"

void _display_usage(bool log_packages_given, bool help);
void _display_app_version(UpdaterDisplayInterface& display);
void _display_copyright(UpdaterDisplayInterface& display);

#endif
