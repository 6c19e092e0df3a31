/*
 * Hands the process arguments to linkd::Main and returns its exit code.
 */
#include "cmd/linkd/linkd.h"

int main(int argc, char** argv) { return linkd::Main(argc, argv); }
