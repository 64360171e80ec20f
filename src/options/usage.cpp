// Usage and version texts.
#include "src/options/usage.h"

#include "src/util/log.h"

void usage(std::FILE* f) {
  std::fprintf(f,
               "korvo  version 3.5.2\n"
               "\n"
               "Usage: korvo [OPTION]... SRC [SRC]... DEST\n"
               "  or   korvo [OPTION]... SRC [SRC]... [USER@]HOST:DEST\n"
               "  or   korvo [OPTION]... SRC [SRC]... [USER@]HOST::DEST\n"
               "  or   korvo [OPTION]... SRC [SRC]... korvo://[USER@]HOST[:PORT]/DEST\n"
               "  or   korvo [OPTION]... [USER@]HOST:SRC [DEST]\n"
               "  or   korvo [OPTION]... [USER@]HOST::SRC [DEST]\n"
               "  or   korvo [OPTION]... korvo://[USER@]HOST[:PORT]/SRC [DEST]\n");
}

void daemon_usage(std::FILE* f) { std::fprintf(f, "Usage: korvo --daemon [OPTION]...\n"); }

void print_version(bool machine_readable) {
  if (machine_readable) {
    msg_printf(LC_INFO, "{\n  \"program\": \"korvo\",\n  \"version\": \"3.5.2\",\n  \"protocol\": \"33.0\"\n}\n");
    return;
  }
  msg_printf(LC_INFO, "korvo  version 3.5.2  protocol version 33\n");
}
