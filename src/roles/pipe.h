// Child transports: the remote shell that runs the server on another
// machine, and the local server that a local copy starts as a second
// instance of this program.
#pragma once

#include <string>
#include <vector>

// Splits a remote-shell command into words: spaces separate words outside
// quotes; a quote character doubled inside its stretch is one literal quote.
// Returns false (with the quote character in *bad_quote) when a quote is not
// closed.
bool split_shell_words(const std::string& cmd, std::vector<std::string>* words, char* bad_quote);

// Builds the command line and starts the transport. Returns the child's pid,
// or -1 when no child is started (reading a batch). The descriptors are the
// protocol stream to the server.
int do_cmd(const char* shell_cmd, const std::string& host, const std::string& user,
           const std::vector<std::string>& remote_args, int* f_in, int* f_out);

// Builds the vector without starting anything (for tests and --debug=cmd).
std::vector<std::string> build_command(const char* shell_cmd, const std::string& host,
                                       const std::string& user,
                                       const std::vector<std::string>& remote_args);

void send_secluded_args(int fd, const std::vector<std::string>& args);
void show_command_line(const char* prefix, const std::vector<std::string>& args);
