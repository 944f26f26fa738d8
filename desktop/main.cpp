// Entry of veltrane-desktop: the web-view shell.
int main() { return 0; }
