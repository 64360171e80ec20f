// Client start-up: classification of the non-option arguments into sources
// and a destination, and the choice of transport.
#pragma once

// Runs the client. Returns an exit code, or -1 when the client-server
// protocol did not start.
int launch_client_role(int argc, const char** argv);
