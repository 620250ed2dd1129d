#include "lib.hpp"

#include <cstdio>

namespace quill::lib {

int enter_program(int, char**) {
    // The window and its event loop come with the desktop layer.
    std::fputs("Quillmarch: das Programmfenster ist in diesem Stand noch nicht enthalten.\n", stderr);
    return 0;
}

}  // namespace quill::lib
