// What the endpoints of the service share: its settings, the settings file
// (for the per-root keys read at request time), the databases and the
// cache of department trees.
#pragma once

#include "BizModel.h"
#include "BizSettings.h"
#include "TreeCache.h"
#include "common/HttpServiceShell.h"

namespace TorvikServer {
namespace WexBiz {

struct BizContext {
  explicit BizContext(const BizSettings& s) : settings(s), cache(s.cacheMaxBytes) {}
  BizContext(const BizContext&) = delete;
  BizContext& operator=(const BizContext&) = delete;

  BizSettings settings;
  WexCommon::AppConf conf;
  BizModel model;
  TreeCache cache;
};

}  // namespace WexBiz
}  // namespace TorvikServer
