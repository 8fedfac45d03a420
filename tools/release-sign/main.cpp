// vy-release-sign: the operators' tool for signing keys, signed envelopes and certificate pins.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/release.h"
#include "launcher/core/release/trust.h"
#include "tools/release-sign/content_out.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/keys_cmd.h"
#include "tools/release-sign/prune.h"
#include "tools/release-sign/publish_commands.h"
#include "tools/release-sign/rollback.h"
#include "tools/release-sign/signing.h"
#include "tools/release-sign/status.h"

namespace {

using vy::core::Error;
using vy::core::Result;

// Exit codes: 0 for success, 1 when the work failed, 2 when the arguments fit no command. Scripts
// can tell a bad call from a bad file by them.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageText =
    "usage:\n"
    "  vy-release-sign keygen OUT        make a key pair; private key to OUT\n"
    "  vy-release-sign sign KEY RELEASE.json  print the release envelope\n"
    "  vy-release-sign sign-content KEY CONTENT.json  print the content envelope\n"
    "  vy-release-sign verify PUBKEY ENVELOPE.json  verify; print the release\n"
    "  vy-release-sign pin CERT.pem      print a certificate's SPKI pin\n"
    "  vy-release-sign manifest DIR --channel C ...  the manifest of a game folder\n"
    "  vy-release-sign publish --key KEY M.json DIR OUT  sign and lay out a release\n"
    "  vy-release-sign nginx-config OUT  an nginx server block for OUT\n"
    "  vy-release-sign content --key KEY CONTENT.json ASSETS_DIR OUT  sign content\n"
    "  vy-release-sign prune OUT --keep N [--dry-run]  drop what no kept release uses\n"
    "  vy-release-sign status TARGET [--check]  what is live on a target\n"
    "  vy-release-sign rollback TARGET --to N --key KEY  make release N live again\n"
    "  vy-release-sign root-keygen OUT   make an offline root key pair\n"
    "  vy-release-sign keys draft|sign|publish ...  the root-signed key document\n";

// The whole file as it is on disk: envelopes sign these exact bytes.
Result<std::string> readWhole(const std::string& path) {
  // Streams need not set errno, so it is cleared first; a value left by an earlier call would
  // otherwise be reported as the cause. If it is still 0 after a failed open, ENOENT stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return vy::core::fail(vy::core::sysError(errno != 0 ? errno : ENOENT, "open", path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return vy::core::fail(vy::core::sysError(errno != 0 ? errno : EIO, "read", path));
  return bytes;
}

// Returns the exit code so that callers can report and leave in one statement. Messages go to
// stderr, which keeps stdout free for envelopes and other results.
int failWith(const Error& err) {
  std::cerr << "vy-release-sign: " << err.text() << '\n';
  return kFailed;
}

int keygen(const std::string& out) {
  auto key = vy::sign::generateKey();
  if (!key) return failWith(key.error());
  // The private key is saved before anything is printed, so a public key is never shown whose
  // private half was not stored.
  if (auto st = vy::sign::savePrivateKey(*key, out); !st) return failWith(st.error());
  std::cout << "public key: " << key->publicBase64() << '\n' << "key id: " << key->keyID() << '\n';
  // The reminder goes to stderr, so redirected output holds just the public key and its id.
  std::cerr << "keep " << out << " secret; add the public key as one line to launcher/core/trust/release-keys.txt "
            << "(or content-keys.txt for launcher content) and rebuild the launcher.\n";
  return 0;
}

// The shared course of sign and sign-content: load the key, read the document, sign, print. The
// callable takes the key pair and the document's bytes and returns the encoded envelope or an
// error; nothing reaches stdout unless each step worked.
template <class Sign>
int signFile(const std::string& keyPath, const std::string& docPath, Sign sign) {
  auto key = vy::sign::loadPrivateKey(keyPath);
  if (!key) return failWith(key.error());
  auto doc = readWhole(docPath);
  if (!doc) return failWith(doc.error());
  auto envelope = sign(*key, *doc);
  if (!envelope) return failWith(envelope.error());
  std::cout << *envelope << '\n';
  return 0;
}

int verify(const std::string& publicBase64, const std::string& envelopePath) {
  auto raw = vy::core::base64Decode(publicBase64);
  if (!raw) return failWith(vy::core::prefixed("public key is not base64", raw.error()));
  vy::core::Digest pub{};
  // Digest is a fixed-size array, so this check must come before the copy below, which would write
  // past its end for a longer key and leave zeros at the end for a shorter one.
  if (raw->size() != pub.size()) {
    return failWith(vy::core::errorf("public key is {} bytes, want {}", raw->size(), pub.size()));
  }
  std::copy(raw->begin(), raw->end(), pub.begin());
  auto text = readWhole(envelopePath);
  if (!text) return failWith(text.error());
  auto envelope = vy::core::decodeEnvelope(*text);
  if (!envelope) return failWith(vy::core::prefixed("parse release envelope", envelope.error()));
  // The map holds the given key alone, filed under the id computed from it, so the envelope is
  // judged by this key and not by those built into the launcher.
  auto release = envelope->Verify(vy::core::KeyMap{{vy::core::KeyIDFor(pub), pub}});
  if (!release) return failWith(release.error());
  // With the default handler, dump throws on text that is not UTF-8; here such bytes are printed
  // as replacement characters. The output is therefore for reading and need not equal the signed
  // bytes.
  std::cout << vy::core::releaseToJson(*release).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return 0;
}

int pin(const std::string& certPath) {
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(certPath.c_str(), "rb"), &BIO_free);
  if (!file) {
    // Saved before ERR_clear_error, a library call that might change errno. Clearing then drops
    // the entry OpenSSL queued for the failed open.
    const int err = errno != 0 ? errno : ENOENT;
    ERR_clear_error();
    return failWith(vy::core::sysError(err, "open", certPath));
  }
  // Reads the first certificate in the file and ignores what follows, so for a chain the pin is
  // that of its first entry.
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) {
    ERR_clear_error();
    return failWith(Error(certPath + ": not a PEM certificate"));
  }
  // The pin covers the public key information and not the whole certificate, so a certificate
  // renewed with the same key keeps its pin.
  std::cout << vy::core::base64Encode(vy::core::SPKIHash(cert.get())) << '\n';
  return 0;
}

