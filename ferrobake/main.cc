/*
 * Passes the command line to RunMain, whose result becomes the exit status.
 */
#include "ferrobake/driver.h"

int main(int argc, char** argv) { return ferrobake::RunMain(argc, argv); }
