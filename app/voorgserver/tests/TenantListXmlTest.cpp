/*
 * Fills a tenant in memory by hand and compares the XML lists it generates for add-ins, apps,
 * brands and custom faces with complete expected strings. Spacing, escaping and element order
 * therefore count, not just the values. The fixture's addin() and addinXml() mirror each other:
 * one sets the fixed field values and the other spells out the element they produce, so a value
 * changed in one must be changed in the other.
 */
#include <gtest/gtest.h>

#include "support/HandBuiltTenant.h"

using namespace directorytest;

namespace {

class TenantListXmlTest : public ::testing::Test {
 protected:
  // Stores the add-in in the tenant as well as returning it. The name, address and config hold
  // quotes, an ampersand and angle brackets on purpose, so each element built from them also tests
  // escaping.
  AddinItemPtr addin(const std::string& id, const std::string& app, int32_t platform, int32_t status,
                     int32_t isPublic = 0) {
    auto a = std::make_shared<AddinItem>();
    a->SetAddinId(id);
    a->SetAddinType(1);
    a->SetTypeInfo("t");
    a->SetAddinName("Say \"hi\"");
    a->SetTargetAddr("http://x/?a=1&b=\"2\"");
    a->SetTargetType(-2);
    a->SetIcon("i.png");
    a->SetConfig("<c/>");
    a->SetAppId(app);
    a->SetDesc("d");
    a->SetIndex(3);
    a->SetCreateDate("2020");
    a->SetPlatform(platform);
    a->SetStatus(status);
    a->SetIsPublic(isPublic);
    a->SetCode("code");
    a->SetNotifyType(4);
    a->SetTimerUrl("http://t");
    a->SetTimerPeriod(60);
    a->SetTimerStatus(1);
    t.tenant->AddAddinItem(a);
    return a;
  }
  // Platform, status and the public flag are not parameters because they leave no trace in the
  // element; they decide only whether an add-in is listed.
  static std::string addinXml(const std::string& id, const std::string& app, const std::string& appIcon,
                              const std::string& chat) {
    return "<a s1=\"" + id + "\" s2=\"1\" s3=\"t\" s4=\"Say &quot;hi&quot;\" s5=\"http://x/?a=1&amp;b=&quot;2&quot;\" "
           "s6=\"-2\" s7=\"i.png\" s8=\"&lt;c/&gt;\" s9=\"0\" s10=\"" + app + "\" s11=\"d\" s12=\"3\" s13=\"2020\" "
           "s14=\"code\" s15=\"4\" s16=\"http://t\" s17=\"60\" s18=\"1\" s19=\"" + appIcon + "\" s20=\"" + chat +
           "\"></a>";
  }

