// The render-function generator: writes the Python render function of one
// component from its document tree. One generator serves one component of one
// module; every generator of a module shares the module's id counter, so the
// temporary names it invents (_b1, _l2, _fill3, ...) never repeat in a module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/util.h"

namespace vantle {

class TComponent;
class TDocument;
class TNode;
class TNodeList;
class TScope;
class TExprTranslator;

class TFuncGen {
 public:
  // `component` and the integer behind `counter` must outlive the generator;
  // the counter belongs to the module being assembled.
  TFuncGen(TComponent& component, int* counter);
  ~TFuncGen();
  TFuncGen(const TFuncGen&) = delete;
  TFuncGen& operator=(const TFuncGen&) = delete;

  // The whole render function: "def ...", one line per statement, ending
  // with the line feed of its `return` line. Call once.
  std::string Generate();

  // Advances the shared counter and returns its new value as decimal text.
  std::string NextId();
  // A translator over `text`, which starts at the 1-based source offset `pos`.
  std::unique_ptr<TExprTranslator> NewTranslator(std::string_view text, int pos, TScope& scope);
  // Takes over the filter / test flags of a translator that succeeded.
  void Absorb(const TExprTranslator& translator);
  // The Python text of one template expression.
  std::string Expr(std::string_view text, int pos, TScope& scope);

  // Emitters: each writes statements at the writer's current indent and
  // sends output through the append function named `appendName`.
  void EmitNodes(TWriter& w, const TNodeList& nodes, TScope& scope, std::string_view appendName);
  // EmitNodes, then `pass` when nothing was written.
  void EmitBody(TWriter& w, const TNodeList& nodes, TScope& scope, std::string_view appendName);
  // A nested output list _b<id> with its append _a<id>, filled from `nodes`.
  void EmitBuffer(TWriter& w, std::string_view id, const TNodeList& nodes, TScope& scope);
  void EmitIf(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitFilter(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitCall(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitSlot(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitFor(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);
  void EmitComponent(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName);

  bool UsesFilters = false;
  bool UsesTests = false;

 private:
  void EmitSet(TWriter& w, const TNode& node, TScope& scope);
  // Shared by EmitFilter and EmitCall: the body into a buffer, then the head
  // applied to the joined buffer.
  void EmitBlockOverBuffer(TWriter& w, const TNode& node, TScope& scope, std::string_view appendName,
                           bool isCall);
  [[noreturn]] void Fail(int pos, const std::string& message) const;

  TComponent& Component;
  const TDocument& Doc;
  int* Counter;
};

}  // namespace vantle
