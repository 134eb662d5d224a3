#include "support/env_file.hpp"
