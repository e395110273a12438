/*
 * Hands the command line to SignMain unchanged and exits with its status.
 */
#include "SignCommand.h"

int main(int argc, char** argv) {
    return SignMain(argc, argv);
}
