// The process entry: it only hands over to the run routine.
#include "app/lib.hpp"

int main(int argc, char** argv) { return quill::lib::enter_program(argc, argv); }
