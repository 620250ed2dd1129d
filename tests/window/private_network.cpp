// Runs a command in a network namespace of its own with only loopback, up: the walk's mail
// servers need the fixed ports the account rules allow, and nothing of the machine may answer
// there.  usage: window_private_network COMMAND [ARGS...]
#include <unistd.h>

#include <cstdio>

#include "support/net.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: window_private_network COMMAND [ARGS...]\n", stderr);
        return 2;
    }
    if (auto entered = quill::test::enter_private_network(); !entered.ok()) {
        std::fprintf(stderr, "window_private_network: %s\n", entered.error().c_str());
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::perror("window_private_network");
    return 127;
}
