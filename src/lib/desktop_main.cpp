/*
 * Runs the desktop application; the exit status is 0 once run() returns.
 */
#include "lib/run.hpp"

int main() { tirn::run(); }
