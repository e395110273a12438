#include "OnlineCommands.h"
#include "UpdaterMain.h"

// The whole tool, the commands that reach the update server included: the
// tool runs this program for those (from its libexec directory).
int main(int argc, char** argv) {
    return UpdaterMain(argc, argv, &kOnlineCommands);
}
