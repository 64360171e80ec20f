// The program's entry: platform start-up, option parsing, role dispatch.
#pragma once

// Never returns: every path ends through _exit_cleanup.
[[noreturn]] void korvo_main(int argc, char** argv);
