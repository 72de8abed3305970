// The process entry. Everything it runs is in main.cpp, which the unit tests
// link as a library to start the service in-process.
#include "viewer.h"

int main() { return runViewerServer(); }
