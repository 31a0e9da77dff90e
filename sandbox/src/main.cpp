/*
 * The entry point passes its command-line arguments to run_program and returns its result as the
 * exit status.
 */
#include "startup.hpp"

int main(int argc, char** argv) { return tandril::run_program(argc, argv); }
