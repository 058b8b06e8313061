#include "app/driver.h"

namespace {

// The OpenMP runtime reads its wait policy when it is loaded, before main and
// before every constructor. The executable's pre-initialisation functions
// run before any shared library is initialised, so the program's default is
// in place from the first parallel region on.
void before_libraries(int argc, char** argv, char** envp) { restart_with_wait_policy(argc, argv, envp); }

__attribute__((section(".preinit_array"), used)) void (*const preinit_entry)(int, char**, char**) = before_libraries;

}  // namespace

int main(int argc, char** argv) { return kavrin_main(argc, argv); }
