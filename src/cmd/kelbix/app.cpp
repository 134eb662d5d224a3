#include "cmd/kelbix/app.hpp"
namespace app { int Run(int, char**) { return 0; } }
