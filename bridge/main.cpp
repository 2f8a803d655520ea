// Program entry.
#include "bridge/program.h"

int main(int argc, char** argv) {
    return bridge::Main(argc, argv);
}
