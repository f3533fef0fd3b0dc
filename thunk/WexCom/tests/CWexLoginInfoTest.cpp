/*
 * Checks the login information object through Invoke: the defaults of a new object, which
 * properties can be read or written, and when proxy settings are accepted. Values put through the
 * object land in the link settings behind it, which link() exposes.
 */
#include "CWexLoginInfo.h"

#include <gtest/gtest.h>

namespace TorvikServer {
namespace WexCom {
namespace {

// An empty argument list makes Invoke read the property; one argument writes it.
Variant get(CWexLoginInfo& info, const char16_t* name) {
  Variant r;
  EXPECT_EQ(S_OK, info.Invoke(name, {}, &r));
  return r;
}

TEST(CWexLoginInfo, DefaultsAndProperties) {
  CWexLoginInfo info;
  EXPECT_EQ(0, get(info, u"ServerPort").asLong());
  EXPECT_EQ(0, get(info, u"IsUseProxy").asLong());
  EXPECT_EQ(0, get(info, u"Level").asLong());
  EXPECT_EQ(u"", get(info, u"CompanyName").asString());
  EXPECT_EQ(S_OK, info.Invoke(u"LoginName", {u"li"}));
  EXPECT_EQ(S_OK, info.Invoke(u"ServerPort", {7000}));
  EXPECT_EQ(S_OK, info.Invoke(u"PasswordType", {-1}));
  EXPECT_EQ(-1, get(info, u"PasswordType").asLong());
  EXPECT_EQ(u"li", get(info, u"LoginName").asString());
  EXPECT_EQ(7000, info.link().serverPort);
  EXPECT_EQ(S_OK, info.Invoke(u"LoginFlag", {3}));
  // LoginFlag cannot be read through Invoke, so the stored value is checked on the link itself.
  EXPECT_EQ(3, info.link().loginFlag);
  Variant none;
  EXPECT_EQ(WexDispatch::DISP_E_MEMBERNOTFOUND, info.Invoke(u"LoginFlag", {}, &none)) << "put only";
  EXPECT_EQ(WexDispatch::DISP_E_MEMBERNOTFOUND, info.Invoke(u"Level", {4})) << "get only";
}

TEST(CWexLoginInfo, ProxySettingsOnceSetStay) {
  CWexLoginInfo info;
  // Each row lacks one needed value: the server, the port or the type. The call still returns
  // S_OK, so only IsUseProxy shows that nothing was taken.
  for (const auto& bad : std::vector<std::vector<Variant>>{{u"", 8080, 1, u"u", u"p"},
                                                           {u"proxy", 0, 1, u"u", u"p"},
                                                           {u"proxy", 8080, 0, u"u", u"p"}}) {
    EXPECT_EQ(S_OK, info.Invoke(u"SetProxyInfo", bad));
    EXPECT_EQ(0, get(info, u"IsUseProxy").asLong());
  }
  EXPECT_EQ(S_OK, info.Invoke(u"SetProxyInfo", {u"proxy", 8080, 1, u"u", u"p"}));
  // An incomplete call does not switch the proxy off; the values of the call before must survive
  // it.
  EXPECT_EQ(S_OK, info.Invoke(u"SetProxyInfo", {u"", 0, 0, u"", u""}));
  EXPECT_EQ(1, get(info, u"IsUseProxy").asLong());
  // One slot per output, in the order of SetProxyInfo's arguments.
  std::vector<Variant> out(5);
  EXPECT_EQ(S_OK, info.InvokeByRef(u"GetProxyInfo", out));
  EXPECT_EQ(u"proxy", out[0].asString());
  EXPECT_EQ(8080, out[1].asLong());
  EXPECT_EQ(1, out[2].asLong());
  EXPECT_EQ(u"u", out[3].asString());
  EXPECT_EQ(u"p", out[4].asString());
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
