// Entry of veltrane-runtime: the loopback bridge the desktop starts as a child.
#include "runtime/desktop_runtime/entry.hpp"

int main(int argc, char** argv) { return vtr::bridge::main_entry(argc, argv); }
