// Makes the stored form of an administrator's password for sys_admin.USER_PWD.
// The password is read from the first line of standard input (never from the
// command line, which every user of the machine can read).
//
//   voapiadminpwd [-i iterations] < password-file
#include <cstdlib>
#include <iostream>
#include <string>

#include "AdminAuth.h"

int main(int argc, char** argv) {
  using TorvikServer::VoApiServer::AdminAuth;
  unsigned long iterations = AdminAuth::kDefaultIterations;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-i" && i + 1 < argc) {
      char* end = nullptr;
      iterations = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || iterations == 0 || iterations > 10000000) {
        std::cerr << "voapiadminpwd: iterations must be 1 to 10000000\n";
        return 2;
      }
    } else {
      std::cerr << "usage: voapiadminpwd [-i iterations] < password\n";
      return 2;
    }
  }
  std::string password;
  std::getline(std::cin, password);
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) password.pop_back();
  if (password.empty()) {
    std::cerr << "voapiadminpwd: no password on standard input\n";
    return 1;
  }
  const std::string stored = AdminAuth::makeStored(password, static_cast<uint32_t>(iterations));
  if (stored.empty()) {
    std::cerr << "voapiadminpwd: the key derivation failed\n";
    return 1;
  }
  std::cout << stored << "\n";
  return 0;
}
