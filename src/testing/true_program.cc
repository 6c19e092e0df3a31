// Exits 0 whatever it is given, as /bin/true does; built for the build's own processor.
int main() { return 0; }
