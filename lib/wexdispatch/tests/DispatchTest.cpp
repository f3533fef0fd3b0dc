/*
 * Checks the dispatch layer through small objects whose members are lambdas. Calls go in by id and
 * by name with arguments of matching, convertible and wrong types, and the tests look at the code
 * returned and at whether the result variable was written. A second object adds properties, out
 * parameters, optional numbers and object arguments. Creation by program id is covered as well.
 */
#include "wexdispatch/Dispatch.h"

#include <gtest/gtest.h>

using namespace TorvikServer::WexDispatch;

namespace {

// Joins a text and a number; S_FALSE (and no result) for an empty text.
class Joiner : public DispatchObject {
 public:
  Joiner() {
    defineMethod(1, u"Join", {ParamKind::InString, ParamKind::InLong},
                 [](const std::vector<Variant>& in, Variant& out) {
                   if (in[0].asString().empty()) return S_FALSE;
                   out = Variant(in[0].asString() + u":" +
                                 std::u16string(1, static_cast<char16_t>(u'0' + in[1].asLong())));
                   return S_OK;
                 });
    // The lambda holds this, so the count belongs to the object that defined the method.
    defineMethod(2, u"Nothing", {}, [this](const std::vector<Variant>&, Variant&) {
      ++calls;
      return S_OK;
    });
  }
  int calls = 0;
};

TEST(Dispatch, MethodsByNameAndByDispid) {
  Joiner j;
  DISPID id = 0;
  ASSERT_EQ(S_OK, j.GetIDsOfNames(u"jOIN", id));
  EXPECT_EQ(1, id);
  EXPECT_EQ(DISP_E_UNKNOWNNAME, j.GetIDsOfNames(u"Joins", id));

  Variant r;
  ASSERT_EQ(S_OK, j.Invoke(1, {u"a", 7}, &r));
  EXPECT_EQ(u"a:7", r.asString());
  ASSERT_EQ(S_OK, j.Invoke(u"join", {u"b", u"3"}, &r)) << "a decimal text for a number";
  // placeholder
  EXPECT_EQ(u"b:3", r.asString());
  ASSERT_EQ(S_OK, j.Invoke(u"Join", {5, 1}, &r)) << "a number for a text";
  EXPECT_EQ(u"5:1", r.asString());
  ASSERT_EQ(S_OK, j.Invoke(2, {}, nullptr));
  EXPECT_EQ(1, j.calls);
  EXPECT_EQ((std::vector<std::pair<DISPID, std::u16string>>{{1, u"Join"}, {2, u"Nothing"}}),
            j.methods());
}

TEST(Dispatch, AWrongCallIsRefusedAndAFalseResultWritesNothing) {
  Joiner j;
  // The start value stands in for a caller's old result; it must outlast S_FALSE without a value
  // as well as the refusals below.
  Variant r(u"kept");
  EXPECT_EQ(S_FALSE, j.Invoke(1, {Variant(), 1}, &r)) << "an empty argument is an empty text";
  EXPECT_EQ(u"kept", r.asString());
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, j.Invoke(1, {u"a"}, &r));
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, j.Invoke(2, {u"a"}, &r));
  EXPECT_EQ(DISP_E_TYPEMISMATCH, j.Invoke(1, {u"a", u"seven"}, &r));
  // An object has no text form, so it is refused where a string is wanted.
  EXPECT_EQ(DISP_E_TYPEMISMATCH, j.Invoke(1, {Variant(std::make_shared<Joiner>()), 1}, &r));
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, j.Invoke(3, {}, &r));
  EXPECT_EQ(DISP_E_UNKNOWNNAME, j.Invoke(u"Other", {}, &r));
  EXPECT_EQ(u"kept", r.asString());
}

TEST(Dispatch, ObjectsAreMadeByProgId) {
  ClassRegistry::registerClass("Test.Joiner.1", [] { return std::make_shared<Joiner>(); });
  DispatchPtr object;
  ASSERT_EQ(S_OK, ClassRegistry::CreateObject("test.JOINER.1", object));
  ASSERT_TRUE(object);
  Variant r;
  EXPECT_EQ(S_OK, object->Invoke(u"Join", {u"x", 2}, &r));
  DispatchPtr other;
  ASSERT_EQ(S_OK, ClassRegistry::CreateObject("Test.Joiner.1", other));
  // The factory runs on each creation, so two requests give two separate objects.
  EXPECT_NE(object, other) << "a new object each time";
  EXPECT_EQ(REGDB_E_CLASSNOTREG, ClassRegistry::CreateObject("Test.Missing", other));
}

}  // namespace

