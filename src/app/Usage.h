#pragma once
#include <cstdio>

// Writes the short usage, and with full the parameter help (with extended the
// extended help too) and the sample usage, to standard error.
void _display_usage(bool extended, bool full);
void _display_usage_to(FILE* out, const char* app_name, bool extended, bool full);
