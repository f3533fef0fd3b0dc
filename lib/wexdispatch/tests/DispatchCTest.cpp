/*
 * Drives the C interface from creation to release with one small test object. The object's members
 * cover an out parameter, a property and a thrown exception, and the single test follows one
 * handle through them, clearing what the calls hand over.
 */
#include "wexdispatch/DispatchC.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wexdispatch/Dispatch.h"

using namespace TorvikServer::WexDispatch;

namespace {

class Echo : public DispatchObject {
 public:
  Echo() {
    defineMethod(1, u"Echo", {ParamKind::InString, ParamKind::InLongLong, ParamKind::Out},
                 [](std::vector<Variant>& in, Variant& out) {
                   // Fills the out slot with a fresh object, which the C side receives as a handle
                   // of its own.
                   in[2] = Variant(std::make_shared<Echo>());
                   out = Variant(in[0].asString() + u"/" +
                                 std::u16string(1, static_cast<char16_t>(u'0' + in[1].asLongLong() % 10)));
                   return S_OK;
                 });
    defineProperty(2, u"Value", [this](Variant& out) {
      out = Variant(value);
      return S_OK;
    }, ParamKind::InLong, [this](const Variant& v) {
      value = v.asLong();
      return S_OK;
    });
    defineMethod(3, u"Throws", {}, [](std::vector<Variant>&, Variant&) -> HRESULT {
      throw std::runtime_error("inside");
    });
  }
  int32_t value = 0;
};

TEST(DispatchC, CreateCallRelease) {
  ClassRegistry::registerClass("Test.CEcho", [] { return std::make_shared<Echo>(); });
  WexDispObject* o = nullptr;
  ASSERT_EQ(S_OK, WexDispCreateObject("test.cecho", &o));
  ASSERT_TRUE(o);
  // A non-null start value, never dereferenced, shows that a failed creation sets the pointer to
  // null.
  WexDispObject* none = reinterpret_cast<WexDispObject*>(1);
  EXPECT_EQ(REGDB_E_CLASSNOTREG, WexDispCreateObject("Test.Missing", &none));
  EXPECT_EQ(nullptr, none);

  char text[] = "\xE4\xB8\xAD";  // UTF-8 crosses the face
  // Zeroed variants are empty, and args[2] has to be: an out value is written back only into an
  // empty argument.
  WexDispVariant args[3] = {};
  args[0].type = WEXDISP_STRING;
  // This text is a local array, so args[0] is never passed to WexDispVariantClear.
  args[0].text = text;
  args[1].type = WEXDISP_LONG;
  args[1].number = 7;
  WexDispVariant result = {};
  ASSERT_EQ(S_OK, WexDispInvokeByName(o, "echo", args, 3, &result));
  ASSERT_EQ(WEXDISP_STRING, result.type);
  EXPECT_STREQ("\xE4\xB8\xAD/7", result.text);
  ASSERT_EQ(WEXDISP_OBJECT, args[2].type) << "the out parameter is filled";
  EXPECT_TRUE(args[2].object);
  // Releases the handle made for the out parameter; its count of 1 falls to 0.
  WexDispVariantClear(&args[2]);
  WexDispVariantClear(&result);
  EXPECT_EQ(WEXDISP_EMPTY, result.type);

  int32_t id = 0;
  ASSERT_EQ(S_OK, WexDispGetIDsOfNames(o, "VALUE", &id));
  WexDispVariant put = {};
  put.type = WEXDISP_LONG;
  put.number = 42;
  // The same id writes with one argument and reads with none.
  EXPECT_EQ(S_OK, WexDispInvoke(o, id, &put, 1, nullptr));
  EXPECT_EQ(S_OK, WexDispInvoke(o, id, nullptr, 0, &result));
  EXPECT_EQ(42, result.number);
  EXPECT_EQ(E_UNEXPECTED, WexDispInvokeByName(o, "Throws", nullptr, 0, &result)) << "no exception leaves";
  EXPECT_EQ(DISP_E_UNKNOWNNAME, WexDispInvokeByName(o, "Nothing", nullptr, 0, &result));

  // The count goes from 1 to 2, back to 1 and then to 0, where the handle is deleted.
  WexDispAddRef(o);
  WexDispRelease(o);
  WexDispRelease(o);
  char reason[64] = "x";
  EXPECT_EQ(0, WexDispLoadServer("/no/such/library.so", reason, sizeof reason));
  EXPECT_NE(std::string("x"), reason);
}

}  // namespace
