// What the suite's two client-side libraries offer in place of COM
// automation: objects made by ProgID, methods and properties called by name
// or by DISPID with variant arguments, UTF-16 texts, and HRESULT results
// (S_OK, S_FALSE, or a DISP_E_ code when the call itself is wrong). A C face
// of the same calls is in DispatchC.h. A library registers its
// classes when it is loaded: a program loads it with LoadServer (as COM
// loads an in-process server), or links it and calls its registration
// function, then creates the objects through ClassRegistry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TorvikServer {
namespace WexDispatch {

using HRESULT = int32_t;
using DISPID = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

class DispatchObject;
using DispatchPtr = std::shared_ptr<DispatchObject>;

// An argument or a result: empty (a null string), a 32- or 64-bit number, a
// text or an object (which may be null).
class Variant {
 public:
  enum class Type { Empty, Long, LongLong, String, Object };

  Variant() = default;
  // Implicit, as values turn into VARIANTs.
  Variant(int32_t value) : type_(Type::Long), long_(value) {}
  Variant(int64_t value) : type_(Type::LongLong), long_(value) {}
  Variant(std::u16string value) : type_(Type::String), text_(std::move(value)) {}
  Variant(const char16_t* value) : Variant(std::u16string(value ? value : u"")) {}
  Variant(DispatchPtr value) : type_(Type::Object), object_(std::move(value)) {}

  Type type() const { return type_; }
  bool empty() const { return type_ == Type::Empty; }
  // The value of a Long; 0 for any other type.
  int32_t asLong() const { return type_ == Type::Long ? static_cast<int32_t>(long_) : 0; }
  // The value of a Long or a LongLong; 0 for any other type.
  int64_t asLongLong() const {
    return type_ == Type::Long || type_ == Type::LongLong ? long_ : 0;
  }
  // The text of a String; empty for any other type.
  const std::u16string& asString() const { return text_; }
  const DispatchPtr& asObject() const { return object_; }

 private:
  Type type_ = Type::Empty;
  int64_t long_ = 0;
  std::u16string text_;
  DispatchPtr object_;
};

// The kinds of a method's parameters, in order, as a type library states
// them. Besides its result (the [out, retval] of COM) a method may have
// further out parameters: the caller passes any variant in their place and,
// through InvokeByRef, gets what the method wrote there. An optional number
// may be left out at the end of the arguments (it is then 0).
enum class ParamKind { InString, InLong, InLongLong, InObject, Out, InLongOptional };

class DispatchObject {
 public:
  virtual ~DispatchObject();

  // Names compare without regard to ASCII case.
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID& id) const;
  // Checks the argument count and types (an empty argument is an empty
  // text, a 0 or a null object; a number given for a text is its decimal
  // text, a decimal text given for a number its value; a 32-bit number
  // widens, a 64-bit one narrows only when it fits), then calls the member.
  // The result is written when the member gave one, with S_OK or S_FALSE
  // (a member that reports S_FALSE with nothing to say leaves it as it was).
  // A property is read with no argument and written with one.
  HRESULT Invoke(DISPID id, const std::vector<Variant>& args, Variant* result = nullptr);
  HRESULT Invoke(const std::u16string& name, const std::vector<Variant>& args,
                 Variant* result = nullptr);
  // The same, and what the member wrote to its out parameters replaces the
  // arguments in their places.
  HRESULT InvokeByRef(DISPID id, std::vector<Variant>& args, Variant* result = nullptr);
  HRESULT InvokeByRef(const std::u16string& name, std::vector<Variant>& args,
                      Variant* result = nullptr);

  // The members by DISPID, ascending (for tools that list them).
  std::vector<std::pair<DISPID, std::u16string>> methods() const;

 protected:
  // The arguments converted to the parameter kinds (out parameters are
  // written in their places); out is the result.
  using Body = std::function<HRESULT(std::vector<Variant>& in, Variant& out)>;
  void defineMethod(DISPID id, std::u16string name, std::vector<ParamKind> params, Body body);
  // A property: get gives its value, put takes one argument of the kind
  // given; either may be missing (DISP_E_MEMBERNOTFOUND when used).
  using Getter = std::function<HRESULT(Variant& out)>;
  using Putter = std::function<HRESULT(const Variant& value)>;
  void defineProperty(DISPID id, std::u16string name, Getter get, ParamKind putKind = ParamKind::InString,
                      Putter put = nullptr);

 private:
  struct Method {
    DISPID id = 0;
    std::u16string name;
    std::vector<ParamKind> params;
    Body body;
    bool property = false;
    Getter get;
    Putter put;
  };
  HRESULT call(DISPID id, std::vector<Variant>& args, Variant* result, bool byRef);
  const Method* find(DISPID id) const;
  std::vector<Method> methods_;
};

class ClassRegistry {
 public:
  using Factory = std::function<DispatchPtr()>;
  // ProgIDs compare without regard to ASCII case; a second registration of
  // a ProgID replaces the first.
  static void registerClass(const std::string& progId, Factory factory);
  static HRESULT CreateObject(const std::string& progId, DispatchPtr& object);
  // Loads a library of classes (kept loaded for the process's life); false
  // with the loader's reason when it cannot be loaded.
  static bool LoadServer(const std::string& libraryPath, std::string* reason = nullptr);
};

}  // namespace WexDispatch
}  // namespace TorvikServer
