#ifndef UPDATER_BIRD_CHECK_H
#define UPDATER_BIRD_CHECK_H

#include <string>

#include "TrustedKeys.h"
#include "UpdaterDisplayInterface.h"

// -C -f FILE: reads the BIRD file the way an update would and shows what it
// holds (build information, serial number or "generic" with its patch
// addresses, every block, its signature against `keys`). Returns 0 for a
// sound file; 1 after an error that says why the file would not be written
// (a signature that does not match the file among them).
int CheckBirdFile(UpdaterDisplayInterface& display, const std::string& path,
                  const TrustedKeys& keys = TrustedKeys());

// Why CheckBirdFile refuses the file, as its error message says it; empty
// for a sound file.
std::string BirdFileProblem(const std::string& path);

#endif
