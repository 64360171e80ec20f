// Usage and version texts.
#pragma once

#include <cstdio>

void usage(std::FILE* f);
void daemon_usage(std::FILE* f);
// The version text; with machine_readable the JSON form.
void print_version(bool machine_readable);
