// Test helpers for the visitor framework: an event log, a counting context change and tracing
// visitors of generic representation nodes that record every callback in order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codec/Hylo.hpp"
#include "codec/HyloBytes.hpp"
#include "codec/HyloLeaf.hpp"

namespace zarn::codec::testing {

using Log = std::shared_ptr<std::vector<std::string>>;
inline Log newLog() { return std::make_shared<std::vector<std::string>>(); }
inline std::string joined(const Log& log) {
  std::string out;
  for (const auto& e : *log) {
    if (!out.empty()) out += ' ';
    out += e;
  }
  return out;
}

// A change that records "c" each time it performs a step.
inline ContextChange countingChange(const Log& log) {
  return ContextChange([log](const Fn<void()>& inner) {
    log->push_back("c");
    inner();
  });
}

// A visitor of lazy byte strings or texts that logs begin (with its length), each chunk (its
// bytes and the state) and end; the state counts the chunks.
inline LBS_Hylo<int> tracingChunks(const Log& log) {
  return {[log](std::optional<std::int64_t> n) -> Step<Box> {
            return [log, n] {
              log->push_back(n ? "begin" + std::to_string(*n) : "begin-");
              return Box(0);
            };
          },
          [log](Box s, Bytes x) -> Step<Box> {
            return [log, s, x] {
              log->push_back(x.toString() + "@" + std::to_string(s.get<int>()));
              return Box(s.get<int>() + 1);
            };
          },
          [log](Box s) -> Step<int> {
            return [log, s] {
              log->push_back("end@" + std::to_string(s.get<int>()));
              return s.get<int>();
            };
          }};
}

// Tracing visitors: every callback and continuation appends its name to the log; every result
// is the empty Box. Leaves are int64 fields, logged as their value.
template <class F> struct Tracer;

template <> struct Tracer<U1> {
  static U1_Hylo<Box> make(const Log& log, const std::string& id) {
    return {[log, id] {
      log->push_back(id + "unit");
      return Box();
    }};
  }
};
template <class L, class F> struct Tracer<M1<L, F>> {
  static M1_Hylo<L, F, Box> make(const Log& log, const std::string& id) {
    return mkFreeHylo<DefaultHylo1Of<F>, Box>(Tracer<F>::make(log, id),
                                               [](Box b) { return pure(std::move(b)); });
  }
};
template <> struct Tracer<K1<std::int64_t>> {
  static K1_Hylo<std::int64_t, Box> make(const Log& log, const std::string&) {
    return mkFreeHylo<DefaultHyloOf<std::int64_t>, Box>(
        SimpleHylo<std::int64_t, Box>{[log](std::int64_t x) -> Step<Box> {
          return [log, x] {
            log->push_back(std::to_string(x));
            return Box();
          };
        }},
        [](Box b) { return pure(std::move(b)); });
  }
};
// A field of a generically visited type is traced through that type's own representation.
template <GenericType C> struct Tracer<K1<C>> {
  static K1_Hylo<C, Box> make(const Log& log, const std::string& id) {
    return mkFreeHylo<DefaultHyloOf<C>, Box>(
        mkFreeHylo<DefaultHylo1Of<Rep<C>>, Box>(Tracer<Rep<C>>::make(log, id + "("),
                                                 [](Box b) { return pure(std::move(b)); }),
        [](Box b) { return pure(std::move(b)); });
  }
};
// The layer of one side of a product or sum: the side's tracer, its continuation logged.
template <class F> FreeHylo<DefaultHylo1Of<F>, Box> tracedSide(const Log& log, const std::string& id,
                                                              const std::string& side) {
  log->push_back(id + side);
  return mkFreeHylo<DefaultHylo1Of<F>, Box>(Tracer<F>::make(log, id + (side == "left" ? "L" : "R")),
                                             [log, id, side](Box b) {
                                               log->push_back(id + side + "K");
                                               return pure(std::move(b));
                                             });
}
inline Step<Box> tracedBegin(const Log& log, const std::string& name) {
  return [log, name] {
    log->push_back(name);
    return Box();
  };
}
template <class F, class G> struct Tracer<Prod<F, G>> {
  static Pair_Hylo<F, G, Box> make(const Log& log, const std::string& id) {
    return {tracedBegin(log, id + "begin"), [log, id](Box) { return tracedSide<F>(log, id, "left"); },
            [log, id](Box) { return tracedSide<G>(log, id, "right"); }};
  }
};
template <class F, class G> struct Tracer<Sum<F, G>> {
  static Union_Hylo<F, G, Box> make(const Log& log, const std::string& id) {
    return {tracedBegin(log, id + "lbegin"), [log, id](Box) { return tracedSide<F>(log, id, "left"); },
            tracedBegin(log, id + "rbegin"), [log, id](Box) { return tracedSide<G>(log, id, "right"); }};
  }
};

}  // namespace zarn::codec::testing