// The usage line of one of the commands above, for its --help; empty for other words.
std::string usageLineOf(std::string_view command) {
  const std::string_view text = kUsageText;
  // The space after the command keeps "sign" from matching the line of "sign-content".
  const std::string start = fmt::format("  vy-release-sign {} ", command);
  const auto at = text.find(start);
  if (at == std::string_view::npos) return {};
  // The length runs from the match through its newline: with the match at 100 and the newline at
  // 180, 180 + 1 - 100 gives 81 characters.
  return "usage:\n" + std::string(text.substr(at, text.find('\n', at) + 1 - at));
}

constexpr std::string_view kVersion = "vy-release-sign 1.1 (releases for launcher version 2 and later)\n";

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::cout << kUsageText << "Each command answers --help with its options.\n";
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    std::cout << kVersion;
    return 0;
  }
  const auto is = [&](std::string_view cmd, std::size_t operands) {
    return !args.empty() && args[0] == cmd && args.size() == operands + 1;
  };
  // Before the operands are taken as file names: "keygen --help" must not write a key named "--help".
  const bool simple = !args.empty() && (args[0] == "keygen" || args[0] == "sign" || args[0] == "sign-content" ||
                                        args[0] == "verify" || args[0] == "pin");
  if (simple && std::find_if(args.begin() + 1, args.end(),
                             [](const std::string& a) { return a == "--help" || a == "-h"; }) != args.end()) {
    std::cout << usageLineOf(args[0]);
    return 0;
  }
  if (is("keygen", 1)) return keygen(args[1]);
  if (is("sign", 2)) {
    return signFile(args[1], args[2], [](const vy::sign::KeyPair& k, std::string_view doc) {
      auto env = vy::sign::signRelease(k, doc);
      return env ? Result<std::string>(vy::core::encodeEnvelope(*env)) : vy::core::fail(env.error());
    });
  }
  if (is("sign-content", 2)) {
    return signFile(args[1], args[2], [](const vy::sign::KeyPair& k, std::string_view doc) {
      auto env = vy::sign::signContent(k, doc);
      return env ? Result<std::string>(vy::core::encodeContentEnvelope(*env)) : vy::core::fail(env.error());
    });
  }
  if (is("verify", 2)) return verify(args[1], args[2]);
  if (is("pin", 1)) return pin(args[1]);
  if (!args.empty() && args[0] == "manifest") return vy::sign::manifestCommand(args);
  if (!args.empty() && args[0] == "publish") return vy::sign::publishCommand(args);
  if (!args.empty() && args[0] == "nginx-config") return vy::sign::nginxConfigCommand(args);
  const std::span<const std::string> rest = args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  if (!args.empty() && args[0] == "content") return vy::sign::contentCommand(rest, std::cout, std::cerr);
  if (!args.empty() && args[0] == "prune") return vy::sign::pruneCommand(rest, std::cout, std::cerr);
  if (!args.empty() && args[0] == "status") return vy::sign::statusCommand(rest, std::cout, std::cerr);
  if (!args.empty() && args[0] == "rollback") return vy::sign::rollbackCommand(rest, std::cout, std::cerr);
  if (!args.empty() && args[0] == "root-keygen") return vy::sign::rootKeygenCommand(rest, std::cout, std::cerr);
  if (!args.empty() && args[0] == "keys") return vy::sign::keysCommand(rest, std::cout, std::cerr);
  std::cerr << kUsageText;
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  vy::sign::catchInterruptions();
  try {
    const int status = run(std::vector<std::string>(argv + 1, argv + argc));
    // Help or a manifest that never reached standard output (a full disk, a closed pipe) is a failure.
    std::cout.flush();
    if (!std::cout) {
      const int err = errno != 0 ? errno : EIO;
      std::cerr << "vy-release-sign: write standard output: " << std::strerror(err) << '\n';
      return kFailed;
    }
    return status;
  } catch (const std::exception& e) {
    std::cerr << "vy-release-sign: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "vy-release-sign: unexpected failure\n";
  }
  return kFailed;
}
