// The vantle program: compiles every .vt template under the folders it is
// given into a sibling Python module.
#include "driver/driver.h"

int main(int argc, char** argv) { return vantle::RunVantle(argc, argv); }
