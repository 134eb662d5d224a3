#include "support/syslog_client.hpp"
