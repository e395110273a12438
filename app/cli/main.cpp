#include "UpdaterMain.h"

// The tool without the update server's client; the commands that need it
// run in the program of online_main.cpp.
int main(int argc, char** argv) {
    return UpdaterMain(argc, argv, nullptr);
}
