#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

const std::shared_ptr<const EnvContext>& Env::emptyEnvContext() {
  static const std::shared_ptr<const EnvContext> empty = std::make_shared<const EnvContext>();
  return empty;
}

Env firstEnv(std::string tempDir, WithSourceIDCache cache,
             std::shared_ptr<const ParseBuiltins<BuiltinDef>> builtins,
             std::shared_ptr<const realize::RealizeConfig> realizeConfig) {
  return Env{{},
             std::make_shared<const EnvContext>(EnvContext{std::string(),
                                                           std::move(tempDir),
                                                           {RawString(kWithSourceIDCacheLabel), std::move(cache)},
                                                           {RawString(kParseBuiltinsLabel), std::move(builtins)},
                                                           std::move(realizeConfig),
                                                           {}})};
}

Env scriptEnv(const Env& loader, std::string cwd) {
  return changeContext(Env{{}, loader.envContext}, [&](EnvContext& c) { c.envCWD = std::move(cwd); });
}

Env pushScope(const Env& env, Scope scope) {
  return Env{PList<Scope>::cons(std::move(scope), env.envDicts), env.envContext};
}

Env changeContext(const Env& env, const std::function<void(EnvContext&)>& change) {
  EnvContext context = *env.envContext;
  change(context);
  return Env{env.envDicts, std::make_shared<const EnvContext>(std::move(context))};
}

std::optional<Term> Scope::find(const std::string& name) const {
  const Map& m = fields();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return entry(it->second);
}

const Term* Scope::View::findField(const std::string& name) const {
  const Map& m = fields();
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

std::optional<Scope::Field> Scope::findField(const std::string& name) const {
  if (view_) {
    if (const Term* field = view_->findField(name)) return Field{field, view_.get()};
    return std::nullopt;
  }
  const Map& m = fields();
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  return Field{&it->second, nullptr};
}

void Scope::appendNames(std::vector<std::string>& names) const {
  for (const auto& binding : fields()) names.push_back(binding.first);
}

void Scope::addMissing(Map& all) const {
  for (const auto& [name, field] : fields())
    if (all.find(name) == all.end()) all.emplace(name, entry(field));
}

std::optional<Term> lookupVariable(const Env& env, const std::string& name) {
  for (const Scope& s : env.envDicts)
    if (std::optional<Term> found = s.find(name)) return found;
  return std::nullopt;
}

std::optional<Scope::Field> lookupField(const Env& env, const std::string& name) {
  for (const Scope& s : env.envDicts)
    if (std::optional<Scope::Field> found = s.findField(name)) return found;
  return std::nullopt;
}

std::vector<std::string> scopeNames(const Env& env) {
  std::vector<std::string> names;
  for (const Scope& s : env.envDicts) s.appendNames(names);
  return names;
}

TermError undefinedVariable(const Env& env, const std::string& name) {
  return TermError{0, {}, ErrorShape{ErrorShape::UndefinedVariable{name, scopeNames(env)}}};
}

Scope::Map visibleBindings(const Env& env) {
  Scope::Map all;
  for (const Scope& s : env.envDicts) s.addMissing(all);  // inner ones came first
  return all;
}

}  // namespace zarn::script
