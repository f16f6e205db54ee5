/*
 * Hands the command line to launcher_entry and exits with its result.
 */
#include "core/startup.hpp"

int main(int argc, char** argv) { return launcher::launcher_entry(argc, argv); }
