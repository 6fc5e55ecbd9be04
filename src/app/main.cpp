/*
 * Passes the command line to updater_main and exits with its result.
 */
#include "App.h"

int main(int argc, char** argv) { return updater_main(argc, argv); }
