// Child processes, run and their output read: the one place keyfilterctl
// and keyfilter-helper start another program.
#pragma once

#include <string>
#include <vector>

// What a descriptor gives until its end; the descriptor is closed.
std::string read_to_end(int fd);

// Runs a program (no shell: the arguments are taken as they are) and returns
// its standard output; status gets its exit status (-1 when it could not be
// run). Its standard error is ours (unless quiet): the tools' own errors
// reach the user.
std::string run(const std::vector<std::string> &argv, int *status = nullptr, bool quiet = false);

// Runs a tool whose failure stops the command; false after saying so.
bool run_checked(const std::vector<std::string> &argv);

// A child whose standard input is fed and whose standard error is read
// back, its standard output thrown away (keyfilter-pipe --counts).
struct fed_child {
    int pid = -1;
    int to = -1;   // its standard input
    int from = -1; // its standard error
};

// Starts program with args; false (errno set) when it cannot be started.
bool start_fed_child(const std::string &program, const std::vector<std::string> &args, fed_child *child);

// Closes its input, reads what it said until its end, and waits for it.
std::string finish_fed_child(fed_child *child);

