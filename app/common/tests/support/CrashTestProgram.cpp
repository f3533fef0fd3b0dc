// A program built on the framework that fails on purpose, so the tests can
// read the crash report it leaves. The first argument says how:
//   segv  null write      fpe   integer division by zero
//   abort abort()         jump  call through a pointer outside every module
//   stack endless recursion
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/CrashReport.h"

extern "C" {

__attribute__((noinline)) void crashTestNullWrite(volatile int* p) { *p = 42; }

__attribute__((noinline)) int crashTestDivide(volatile int a, volatile int b) { return a / b; }

__attribute__((noinline)) int crashTestRecurse(volatile int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  if (depth >= 0) return crashTestRecurse(depth + 1) + pad[0];
  return pad[0];
}

}

int main(int argc, char** argv) {
  // The framework installs the writer before main; touching it keeps the
  // library linked.
  std::cout << TorvikServer::WexCommon::crashReportPath() << std::endl;
  const char* how = argc > 1 ? argv[1] : "segv";
  if (!std::strcmp(how, "segv")) crashTestNullWrite(nullptr);
  if (!std::strcmp(how, "fpe")) return crashTestDivide(1, 0);
  if (!std::strcmp(how, "abort")) std::abort();
  if (!std::strcmp(how, "jump")) {
    void (*f)() = reinterpret_cast<void (*)()>(0x10);
    f();
  }
  if (!std::strcmp(how, "stack")) return crashTestRecurse(0);
  return 0;
}
