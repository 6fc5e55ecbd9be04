#pragma once

// The whole application run: parse, print the version line, prepare the
// store directory, run the commands in their fixed order. Returns the exit status.
int updater_main(int argc, const char* const* argv);
