// make_bfile <n> <m> <prefix>: writes a simulated <prefix>.bed/.bim/.fam.
#include <cstdio>
#include <string>

#include "bfile_sim.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <individuals> <markers> <prefix>\n", argv[0]);
        return 2;
    }
    bfile_sim::write_fileset(argv[3], std::stoull(argv[1]), std::stoull(argv[2]));
    return 0;
}
