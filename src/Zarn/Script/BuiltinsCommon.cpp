#include "src/Zarn/Script/BuiltinsCommon.hpp"

#include <deque>
#include <mutex>

#include "src/Zarn/Script/TermMemo.hpp"
#include "src/Zarn/Script/TermRunner.hpp"

namespace zarn::script {

std::string fillName(std::string_view format, std::string_view text) {
  std::string out(format);
  auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, text);
  return out;
}

RawString stageLabel(const std::string& shortName) {
  // Formatted now: a short text costs less than keeping the computation that makes it.
  return RawString(fillName("<!%s>", shortName));
}

namespace {

// The function of a record of sharedValueBuiltin: it reads the one value, whatever the
// environment. A type of its own, so that sharedBuiltinValue tells such a record from any other.
struct SharedValueRead {
  const Lazy<Term>* value;
  Term operator()(const Env&) const { return value->demand(); }
};

}  // namespace

BuiltinDef sharedValueBuiltin(const std::string& internalName, std::function<Term()> make) {
  // The values live in one list that is never freed; a pointer into it is small and plain
  // enough for the record's function to hold in place.
  static std::mutex mutex;
  static auto* values = new std::deque<Lazy<Term>>;
  const Lazy<Term>* value = nullptr;
  {
    std::lock_guard lock(mutex);
    value = &values->emplace_back(std::move(make));
  }
  return BuiltinDef{RawString("builtin:" + internalName), SharedValueRead{value}};
}

const Term* sharedBuiltinValue(const BuiltinDef& def) {
  const auto* read = def.value.target<SharedValueRead>();
  return read ? &read->value->demand() : nullptr;
}

BuiltinDef ownValueBuiltin(const std::string& internalName, std::function<Term()> make) {
  Lazy<Term> value(std::move(make));  // copies of the handle share the one value
  return BuiltinDef{RawString("builtin:" + internalName), [value](const Env&) { return value.demand(); }};
}

Term customErrorTerm(std::string text, std::int64_t depth) {
  return errorTerm(TermError{depth, {}, ErrorShape{ErrorShape::CustomError{std::move(text)}}});
}

Term catchIOError(const std::function<Term()>& body) {
  try {
    return body();
  } catch (const CyclicEvaluation&) {
    throw;
  } catch (const EvaluationTooDeep&) {
    throw;
  } catch (...) {
    return ioErrorTerm(std::current_exception());
  }
}

}  // namespace zarn::script
