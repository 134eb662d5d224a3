// Rewrites a configuration file through WriteConfig, two contents in turn,
// until it is killed: the writer that ConfigFileTest kills at random moments,
// a program of its own because a forked copy of the test process could only
// exec.
//
//   kelbix-config-rewriter FILE TOKEN_A TOKEN_B
//
// writes ("a", "a", "1", "", {}, TOKEN_A) and ("b", "b", "2", "", {}, TOKEN_B)
// as identifier, activation code, id, connection string, peripherals and
// token, and prints "rewriting" once before the first write.
#include <cstdio>
#include <filesystem>
#include <string>

#include "kelbix/config.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: kelbix-config-rewriter FILE TOKEN_A TOKEN_B\n", stderr);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const std::string token_a = argv[2], token_b = argv[3];
  std::fputs("rewriting\n", stdout);
  std::fflush(stdout);
  for (;;) {
    (void)kelbix::WriteConfig("a", "a", "1", "", {}, token_a, file);
    (void)kelbix::WriteConfig("b", "b", "2", "", {}, token_b, file);
  }
}
