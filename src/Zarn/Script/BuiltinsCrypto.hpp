// Keys and signatures through outside cipher programs: the request record sent to a program, the
// one exchange with it (`runCipher`), and the four crypto builtins.
//
// A cipher program is the executable "zarn-cipher-" + cipher name, found on PATH. It reads one
// encoded request from its standard input up to the end of the stream, writes its answer (raw
// bytes) to its standard output and exits; for a verification its exit status is the answer
// (0: valid). Requests on the wire (one CBOR item, shortest-form headers):
//
//   | request       | bytes                                                   |
//   |---------------|---------------------------------------------------------|
//   | NewPrivateKey | C6 80                                                   |
//   | PublicKey     | C7, the private key as a byte string                    |
//   | Sign          | C8 82, the private key, the data (byte strings)         |
//   | Verify        | C9 83, the public key, the data, the signature          |
//
// The data of Sign and Verify is the 34-byte encoding of a metadata id (58 20 and the digest).
// ORDER CRYPTO: the variant order below fixes the tags.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "codec/Bytes.hpp"
#include "codec/Exception.hpp"
#include "codec/GetT.hpp"
#include "src/Zarn/Script/TermEnv.hpp"

namespace zarn::script {

struct NewPrivateKey {};
struct PublicKey {
  codec::Bytes privKey;
};
struct Sign {
  codec::Bytes sign_privKey;
  codec::Bytes sign_data;
};
struct Verify {
  codec::Bytes verify_pubKey;
  codec::Bytes verify_data;
  codec::Bytes verify_sig;
};
// ORDER CRYPTO: NewPrivateKey, PublicKey, Sign, Verify.
struct CryptoInput {
  std::variant<NewPrivateKey, PublicKey, Sign, Verify> value;
};

// Hands the request's encoding to `write` piece by piece, as the encoder produces it.
void encodeCryptoInput(const CryptoInput& request, const std::function<void(const codec::Bytes&)>& write);
// The decoder of one request (the cipher program's side).
const codec::GetT<CryptoInput>& decodeCryptoInput();

// The 34 bytes that stand for a metadata id in a request: its encoding as a byte string.
codec::Bytes metaIdBytes(const MetaID& id);

// A cipher program's exit: code 0 is success; another code is the exit status, or the negated
// signal number when a signal ended the program.
struct CipherResult {
  int exitCode = 0;
  codec::Bytes output;
  bool success() const { return exitCode == 0; }
};

// The most a cipher program may write to its standard output in one exchange; more ends the
// exchange with a CipherError and the program is ended.
inline constexpr std::size_t kMaxCipherOutput = std::size_t(16) << 20;

// A failure of the exchange that is not the operating system's: a cipher name that is empty or
// holds "/" or a zero character, an answer above kMaxCipherOutput.
class CipherError : public codec::MessageException {
public:
  using codec::MessageException::MessageException;
};

// Runs "zarn-cipher-" + cipher with no arguments, in the current directory, with this process's
// environment and standard error; writes the whole request to its standard input, closes it,
// reads its standard output to the end, then waits for it. A program that cannot be started
// raises std::system_error naming it; a failed write (the program went away early: EPIPE) or
// read raises std::system_error. On any failure the program is ended and collected in the
// background. The exit status and the output are returned, never judged.
CipherResult runCipher(const std::string& cipher, const CryptoInput& request);

// The definition records of "public-key", "io-new-private-key", "io-sign" and
// "signature-is-valid".
const BuiltinDef& cryptoPublicKeyBuiltin();
const BuiltinDef& cryptoNewPrivateKeyBuiltin();
const BuiltinDef& cryptoSignBuiltin();
const BuiltinDef& cryptoVerifyBuiltin();

}  // namespace zarn::script
