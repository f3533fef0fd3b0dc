// What the suite's two client-side libraries offer in place of COM
// automation: objects made by ProgID, methods called by name or by DISPID
// with variant arguments, UTF-16 texts, and HRESULT results (S_OK, S_FALSE,
// or a DISP_E_ code when the call itself is wrong). A library registers its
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
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

class DispatchObject;
using DispatchPtr = std::shared_ptr<DispatchObject>;

// An argument or a result: empty (a null string), a 32-bit number, a text
// or an object.
class Variant {
 public:
  enum class Type { Empty, Long, String, Object };

  Variant() = default;
  // Implicit, as values turn into VARIANTs.
  Variant(int32_t value) : type_(Type::Long), long_(value) {}
  Variant(std::u16string value) : type_(Type::String), text_(std::move(value)) {}
  Variant(const char16_t* value) : Variant(std::u16string(value ? value : u"")) {}
  Variant(DispatchPtr value) : type_(Type::Object), object_(std::move(value)) {}

  Type type() const { return type_; }
  bool empty() const { return type_ == Type::Empty; }
  // The value of a Long; 0 for any other type.
  int32_t asLong() const { return type_ == Type::Long ? long_ : 0; }
  // The text of a String; empty for any other type.
  const std::u16string& asString() const { return text_; }
  const DispatchPtr& asObject() const { return object_; }

 private:
  Type type_ = Type::Empty;
  int32_t long_ = 0;
  std::u16string text_;
  DispatchPtr object_;
};

// The kinds of a method's parameters, in order, as a type library states
// them. A method has at most one out parameter, its result.
enum class ParamKind { InString, InLong };

class DispatchObject {
 public:
  virtual ~DispatchObject();

  // Names compare without regard to ASCII case.
  HRESULT GetIDsOfNames(const std::u16string& name, DISPID& id) const;
  // Checks the argument count and types (an empty argument is an empty
  // text; a number given for a text is its decimal text, a decimal text
  // given for a number its value), then calls the method. The result is
  // written only when the method returns S_OK and has one.
  HRESULT Invoke(DISPID id, const std::vector<Variant>& args, Variant* result = nullptr);
  HRESULT Invoke(const std::u16string& name, const std::vector<Variant>& args,
                 Variant* result = nullptr);

  // The methods by DISPID, ascending (for tools that list them).
  std::vector<std::pair<DISPID, std::u16string>> methods() const;

 protected:
  // The arguments converted to the parameter kinds; out is the result.
  using Body = std::function<HRESULT(const std::vector<Variant>& in, Variant& out)>;
  void defineMethod(DISPID id, std::u16string name, std::vector<ParamKind> params, Body body);

 private:
  struct Method {
    DISPID id;
    std::u16string name;
    std::vector<ParamKind> params;
    Body body;
  };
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
