// keyfilter: clones one keyboard through uinput, grabs it, and forwards its
// key presses and releases to the clone through the key filter.
#include "program.h"

int main(int argc, char **argv) {
    prepare_process();
    program p{};
    start_program(&p, argc, argv);
    if (p.end.kind == end_kind::running) {
        run_program(&p);
    }
    return end_program(&p);
}
