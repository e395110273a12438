#ifndef UPDATER_ONLINE_PROGRAM_H
#define UPDATER_ONLINE_PROGRAM_H

#include <string>

// The program that runs the commands reaching the update server: in the
// libexec directory beside an installed tool, or below the tool's own
// directory in its build tree. Empty when neither is there.
std::string OnlineProgramPath();

// Runs that program in this process's place with the same arguments (and
// so the same output and exit status). Returns only when it could not be
// started, with the reason in the operator's words.
std::string RunOnlineProgram(const char* const* argv);

#endif
