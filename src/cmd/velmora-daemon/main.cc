/*
 * Hands the command line to velmora::Main and exits with its result.
 */
#include "velmora/velmora.h"

int main(int argc, char** argv) { return velmora::Main(argc, argv); }
