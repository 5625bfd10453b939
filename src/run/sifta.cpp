#include "run/main.hpp"

#if defined(SIFTA_MIMALLOC)
#include <mimalloc.h>
#endif

int main(int argc, char **argv)
{
#if defined(SIFTA_MIMALLOC)
    // Pages freed go back to the system at once rather than 25 ms later:
    // the compile of a large pattern set frees and allocates in waves, and
    // keeping each wave's pages a while raises its peak by a tenth.
    mi_option_set(mi_option_decommit_delay, 0);
#endif
    return run_main(argc, argv);
}
