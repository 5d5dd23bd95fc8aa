// The loopback catalogue stand-in as a program, for script tests: serves each "TARGET=FILE"
// argument's file for that request target (a "*" target answers everything else), prints its
// base address on one line, and serves until standard input ends. "--delay-ms=N" first makes
// every answer wait N ms after its request arrived (a catalogue that stalls).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "testing/catalogue_server.h"

int main(int argc, char** argv) {
  testing_support::CatalogueServer server;
  std::chrono::milliseconds delay{0};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.starts_with("--delay-ms=")) {
      delay = std::chrono::milliseconds(std::stoll(arg.substr(11)));
      continue;
    }
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "expected TARGET=FILE, got %s\n", argv[i]);
      return 2;
    }
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "can't read %s\n", arg.substr(eq + 1).c_str());
      return 2;
    }
    std::stringstream body;
    body << in.rdbuf();
    auto answer = testing_support::Answer::json(body.str());
    answer.delay = delay;
    std::string target = arg.substr(0, eq);
    if (target == "*") {
      server.set_fallback(answer);
    } else {
      server.route(target, answer);
    }
  }
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
