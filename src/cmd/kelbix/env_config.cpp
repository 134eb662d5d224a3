#include "cmd/kelbix/env_config.hpp"
