/*
 * Hands the process's arguments to RunCommand, which ends the process itself.
 */
#include "front/front.h"

int main(int argc, char** argv) { RunCommand(argc, argv); }
