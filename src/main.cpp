/*
 * Hands control to the shell; the exit status is zero if `run` returns.
 */
#include "lib/run.hpp"

int main() { zemta::run(); }
