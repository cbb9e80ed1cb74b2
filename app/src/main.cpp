/*
 * Hands control to run(), which ends the process itself.
 */
#include "run.hpp"

int main() { mivo_app::run(); }
