// korvo: the program's one entry point.
#include "src/roles/entry.h"

int main(int argc, char** argv) { korvo_main(argc, argv); }
