// Entry of veltrane-runtime: the loopback bridge the desktop starts as a child.
int main() { return 0; }
