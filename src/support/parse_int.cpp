#include "support/parse_int.hpp"
