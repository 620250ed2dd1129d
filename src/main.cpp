// The process entry: it only hands over to the run routine.
#include "lib.hpp"

int main(int argc, char** argv) { return quill::lib::enter_program(argc, argv); }
