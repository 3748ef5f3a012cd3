#include "ferrobake/driver.h"

namespace ferrobake {

int RunMain(int, char**) { return kExitFailure; }

}  // namespace ferrobake
