// The test binary's main: owns libcurl's process-wide set-up, as the
// program's main does, for every test that makes a real HTTP exchange.
#include <gtest/gtest.h>

#include "kelvo/core/http/http_client.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const kelvo::core::http::ClientLibrary http_client;
  return RUN_ALL_TESTS();
}
