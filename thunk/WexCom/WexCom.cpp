/*
 * Registers the library's automation classes by name and passes the exported C calls on to the
 * settings. The initializer of kLoaded does the work at load: the environment is read first, then
 * the classes are registered.
 */
#include "wexcom/WexCom.h"

#include <memory>
#include <string>

#include "CADFileFind.h"
#include "CADSyncSession.h"
#include "CWexCmd.h"
#include "CWexLoginInfo.h"
#include "CWexMsg.h"
#include "CWexSyncSession.h"
#include "WexComSettings.h"

namespace TorvikServer {
namespace WexCom {

namespace {

template <typename T>
void registerClass(const std::string& name) {
  // Each registered name makes a new object per call of the factory, and the plain name and the
  // ".1" name share that factory.
  const auto factory = [] { return std::make_shared<T>(); };
  WexDispatch::ClassRegistry::registerClass("WexCom." + name, factory);
  WexDispatch::ClassRegistry::registerClass("WexCom." + name + ".1", factory);
}

void registerAll() {
  registerClass<CWexSyncSession>("WexSyncSession");
  registerClass<CWexMsg>("WexMsg");
  registerClass<CWexLoginInfo>("WexLoginInfo");
  registerClass<CADSyncSession>("ADSyncSession");
  registerClass<CWexCmd>("WexCmd");
  registerClass<CADFileFind>("ADFileFind");
  registerClass<CADFileItem>("ADFileItem");
}

// Loading the library reads its settings and registers its classes, as
// registration and DllMain did on Windows.
const bool kLoaded = (loadEnvironment(), registerAll(), true);

}  // namespace

}  // namespace WexCom
}  // namespace TorvikServer

extern "C" {

void WexComSetProgressSink(WexComProgressSink sink, void* context) {
  TorvikServer::WexCom::setProgressSink(sink, context);
}

void WexComSetTimeouts(int64_t connectMs, int64_t ioMs) {
  TorvikServer::WexCom::setTimeouts(connectMs, ioMs);
}

// Registers the classes again after the load has done so, thus the same names reach the registry
// more than once.
void WexComRegisterClasses(void) {
  (void)TorvikServer::WexCom::kLoaded;
  TorvikServer::WexCom::registerAll();
}

}  // extern "C"
