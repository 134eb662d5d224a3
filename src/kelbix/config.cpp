#include "kelbix/config.hpp"
