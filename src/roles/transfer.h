// The roles of a transfer once a stream exists: the client's run, the two
// server roles, the receiving side's split into generator and receiver, the
// end-of-run handshake and the totals exchange.
#pragma once

#include <string>

// Returns the larger of the client's own exit code and the child's.
int client_run(int f_in, int f_out, int child_pid, int argc, const char** argv,
               const char* dest_arg);
[[noreturn]] void launch_server_role(int f_in, int f_out, int argc, const char** argv);
[[noreturn]] void do_server_sender(int f_in, int f_out, int argc, const char** argv);
[[noreturn]] void server_recv(int f_in, int f_out, int argc, const char** argv);
// The server's side of the stream set up: descriptors, negotiation, output
// frames.
void enter_server_stream(int f_in, int f_out);
// A receiving server's reading before the transfer: its rules, the first
// file list (and the next where that decides the destination's shape), the
// destination settled. Returns the local name of a lone file, or "".
std::string receive_server_lists(int f_in, int argc, const char** argv);
// Returns the receiver's exit code (in the generator).
int do_recv(int f_in, int f_out, const char* local_name);
void end_of_run_handshake(int f_in, int f_out);
void exchange_totals(int f);
// The receiver's way out once the generator asked it to stop.
[[noreturn]] void finish_on_usr2();