  HandBuiltTenant t{"LT"};
};

TEST_F(TenantListXmlTest, AddinsOfRoles) {
  AppItem app;
  // Lower case here and APP1 on the add-ins: the icon is still found, while s10 keeps the add-in's
  // own spelling.
  app.APP_ID = "app1";
  app.APP_ICON = "[webserver]/a.png";
  app.APP_SHOWIN_CHATLIST = "1";
  t.tenant->AddAppItem(app);
  addin("A1", "APP1", 1, 1);
  addin("A2", "NOAPP", 2, 0);
  addin("A3", "APP1", 1, 1);
  const auto powers = t.tenant->GetEmpPowerMgr();
  powers->AddEmpAddin("R1", "a1");
  powers->AddEmpAddin("R1", "A2");
  powers->AddEmpAddin("R2", "A3");
  // R1 is granted A1 too, so asking for both roles must not list it twice.
  powers->AddEmpAddin("R2", "A1");
  std::string xml;
  EXPECT_TRUE(t.tenant->GenAddinListXml("R9", xml));
  EXPECT_EQ("<l></l>", xml);
  EXPECT_TRUE(t.tenant->GenAddinListXml("R1", xml));
  EXPECT_EQ("<l>" + addinXml("A1", "APP1", "[webserver]/a.png", "1") + addinXml("A2", "NOAPP", "", "") + "</l>", xml)
      << "a disabled add-in is listed when the role is granted it; no app: empty s19 and s20";
  // The roles may come in another case and with a trailing semicolon.
  EXPECT_TRUE(t.tenant->GenAddinListXml("R1;r2;", xml));
  EXPECT_EQ("<l>" + addinXml("A1", "APP1", "[webserver]/a.png", "1") + addinXml("A2", "NOAPP", "", "") +
                addinXml("A3", "APP1", "[webserver]/a.png", "1") + "</l>",
            xml)
      << "every role of the header, each add-in once";
}

// A user gets the add-ins of his roles plus the public ones, cut down to one platform. On platform
// 1 that is A1 by grant and A4 as public; A2 belongs to platform 2 and A3 is disabled.
TEST_F(TenantListXmlTest, AddinsOfAUserOnOnePlatform) {
  t.user("U1", 0, {}, {"R1"});
  t.role("R1", "granted", 1, {});
  addin("A1", "", 1, 1);
  addin("A2", "", 2, 1);
  addin("A3", "", 1, 0, 1);  // public but disabled
  addin("A4", "", 1, 1, 1);  // public
  t.tenant->GetEmpPowerMgr()->AddEmpAddin("R1", "A1");
  t.tenant->GetEmpPowerMgr()->AddEmpAddin("R1", "A2");
  std::string xml;
  EXPECT_TRUE(t.tenant->GenUserAddinListXml("u1", 1, xml));
  EXPECT_EQ("<l>" + addinXml("A1", "", "", "") + addinXml("A4", "", "", "") + "</l>", xml);
  EXPECT_TRUE(t.tenant->GenUserAddinListXml("U1", 2, xml));
  EXPECT_EQ("<l>" + addinXml("A2", "", "", "") + "</l>", xml);
}

TEST_F(TenantListXmlTest, AppsBrandsAndFaces) {
  // Starts non-empty to show that the output is replaced and not appended to.
  std::string xml = "x";
  EXPECT_TRUE(t.tenant->GenAppListXml(xml));
  EXPECT_EQ("<l></l>", xml);
  EXPECT_TRUE(t.tenant->GenBrandListXml(xml));
  EXPECT_EQ("<l></l>", xml);
  // Faces differ from apps and brands: with none to list, the result is false and an empty string,
  // not an empty list element.
  EXPECT_FALSE(t.tenant->GenCusFaceListXml("U1", xml));
  EXPECT_EQ("", xml);

  const struct {
    const char* id;
    const char* icon;
  } apps[] = {{"A", "[webserver]/a.png"}, {"b", "b.png"}, {"C", ""}, {"D", "x[webserver]"}};
  // The icon gets the [webserver] prefix unless it already begins with it. So b.png becomes
  // [webserver]b.png, an empty icon becomes the bare prefix, and x[webserver], which has it at the
  // end, is prefixed again.
  for (const auto& a : apps) {
    AppItem app;
    app.APP_ID = a.id;
    app.APP_NAME = "N<" + std::string(a.id);
    app.APP_ICON = a.icon;
    app.APP_STATUS = "1";
    t.tenant->AddAppItem(app);
  }
  EXPECT_TRUE(t.tenant->GenAppListXml(xml));
  // The blanks before the equals signs from s6 on are part of the expected output.
  auto app = [](const char* id, const char* icon) {
    return std::string("<a s1=\"") + id + "\" s2=\"N&lt;" + id + "\" s3=\"" + icon +
           "\" s4=\"\" s5=\"\" s6 =\"\" s7 =\"\" s8 =\"1\" s9 =\"\" s10 =\"\" s11 =\"\" s12 =\"\"></a>";
  };
  EXPECT_EQ("<l>" + app("A", "[webserver]/a.png") + app("b", "[webserver]b.png") + app("C", "[webserver]") +
                app("D", "[webserver]x[webserver]") + "</l>",
            xml);

  auto brand = std::make_shared<BrandItem>();
  brand->SetBrandId("B1");
  brand->SetBrandName("Gold & co");
  brand->SetBrandDesc("d");
  brand->SetImagePath("/g.png");
  t.tenant->AddBrandItem(brand);
  EXPECT_TRUE(t.tenant->GenBrandListXml(xml));
  EXPECT_EQ("<l><p s1=\"B1\" s2=\"Gold &amp; co\" s3=\"d\" s4=\"/g.png\" /></l>", xml);

  auto face = std::make_shared<CusFaceItem>();
  face->SetGid("f2");
  face->SetUserId("u1");
  face->SetFileGuid("file");
  face->SetTip("<tip>");
  face->SetShortKey("'k");
  face->SetCreateDate(-5);
  face->SetFilePack(-1);
  t.tenant->AddCusFaceItem(face);
  // The face was stored for u1 and is found for U1.
  EXPECT_TRUE(t.tenant->GenCusFaceListXml("U1", xml));
  EXPECT_EQ("<l><f s1=\"f2\" s2=\"file\" s3=\"&lt;tip&gt;\" s4=\"&apos;k\" s5=\"-5\" s6=\"-1\" /></l>", xml);
}

}  // namespace
