/*
 * Passes the arguments to runCommandLine and exits with its result.
 */
#include "cli/commands.h"

int main(int argc, char** argv) { return mnemora::runCommandLine(argc, argv); }
