#include "support/logger.hpp"
