/*
 * Polls for the gate file every 10 ms, at most 3000 times, after creating the marker beside it;
 * the variable is read once, on the first call.
 */
#include "AdministrationGate.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace TorvikServer {
namespace VOOrgServer {

void waitAtAdministrationGate() {
  static const char* const gate = std::getenv("WEX_TEST_ADMIN_GATE");
  if (!gate || !*gate) return;
  std::ofstream(std::string(gate) + ".held") << "";
  for (int i = 0; i < 3000 && !std::filesystem::exists(gate); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
