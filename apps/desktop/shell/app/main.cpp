/*
 * Passes the command line to start(), which returns only if the event loop never ran.
 */
#include "apps/desktop/shell/app/start.hpp"

int main(int argc, char** argv) { return kw_shell::start(argc, argv); }
