/*
 * Logs one line to show that the library links.
 */
#include <gtest/gtest.h>

#include "tarsel/log.h"

TEST(Smoke, LogLinks) { tarsel_log_info("test", "hello %d", 1); }
