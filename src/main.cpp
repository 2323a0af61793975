/*
 * Entry point: passes the command line to launch_app and returns its result.
 */
#include "lib/launch_app.hpp"

int main(int argc, char** argv) { return zelvorn::launch_app(argc, argv); }
