/*
 * Answers each key or signature request by running a separate program once: the request goes to
 * its standard input, and the answer comes back as output and exit status. The four builtins match
 * their arguments in stages and end in `runCipher`, which holds the whole exchange. Public-key and
 * verify contact the program while their result is evaluated; new-private-key and sign return an
 * action that contacts it at each run. Calls share no state but the static definition records.
 */
#include "src/Zarn/Script/BuiltinsCrypto.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "codec/Posix.hpp"
#include "codec/Show.hpp"
#include "jobs/Process.hpp"
#include "src/Zarn/Script/BuiltinsActions.hpp"
#include "src/Zarn/Script/BuiltinsCommon.hpp"

namespace zarn::script {

namespace {

constexpr std::size_t kRequestBuffer = 4096;
constexpr std::size_t kReadPiece = 65536;

// A slash would turn the program name into a path instead of a PATH lookup, and a zero would cut
// the name short where it is passed as a C string.
void checkCipherName(const std::string& cipher) {
  if (!cipher.empty() && cipher.find('/') == std::string::npos && cipher.find('\0') == std::string::npos) return;
  std::string message = "invalid cipher name ";
  codec::showsStringLiteral(message, cipher);
  message += ": it must be non-empty and hold neither \"/\" nor a zero character";
  throw CipherError(std::move(message));
}

}  // namespace

CipherResult runCipher(const std::string& cipher, const CryptoInput& request) {
  checkCipherName(cipher);
  jobs::ProcessSpec procDesc;
  procDesc.program = "zarn-cipher-" + cipher;
  procDesc.stdinStream = jobs::Stdio::pipe();
  procDesc.stdoutStream = jobs::Stdio::pipe();
  procDesc.stderrStream = jobs::Stdio::inherit();
  // Dropping the process on any failure below ends it and collects it in the background.
  jobs::Process program(procDesc);
  if (program.stdinPipe() < 0 || program.stdoutPipe() < 0) throw std::logic_error("CreatePipe didn't create pipes");

  // The request goes out through a small buffer, piece by piece as the encoder produces it.
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kRequestBuffer);
  // Clearing keeps the reserved capacity, so the buffer is not allocated again between flushes.
  auto flush = [&] {
    codec::writeAll(program.stdinPipe(), buffer.data(), buffer.size(), procDesc.program.c_str());
    buffer.clear();
  };
  encodeCryptoInput(request, [&](const codec::Bytes& piece) {
    // Flushing first keeps the bytes in order when a large piece skips the buffer: with 3 bytes
    // held and a piece of 65536, the 3 go out, then the piece directly. A piece of exactly 4096
    // still fits the emptied buffer.
    if (buffer.size() + piece.size() > kRequestBuffer) flush();
    if (piece.size() > kRequestBuffer) {
      codec::writeAll(program.stdinPipe(), piece.data(), piece.size(), procDesc.program.c_str());
    } else {
      buffer.insert(buffer.end(), piece.begin(), piece.end());
    }
  });
  flush();
  // The program reads up to the end of the stream; with this end left open it would wait for more
  // input while the loop below waits for its output.
  program.closeStdin();

  std::vector<std::uint8_t> output;
  std::vector<std::uint8_t> piece(kReadPiece);
  for (;;) {
    std::size_t n = codec::readSome(program.stdoutPipe(), piece.data(), piece.size(), procDesc.program.c_str());
    if (n == 0) break;
    // Checked before appending, so `output` never passes the bound; exactly 16777216 bytes are
    // still accepted.
    if (output.size() + n > kMaxCipherOutput) {
      throw CipherError(procDesc.program + " wrote more than " + std::to_string(kMaxCipherOutput) +
                        " bytes to its standard output");
    }
    output.insert(output.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  program.closeStdout();
  // Waiting comes after the output is drained, since a program blocked on a full pipe would never
  // exit.
  jobs::ExitStatus status = program.wait();
  return CipherResult{status.code(), codec::Bytes::adopt(std::move(output))};
}

namespace {

Term bytesTerm(codec::Bytes b) { return atomTerm(Atom{Atom::BS{std::move(b)}}); }

TermPattern<std::string> cipherPattern() { return atomPattern<AtomPattern::StringPattern>(); }
TermPattern<codec::Bytes> bytesPattern() { return atomPattern<AtomPattern::ByteStringPattern>(); }
TermPattern<MetaID> metaPattern() { return atomPattern<AtomPattern::MetaIDPattern>(); }

// The step that asks the cipher program and yields its output as a byte string.
TermAction outputOf(std::string cipher, CryptoInput request) {
  // The step owns its cipher name and request, so it can run after the arguments are gone. Only
  // the output is passed on; the exit status is dropped.
  return [cipher = std::move(cipher), request = std::move(request)] {
    return bytesTerm(runCipher(cipher, request).output);
  };
}

}  // namespace

const BuiltinDef& cryptoPublicKeyBuiltin() {
  using Args = std::pair<std::string, codec::Bytes>;
  static const BuiltinDef def = sharedBuiltin<Args>(
      "cryptoPublicKey", stage2(cipherPattern(), stage1(bytesPattern())),
      [](const Args& a) { return outputOf(a.first, CryptoInput{PublicKey{a.second}}); });
  return def;
}

const BuiltinDef& cryptoNewPrivateKeyBuiltin() {
  static const BuiltinDef def =
      sharedBuiltin<std::string>("cryptoNewPrivateKey", stage1(cipherPattern()), [](const std::string& cipher) {
        // Evaluating the builtin only builds the action; `outputOf` does its work when the action
        // runs.
        return pureAction(actionTerm("new private key", outputOf(cipher, CryptoInput{NewPrivateKey{}})));
      });
  return def;
}

const BuiltinDef& cryptoSignBuiltin() {
  using Args = std::pair<std::string, std::pair<codec::Bytes, MetaID>>;
  static const BuiltinDef def = sharedBuiltin<Args>(
      "cryptoSign", stage2(cipherPattern(), stage2(bytesPattern(), stage1(metaPattern()))), [](const Args& a) {
        // The data is encoded when the action runs, not when it is made.
        return pureAction(actionTerm("sign", [cipher = a.first, key = a.second.first, id = a.second.second] {
          // The trailing call runs the step at once, inside the action.
          return outputOf(cipher, CryptoInput{Sign{key, metaIdBytes(id)}})();
        }));
      });
  return def;
}

const BuiltinDef& cryptoVerifyBuiltin() {
  using Args = std::pair<std::string, std::pair<codec::Bytes, std::pair<MetaID, codec::Bytes>>>;
  static const BuiltinDef def = sharedBuiltin<Args>(
      "cryptoVerify",
      stage2(cipherPattern(), stage2(bytesPattern(), stage2(metaPattern(), stage1(bytesPattern())))),
      [](const Args& a) -> TermAction {
        return [a] {
          const auto& [pub, rest] = a.second;
          const auto& [id, sig] = rest;
          // Any nonzero code, a negated signal number included, gives Invalid; a failed exchange
          // throws and gives neither tag.
          CipherResult r = runCipher(a.first, CryptoInput{Verify{pub, metaIdBytes(id), sig}});
          return plainTerm(TermNode::Tagged{r.success() ? "Valid" : "Invalid", {}});
        };
      });
  return def;
}

}  // namespace zarn::script
