// Start-up hook of every executable built from these sources: the program
// and its test programs. The OpenMP runtime reads its wait policy when it is
// loaded, before main and before every constructor. An executable's
// pre-initialisation functions run before any shared library is initialised,
// so the short-spin default is in place from the first parallel region on,
// and a test program waits the way the program it tests does.
//
// This file is linked into each executable as an object of its own (a
// pre-initialisation entry in a static library would be dropped by the
// linker, since nothing refers to it).

#include "app/driver.h"

namespace {

void before_libraries(int argc, char** argv, char** envp) { restart_with_wait_policy(argc, argv, envp); }

__attribute__((section(".preinit_array"), used)) void (*const preinit_entry)(int, char**, char**) = before_libraries;

}  // namespace
