#include "app/driver.h"

int main(int argc, char** argv) { return kavrin_main(argc, argv); }
