// olvucli: the agent's service-control tool (see OlvuCli.h).
#include "tools/olvucli/OlvuCli.h"

int main(int argc, char** argv) { return olvucliMain(argc, argv); }
