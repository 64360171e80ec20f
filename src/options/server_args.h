// Quoting of arguments handed to a server through a remote shell.
#pragma once

#include <string>

// The value quoted for the remote shell, prefixed by "name=" when an option
// name is given (an empty name gives no prefix). With no name the value is a
// file name and file-name rules apply. remote_option marks a --remote-option
// argument, which is left alone under old-style arguments.
std::string quote_server_arg(const char* option_name, const std::string& value,
                             bool remote_option = false);

#include <vector>

// Appends the server command line built from this side's settings. The
// entries after an empty entry travel through the protocol (secluded
// arguments). Ends the run when more than 140 entries would be needed.
// secluded_args: the file arguments travel through the protocol (-s), so
// nothing is quoted for a shell.
void server_options(std::vector<std::string>* args, bool secluded_args);

