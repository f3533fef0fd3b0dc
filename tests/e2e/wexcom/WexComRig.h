// The client library as a program outside the suite uses it: the installed
// libwexcom.so, loaded from a runtime tree in a temporary folder through the
// automation layer, its objects made by ProgID and called by member name.
// The library's own entry points (progress sink, time-outs) are found with
// dlsym, as a host finds them.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/ServerProcess.h"
#include "wexcom/WexCom.h"
#include "wexdispatch/Dispatch.h"

namespace wextest {

namespace wd = TorvikServer::WexDispatch;

class WexComRig {
 public:
  static WexComRig& instance() {
    static WexComRig rig;
    return rig;
  }
  const RuntimeTree& tree() const { return tree_; }
  std::string library() const { return library_; }

  wd::DispatchPtr create(const std::string& progId) {
    wd::DispatchPtr object;
    EXPECT_EQ(wd::S_OK, wd::ClassRegistry::CreateObject(progId, object)) << progId;
    return object;
  }
  void setTimeouts(int64_t connectMs, int64_t ioMs) { setTimeouts_(connectMs, ioMs); }
  void setProgressSink(WexComProgressSink sink, void* context) { setSink_(sink, context); }

 private:
  WexComRig() : tree_("wexcom") {
    tree_.addLibraries(WEXCOM_DEPENDENCIES);
    library_ = tree_.addProgram(WEXCOM_LIBRARY);
    std::string reason;
    if (!wd::ClassRegistry::LoadServer(library_, &reason)) ADD_FAILURE() << reason;
    setTimeouts_ = reinterpret_cast<decltype(&WexComSetTimeouts)>(::dlsym(RTLD_DEFAULT, "WexComSetTimeouts"));
    setSink_ = reinterpret_cast<decltype(&WexComSetProgressSink)>(::dlsym(RTLD_DEFAULT, "WexComSetProgressSink"));
    if (!setTimeouts_ || !setSink_) ADD_FAILURE() << "the library's entry points are missing";
  }

  RuntimeTree tree_;
  std::string library_;
  decltype(&WexComSetTimeouts) setTimeouts_ = nullptr;
  decltype(&WexComSetProgressSink) setSink_ = nullptr;
};

// A member's result; the HRESULT is checked against the expected one.
inline wd::Variant call(const wd::DispatchPtr& object, const std::u16string& name,
                        std::vector<wd::Variant> args = {}, wd::HRESULT expected = wd::S_OK) {
  wd::Variant result;
  const wd::HRESULT hr = object->Invoke(name, args, &result);
  EXPECT_EQ(expected, hr) << std::string(name.begin(), name.end());
  return result;
}

inline std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A login information object for a server on loopback.
inline wd::DispatchPtr loginInfo(uint16_t port, const std::string& login = "",
                                 const std::string& password = "") {
  wd::DispatchPtr info = WexComRig::instance().create("WexCom.WexLoginInfo");
  call(info, u"Server", {u"127.0.0.1"});
  call(info, u"ServerPort", {static_cast<int32_t>(port)});
  call(info, u"LoginName", {u16(login)});
  call(info, u"Password", {u16(password)});
  return info;
}

// Progress notices as the sink receives them.
struct Notices {
  struct Notice {
    uint64_t owner;
    std::string name, userParam;
    uint64_t total, done;
  };
  std::vector<Notice> list;
  static void sink(uint64_t owner, uint32_t message, const CmdProgressInfo* info, void* self) {
    if (message != WEXCOM_PROGRESS_MESSAGE) return;
    static_cast<Notices*>(self)->list.push_back({owner, info->name, info->userParam, info->total, info->done});
  }
  Notices() { WexComRig::instance().setProgressSink(&Notices::sink, this); }
  ~Notices() { WexComRig::instance().setProgressSink(nullptr, nullptr); }
  std::vector<uint64_t> done() const {
    std::vector<uint64_t> d;
    for (const auto& n : list) d.push_back(n.done);
    return d;
  }
};

}  // namespace wextest
