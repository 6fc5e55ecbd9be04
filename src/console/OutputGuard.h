#pragma once

// Whoever reads the run's output must not decide whether a device gets
// flashed. Ignores SIGPIPE for the whole process, and puts a stream in place
// of stdout that drops everything once its reader is gone (EPIPE), so the run
// goes on to its end, its verification and its history record, and exits
// with its own status. Call once, before anything is written to stdout.
void _guard_output();
