// The definitions of the compiled codec operations (Compiled.hpp), through the generic
// visitor rules and the generic record codec. Only the unit that compiles a type's codec
// includes this header, then instantiates `template struct zarn::codec::Compiled<T>;`.
#pragma once

#include "codec/Compiled.hpp"
#include "codec/GenericCodec.hpp"
#include "codec/Instances.hpp"

namespace zarn::codec {

template <class T>
Box Compiled<T>::perform(const Layer& layer, const T& x) {
  return HasHylo1<Rep<T>>::perform(layer, Generic<T>::from(x));
}

template <class T>
typename Compiled<T>::Layer Compiled<T>::hoist(const ContextChange& c, const Layer& layer) {
  return HasHylo1<Rep<T>>::hoist(c, layer);
}

template <class T>
Lazy<typename Compiled<T>::Layer> Compiled<T>::buildLayer() {
  return boxedBuildLayer<HasHylo1<Rep<T>>>();
}

template <class T>
GetT<Box> Compiled<T>::decode(const GenericDefaultHylo<T, Box>& visitor) {
  return decodeConstructorTagged<T, Box>(visitor);
}

template <class T>
GenericDefaultHylo<T, Unit> Compiled<T>::encoder(const ChunkConsumer& c) {
  return encodeTagged<T>(c);
}

}  // namespace zarn::codec

// Instantiations of single operations of Compiled<T>, for a type whose codec is too large to
// compile in one unit. Written at global scope; every operation of the type must be
// instantiated in exactly one unit (`template struct zarn::codec::Compiled<T>;` does all five).
#define ZARN_COMPILED_CODEC_PERFORM(T)                                                             \
  template zarn::codec::Box zarn::codec::Compiled<T>::perform(const zarn::codec::Compiled<T>::Layer&, \
                                                              const T&);
#define ZARN_COMPILED_CODEC_HOIST(T)                                                               \
  template zarn::codec::Compiled<T>::Layer zarn::codec::Compiled<T>::hoist(                        \
      const zarn::codec::ContextChange&, const zarn::codec::Compiled<T>::Layer&);
#define ZARN_COMPILED_CODEC_BUILD(T)                                                               \
  template zarn::codec::Lazy<zarn::codec::Compiled<T>::Layer> zarn::codec::Compiled<T>::buildLayer();
#define ZARN_COMPILED_CODEC_DECODER(T)                                                             \
  template zarn::codec::GetT<zarn::codec::Box> zarn::codec::Compiled<T>::decode(                   \
      const zarn::codec::GenericDefaultHylo<T, zarn::codec::Box>&);
#define ZARN_COMPILED_CODEC_ENCODER(T)                                                             \
  template zarn::codec::GenericDefaultHylo<T, zarn::codec::Unit> zarn::codec::Compiled<T>::encoder( \
      const zarn::codec::ChunkConsumer&);
