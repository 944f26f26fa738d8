// Entry of veltrane-desktop: the web-view shell.
#include "desktop/shell/run.hpp"

int main() { return vtr::shell::run(); }
