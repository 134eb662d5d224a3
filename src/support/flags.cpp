#include "support/flags.hpp"
