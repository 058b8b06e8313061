#include "app/driver.h"

// The wait policy of the OpenMP runtime is set before main by the start-up
// hook (startup.cpp), which is linked into this executable beside it.
int main(int argc, char** argv) { return kavrin_main(argc, argv); }
