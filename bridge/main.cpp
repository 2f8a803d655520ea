// Program entry.
#include "bridge/jps/client.h"
#include "bridge/program.h"

int main(int argc, char** argv) {
    bridge::jps::Register();
    return bridge::Main(argc, argv);
}
