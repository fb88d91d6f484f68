/*
 * Hands the arguments to process_main, which ends the process and does not return.
 */
#include "main/cli.hpp"

int main(int argc, char** argv) {
    lorvane::main::process_main(argc, argv);
}