namespace {

// Members of every kind the layer carries.
class Kinds : public DispatchObject {
 public:
  Kinds() {
    defineProperty(1, u"Name", [this](Variant& out) {
      out = Variant(name);
      return S_OK;
    }, ParamKind::InString, [this](const Variant& v) {
      name = v.asString();
      return S_OK;
    });
    // Defined without a putter, so reading works while a call with an argument finds no member.
    defineProperty(2, u"ReadOnly", [](Variant& out) {
      // 2^40 does not fit 32 bits, so the value shows that the 64-bit type survives the trip.
      out = Variant(int64_t{1} << 40);
      return S_OK;
    });
    defineMethod(3, u"Split", {ParamKind::InLongLong, ParamKind::Out, ParamKind::Out},
                 [](std::vector<Variant>& in, Variant& out) {
                   const int64_t v = in[0].asLongLong();
                   // Upper and lower halves: 0x500000007 gives 5 here and 7 in the next slot.
                   in[1] = Variant(static_cast<int32_t>(v >> 32));
                   in[2] = Variant(static_cast<int32_t>(v & 0xFFFFFFFF));
                   out = Variant(u"split");
                   return S_OK;
                 });
    defineMethod(4, u"Take", {ParamKind::InObject, ParamKind::InLongOptional},
                 [](std::vector<Variant>& in, Variant& out) {
                   // Set before the return code is chosen, so the number comes back with S_FALSE
                   // too.
                   out = Variant(in[1].asLong());
                   return in[0].asObject() ? S_OK : S_FALSE;
                 });
    defineMethod(5, u"Narrow", {ParamKind::InLong}, [](std::vector<Variant>& in, Variant& out) {
      out = Variant(in[0].asLong());
      return S_OK;
    });
  }
  std::u16string name;
};

TEST(Dispatch, PropertiesOutParametersNumbersAndObjects) {
  Kinds k;
  EXPECT_EQ(S_OK, k.Invoke(u"name", {u"x"}));
  Variant r;
  EXPECT_EQ(S_OK, k.Invoke(1, {}, &r));
  EXPECT_EQ(u"x", r.asString());
  // The name is known, so the refusal is about the missing put and not DISP_E_UNKNOWNNAME.
  EXPECT_EQ(DISP_E_MEMBERNOTFOUND, k.Invoke(u"ReadOnly", {1})) << "no put";
  EXPECT_EQ(S_OK, k.Invoke(u"ReadOnly", {}, &r));
  EXPECT_EQ(Variant::Type::LongLong, r.type());
  EXPECT_EQ(int64_t{1} << 40, r.asLongLong());
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, k.Invoke(u"Name", {u"a", u"b"}));

  // The two empty entries must be there: Out parameters count as required, and their values come
  // back in these places.
  std::vector<Variant> args{int64_t{0x500000007}, Variant(), Variant()};
  EXPECT_EQ(S_OK, k.InvokeByRef(u"Split", args, &r));
  EXPECT_EQ(5, args[1].asLong());
  EXPECT_EQ(7, args[2].asLong());
  EXPECT_EQ(u"split", r.asString());
  // Plain Invoke still needs arguments for the Out parameters, but their values are dropped and
  // only the result returns.
  EXPECT_EQ(S_OK, k.Invoke(u"Split", {7, Variant(), Variant()}, &r)) << "a 32-bit number widens";

  // Starts at 9 so that the 0 expected below must have come from the omitted optional parameter.
  Variant n(9);
  EXPECT_EQ(S_FALSE, k.Invoke(u"Take", {Variant()}, &n)) << "an empty object argument is null";
  EXPECT_EQ(0, n.asLong()) << "a result comes with S_FALSE too";
  EXPECT_EQ(S_OK, k.Invoke(u"Take", {Variant(DispatchPtr(std::make_shared<Kinds>())), 3}, &n));
  EXPECT_EQ(3, n.asLong());
  EXPECT_EQ(DISP_E_TYPEMISMATCH, k.Invoke(u"Take", {u"text"}, &n));
  // The optional number may be left out, but the object before it may not.
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, k.Invoke(u"Take", {}, &n));
  EXPECT_EQ(S_OK, k.Invoke(u"Narrow", {int64_t{-5}}, &n));
  EXPECT_EQ(-5, n.asLong());
  // 2^33 lies above INT32_MAX and is refused, not cut down to its low 32 bits, which would be 0.
  EXPECT_EQ(DISP_E_OVERFLOW, k.Invoke(u"Narrow", {int64_t{1} << 33}, &n));
  // The text is 2^32: it parses as a 64-bit number first and then fails the same range check.
  EXPECT_EQ(DISP_E_OVERFLOW, k.Invoke(u"Narrow", {u"4294967296"}, &n));
}

}  // namespace
