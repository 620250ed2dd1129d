// The process entry: it only hands over to the run routine.
#include "app/app_run.hpp"

int main(int argc, char** argv) {
    return quill::app::enter_program(argc, argv);
}
