/*
 * Hands the process arguments to run_main and exits with its result.
 */
#include "main/app.hpp"

int main(int argc, char** argv) { return cvk::app::run_main(argc, argv); }
