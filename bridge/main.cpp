// Program entry.
#include "bridge/jps/client.h"
#include "bridge/kylto/client.h"
#include "bridge/program.h"

// Registers the jps and kylto connectors, then returns what bridge::Main returns.
int main(int argc, char** argv) {
    bridge::jps::Register();
    bridge::kylto::Register();
    return bridge::Main(argc, argv);
}
