/*
 * Turns the command lines of the manifest, publish and nginx-config subcommands into calls of the
 * code that does the work, and turns the outcome into text and an exit status. Each command
 * answers a help request first, then checks its options, and only then touches files or a store.
 * Results go to standard output, while problems, warnings, progress and timings go to standard
 * error, so the output can be piped. Publishing takes a lock on its target, runs the same
 * publishRelease over a folder or a bucket, keeps the cache of checked files, and reports from
 * both the returned result and the shared activity() counters.
 */
#include "tools/release-sign/publish_commands.h"

#include <unistd.h>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/release/release.h"
#include "tools/release-sign/activity.h"
#include "tools/release-sign/folder_target.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/manifest.h"
#include "tools/release-sign/nginx_config.h"
#include "tools/release-sign/options.h"
#include "tools/release-sign/publish.h"
#include "tools/release-sign/publish_sources.h"
#include "tools/release-sign/s3_client.h"
#include "tools/release-sign/s3_target.h"
#include "tools/release-sign/signing.h"
#include "tools/release-sign/target_lock.h"

namespace vy::sign {
namespace {

// Status 1 is for work that failed, 2 for a command line that cannot be carried out as given; the
// tests check both values. An interrupted publish returns a third status, kInterruptedStatus.
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// 64 << 20 is 67,108,864 bytes, or 64 MiB. It bounds the two files read whole into memory here:
// the release notes and the manifest.
constexpr std::int64_t kSmallFileLimit = 64 << 20;

constexpr std::string_view kManifestHelp =

    "usage: vy-release-sign manifest DIR --channel C --version V --launch EXE\n"
    "         [options]\n"
    "Writes the release manifest of every file below DIR (links, devices and FIFOs\n"
    "are refused).\n"
    "  --channel C         the release channel (required)\n"
    "  --version V         the version text shown to players (required)\n"
    "  --launch EXE        the program to start, a path below DIR; always critical\n"
    "                      (required)\n"
    "  --arg A             an argument for the program (repeatable, in order)\n"
    "  --cwd D             its working folder below the install folder\n"
    "  --sequence N        the release sequence; without it publish picks the next\n"
    "                      one\n"
    "  --critical GLOB     files checked again after every update (repeatable; *\n"
    "                      crosses folders)\n"
    "  --executable GLOB   files installed executable besides those with an x bit\n"
    "                      (repeatable)\n"
    "  --min-launcher N    the oldest launcher build that may install the release\n"
    "  --valid-for DAYS    valid_until is this many days after now\n"
    "  --notes FILE        release notes, the file's text\n"
    "  --chunk-min-file SIZE  files of at least SIZE bytes (K, M, G: KiB, MiB, GiB)\n"
    "                      get a piece index for delta updates; default 1M, 0: none\n"
    "  --exclude GLOB      leave out the files it matches (repeatable; * crosses\n"
    "                      folders; a folder matched with a final / is not walked:\n"
    "                      --exclude 'logs/*')\n"
    "  --include GLOB      take files that look like secrets anyway (private keys,\n"
    "                      .git/, .DS_Store are refused otherwise)\n"
    "  -o OUT.json         write the manifest there instead of standard output\n";

// The limits told here, such as the jump of 1000 and the refusal of revoked keys, are not checked
// in the command itself, which only passes the sequence and allowJump on to publishRelease. A
// change there needs a change to this text.
constexpr std::string_view kPublishHelp =
    "usage: vy-release-sign publish --key KEY [--sequence N [--allow-jump]]\n"
    "         [--dry-run] [--rehash] MANIFEST.json DIR OUT\n"
    "       vy-release-sign publish --key KEY [--sequence N [--allow-jump]]\n"
    "         [--dry-run] [--rehash] [--endpoint URL] MANIFEST.json DIR\n"
    "         s3://BUCKET/PREFIX\n"
    "With --dry-run it reads and checks everything, prints what would be written\n"
    "and writes nothing.\n"
    "Every file of DIR is checked against the manifest. A file that an earlier\n"
    "  publish checked and that has not changed since (same inode, size, and\n"
    "  modification and status-change times; kept in $XDG_CACHE_HOME/vy-release-sign\n"
    "  or ~/.cache/vy-release-sign) is not read again when its object is there;\n"
    "  --rehash reads every file.\n"
    "Signs the release and lays it out in OUT for a static web server:\n"
    "  OUT/objects/<sha256>, OUT/files/<channel>/<path>,\n"
    "  OUT/history/<channel>/<sequence>.json, and last OUT/v1/<channel>/release. A\n"
    "  file that the manifest gives a piece index is cut again and checked against\n"
    "  it; its pieces go to OUT/chunks/<sha256> and then the index to\n"
    "  OUT/indexes/<sha256>, before any path or envelope. Without --sequence (or one\n"
    "  in the manifest) the sequence is the published release's plus one; a sequence\n"
    "  not higher than the published one is refused, and so is one more than 1000\n"
    "  above it unless --allow-jump is given. A KEY that the live key document\n"
    "  (OUT/v1/keys) revokes is refused.\n"
    "Into s3://BUCKET/PREFIX: the same layout in a bucket of an S3-compatible store,\n"
    "  objects already there not sent again. The store is --endpoint URL or\n"
    "  AWS_ENDPOINT_URL; the keys come from AWS_ACCESS_KEY_ID and\n"
    "  AWS_SECRET_ACCESS_KEY, the region from AWS_REGION or AWS_DEFAULT_REGION\n"
    "  (default us-east-1).\n";

// The tests expect this usage line directly after the problem line, so its start is part of what
// they check.
constexpr std::string_view kNginxHelp =
    "usage: vy-release-sign nginx-config OUT [--listen ADDR:PORT]\n"
    "         [--tls-cert FILE --tls-key FILE]\n"
    "       vy-release-sign nginx-config --upstream URL [--cache DIR]\n"
    "         [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "Prints an nginx server block that serves the published folder OUT (default\n"
    "listen: 80). With --upstream, a caching front for a tree published elsewhere,\n"
    "such as a bucket's public read URL: objects, pieces and indexes cached for a\n"
    "year in DIR (default /var/cache/nginx/vy-objects); envelopes asked for every\n"
    "time and the last one served only while the store fails. It starts with\n"
    "proxy_cache_path and goes into nginx's http block. A launcher that got an\n"
    "object's bytes wrong asks once more past the cache, which then takes the object\n"
    "from upstream again (rate-limited per object and in all). With --tls-cert (the\n"
    "certificate chain, PEM) and --tls-key (its private key, PEM), the block serves\n"
    "HTTPS with HTTP/2 (TLS 1.2 and 1.3; default listen: 443).\n";

// Prints the problem before the help and returns the status, so a caller can refuse and leave in
// one statement. Nothing goes to standard output, which the tests require of a refused command
// line.
int usage(std::string_view help, std::string_view problem) {
  std::cerr << "vy-release-sign: " << problem << '\n' << help;
  return kUsage;
}

int failWith(const core::Error& err) {
  std::cerr << "vy-release-sign: " << err.text() << '\n';
  return kFailed;
}

// What a failed or stopped publish leaves, in one summary: the failure (its first lines when
// many pieces failed alike), what was written, and what is live.
int publishFailed(const core::Error& err, const std::string& channel, double seconds) {
  const Activity& a = activity();
  // A negative number means that no release was live before this publish; otherwise it is the
  // sequence of the live one.
  const std::int64_t before = a.liveBefore;
  const std::string live =
      before < 0 ? "no release was live and none is"
                 : fmt::format("the live release is unchanged (release {} of channel {})", before, channel);
  const std::string written = a.written > 0 ? fmt::format("what was written ({} items, {}) stays for the next publish",
                                                          a.written.load(), shownBytes(a.writtenBytes))
                                            : "nothing was written";
  // Ends with a comma and a blank because it is put in front of another clause in both summaries
  // below; with no aborted uploads it is empty and the sentence still reads whole.
  const std::string aborted =
      a.uploadsAborted > 0 ? fmt::format("{} multipart upload(s) aborted, ", a.uploadsAborted.load()) : "";
  // An interruption gets one line and its own exit status, whether or not writing had begun. The
  // error's own text is not printed, since the summary already says what happened.
  if (core::is(err, ErrInterrupted)) {
    std::cerr << fmt::format("vy-release-sign: publish interrupted after {:.1f} s: {}no temporaries left, {}; {}\n",
                             seconds, aborted, written, live);
    return kInterruptedStatus;
  }
  std::cerr << "vy-release-sign: publish: " << summarizedError(err.text()) << '\n';
  // A refusal before the first write says all there is to say.
  if (*a.stage.load() == '\0') return kFailed;
  // The tests take everything after the first line of error output and expect exactly one line
  // that starts with "publish failed: " and ends with what is live. Keep the live part last.
  std::cerr << fmt::format("vy-release-sign: publish failed: {}{}; {}\n", aborted, written, live);
  return kFailed;
}

// Runs before any parsing, so help is given even when the other arguments are malformed or
// required ones are missing. The scan starts at 1 because args[0] is the command word.
bool wantsHelp(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return true;
  }
  return false;
}

// "1048576", "1024K", "1M", "1G"; none for anything else or a size past 2^62.
std::optional<std::int64_t> byteSize(std::string_view text) {
  // The last letter picks the unit and is cut off before the number is read: "1M" becomes "1" with
  // a unit of 1,048,576. Without a suffix the unit stays 1 and the text is read as it is.
  std::int64_t unit = 1;
  if (!text.empty()) {
    const char last = text.back();
    if (last == 'K' || last == 'k') unit = std::int64_t{1} << 10;
    if (last == 'M' || last == 'm') unit = std::int64_t{1} << 20;
    if (last == 'G' || last == 'g') unit = std::int64_t{1} << 30;
    if (unit != 1) text.remove_suffix(1);
  }
  auto n = wholeNumber<std::int64_t>(text);
  // Dividing the limit by the unit tests the product without computing it, so the multiplication
  // below cannot overflow. With G the largest number let through is 2^62 / 2^30 = 4294967296,
  // which gives exactly 2^62; 4294967297G is refused.
  if (!n || *n < 0 || *n > (std::int64_t{1} << 62) / unit) return std::nullopt;
  return *n * unit;
}

using Parsed = Options;

// args[0] is the command word.
Parsed parse(const std::vector<std::string>& args, const std::vector<std::string_view>& single,
             const std::vector<std::string_view>& repeatable) {
  // Skipping the command word needs at least one element in args; subspan(1) of an empty span is
  // undefined behaviour.
  return readOptions(std::span(args).subspan(1), {.single = single, .repeatable = repeatable});
}

}  // namespace

// Checks every option value before buildManifest runs, so a mistyped option is reported at once
// and not after a large folder has been read. Options that were not given leave the defaults of
// ManifestOptions in place.
int manifestCommand(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::cout << kManifestHelp;
    return 0;
  }
  const Parsed p = parse(args,
                         {"--channel", "--version", "--launch", "--cwd", "--sequence", "--min-launcher", "--valid-for",
                          "--notes", "-o", "--chunk-min-file"},
                         {"--arg", "--critical", "--executable", "--exclude", "--include"});
  if (!p.problem.empty()) return usage(kManifestHelp, p.problem);
  if (p.operands.size() != 1) return usage(kManifestHelp, "manifest takes one folder");
  ManifestOptions o;
  o.dir = p.operands[0];
  // Pairs each required option with the field it fills. The first one missing in this order is
  // reported, and an empty value counts as missing.
  for (auto [name, field] :
       {std::pair{"--channel", &o.channel}, {"--version", &o.version}, {"--launch", &o.launchExe}}) {
    const std::string* v = p.one(name);
    if (v == nullptr || v->empty()) return usage(kManifestHelp, std::string(name) + " is required");
    *field = *v;
  }
  if (const auto* v = p.one("--cwd")) o.cwd = *v;
  if (p.values.contains("--arg")) o.args = p.values.at("--arg");
  if (p.values.contains("--critical")) o.critical = p.values.at("--critical");
  if (p.values.contains("--executable")) o.executable = p.values.at("--executable");
  if (p.values.contains("--exclude")) o.exclude = p.values.at("--exclude");
  if (p.values.contains("--include")) o.include = p.values.at("--include");
  if (const auto* v = p.one("--sequence")) {
    // Zero is refused because sequences start at 1: the first release published into an empty
    // target gets 1.
    auto n = wholeNumber<std::uint64_t>(*v);
    if (!n || *n == 0) return usage(kManifestHelp, "--sequence takes a whole number above 0");
    o.sequence = *n;
  }
  if (const auto* v = p.one("--min-launcher")) {
    auto n = wholeNumber<std::int64_t>(*v);
    if (!n || *n < 0) return usage(kManifestHelp, "--min-launcher takes a whole number");
    o.minLauncher = *n;
  }
  if (const auto* v = p.one("--valid-for")) {
    auto n = wholeNumber<int>(*v);
    // The upper bound is a little over 100 years.
    if (!n || *n <= 0 || *n > 36600) return usage(kManifestHelp, "--valid-for takes a number of days from 1 to 36600");
    o.validForDays = *n;
  }
  if (const auto* v = p.one("--chunk-min-file")) {
    // A size of 0 is valid here and, as the help says, turns piece indexes off, so only an
    // unreadable or too large size is refused.
    auto n = byteSize(*v);
    if (!n) return usage(kManifestHelp, "--chunk-min-file takes a size in bytes, with K, M or G for KiB, MiB or GiB");
    o.chunkMinFile = *n;
  }
  if (const auto* v = p.one("--notes")) {
    auto notes = core::readSmallFile(*v, kSmallFileLimit, core::FollowLinks::Yes);
    if (!notes) return failWith(notes.error());
    o.notes = std::move(*notes);
  }
  auto release = buildManifest(o, std::chrono::system_clock::now());
  if (!release) return failWith(core::prefixed("manifest", release.error()));
  const std::string text = manifestText(*release);
  // The line about what was written goes to standard error. Without -o, standard output carries
  // the manifest text and nothing else, so it can be redirected straight into a file.
  if (const auto* out = p.one("-o")) {
    if (auto s = core::writeAtomic(*out, text, 0644); !s) return failWith(s.error());
    std::cerr << "wrote " << *out << ": " << release->Files.size() << " files\n";
  } else {
    std::cout << text;
  }
  return 0;
}

// The order is: options, key, manifest, source cache, lock, publishRelease, saving the cache,
// report. Everything up to the lock can fail without a trace in the target. Problems found by then
// are told by usage() or failWith(), while a failure of publishRelease goes through
// publishFailed(), which also says what was left behind.
int publishCommand(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::cout << kPublishHelp;
    return 0;
  }
  // The flags without a value; the parser takes options with values only.
  std::vector<std::string> rest;
  bool allowJump = false, dryRun = false, rehash = false;
  // The flags may stand anywhere, also after the operands. The command word goes into rest as
  // well, because parse() skips the first element of what it is given.
  for (const std::string& a : args) {
    if (a == "--allow-jump") {
      allowJump = true;
    } else if (a == "--rehash") {
      rehash = true;
    } else if (a == "--dry-run") {
      dryRun = true;
    } else {
      rest.push_back(a);
    }
  }
  const Parsed p = parse(rest, {"--key", "--sequence", "--endpoint"}, {});
  if (!p.problem.empty()) return usage(kPublishHelp, p.problem);
  // The count is tested first, so operands[2] is only looked at when it exists. With --endpoint
  // and a wrong number of operands, this message is the one shown.
  if (p.one("--endpoint") != nullptr && (p.operands.size() != 3 || !isS3Url(p.operands[2])))
    return usage(kPublishHelp, "--endpoint goes with an s3:// OUT");
  if (p.operands.size() != 3) return usage(kPublishHelp, "publish takes MANIFEST.json DIR OUT");
  const std::string* keyPath = p.one("--key");
  if (keyPath == nullptr) return usage(kPublishHelp, "--key is required");
  // Stays empty without --sequence, which leaves the choice to publishRelease: the manifest's
  // sequence, or the live release's plus one.
  std::optional<std::uint64_t> sequence;
  if (const auto* v = p.one("--sequence")) {
    sequence = wholeNumber<std::uint64_t>(*v);
    if (!sequence || *sequence == 0) return usage(kPublishHelp, "--sequence takes a whole number above 0");
  }
  auto key = loadPrivateKey(*keyPath);
  if (!key) return failWith(key.error());
  auto manifest = core::readSmallFile(p.operands[0], kSmallFileLimit, core::FollowLinks::Yes);
  if (!manifest) return failWith(manifest.error());
  std::string channel;
  // The channel is decoded here only for the failure summary. A manifest that does not decode
  // leaves it empty and is not refused at this point; publishRelease gets the raw text and judges
  // it itself.
  if (auto r = core::decodeValidRelease(*manifest)) channel = r->Channel;
  // Stays empty with --rehash or when there is no default cache folder. No target then gets a
  // cache, and nothing is saved at the end either. The cache is opened for DIR, the folder being
  // published.
  std::optional<SourceCache> sources;
  if (const auto folder = SourceCache::defaultFolder(); folder && !rehash) sources.emplace(*folder, p.operands[1]);
  ProgressReporter progress(std::cerr, STDERR_FILENO, "publish");
  // Declared outside the branches because lock and target live only inside them. Both are
  // destroyed, and the lock with them, before the cache is saved and the outcome is reported.
  core::Result<Published> done;
  if (isS3Url(p.operands[2])) {
    // A malformed bucket URL is a mistake in the command line and gets the usage text; missing or
    // bad settings in the environment are reported as a failure without it.
    auto where = parseS3Url(p.operands[2]);
    if (!where) return usage(kPublishHelp, where.error().text());
    auto config = s3ConfigFromEnvironment(p.one("--endpoint"));
    if (!config) return failWith(config.error());
    // Must outlive the lock and the target, which are both built on it; being declared first, it
    // is destroyed last.
    const S3Client client(*config, where->bucket);
    // A bucket that is missing or unreadable with these keys fails here, before anything is written.
    if (auto s = client.checkBucket(); !s) return failWith(core::prefixed("publish", s.error()));
    // A dry run writes nothing, not even a lock.
    core::Result<std::unique_ptr<TargetLock>> lock;
    // The lock is read back only before the first write: reading and checking go on meanwhile.
    if (!dryRun) lock = TargetLock::ofBucket(client, where->prefix, "publish", true);
    // After a dry run skipped the locking, lock still holds its default null pointer and passes
    // this test. It must not be dereferenced then, which is why the write gate below is set for
    // real runs only.
    if (!lock) return failWith(core::prefixed("publish", lock.error()));
    S3Target target(client, where->prefix);
    target.setDryRun(dryRun);
    // The gate reaches the lock by reference, so lock has to stay declared before target: the
    // target, and the gate in it, are then destroyed first.
    if (!dryRun) target.setWriteGate([&lock] { return (*lock)->confirm(); });
    // The target gets a pointer into sources, not a copy, so what is checked during the publish is
    // there for save() afterwards.
    if (sources) target.setSourceCache(&*sources);
    done = publishRelease(*key, *manifest, p.operands[1], target, sequence, allowJump);
    if (const std::size_t n = target.listedButMissing(); n > 0) {
      std::cerr << "warning: the store's listing named " << n << (n == 1 ? " object that was" : " objects that were")
                << " not there (listings can lag behind deletes); written again before the release went live\n";
    }
  } else {
    // Same steps as for a bucket, without the access check and the write gate. The lock is held
    // until publishRelease has returned.
    core::Result<std::unique_ptr<TargetLock>> lock;
    if (!dryRun) lock = TargetLock::ofFolder(p.operands[2], "publish");
    if (!lock) return failWith(core::prefixed("publish", lock.error()));
    FolderTarget target(p.operands[2]);
    target.setDryRun(dryRun);
    if (sources) target.setSourceCache(&*sources);
    done = publishRelease(*key, *manifest, p.operands[1], target, sequence, allowJump);
  }
  // The reporter shares standard error with the messages below, so it is stopped before they are
  // printed. Its seconds() is still read afterwards for the summaries.
  progress.stop();
  // What was checked holds whether or not the publish went on; a cache that cannot be kept
  // only costs the next publish its reads.
  if (sources && !dryRun) {
    // A dry run may use the cache but does not save it. A failed save is only a warning: the exit
    // status still depends on the publish alone.
    if (auto s = sources->save(); !s) std::cerr << "warning: " << s.error().text() << "\n";
  }
  if (!done) return publishFailed(done.error(), channel, progress.seconds());
  // Publishing the live release again counts as success with status 0, so repeating the command
  // does no harm. The tests check that the tree stays exactly as it was.
  if (done->unchanged) {
    std::cout << "release " << done->sequence << " of channel " << done->channel
              << " is already live; nothing changed\n";
  } else {
    // The two wordings may differ only in their first words: a test takes the real run's output,
    // swaps "published" for "would publish", adds the dry-run line and expects the dry run's
    // output.
    std::cout << (dryRun ? "would publish release " : "published release ") << done->sequence << " of channel "
              << done->channel << ": " << done->files << " files, " << done->newObjects << " new objects\n";
    // The second line appears only for releases with piece indexes. Two paths with the same bytes
    // share one index: a first release holding one large file twice reports "1 new of 1 indexes".
    if (done->chunked) {
      const PieceCounts& c = done->pieces;
      std::cout << "pieces: " << c.newPieces << " new of " << c.pieces << " (" << c.newBytes << " bytes stored), "
                << c.newIndexes << " new of " << c.indexes << " indexes\n";
    }
  }
  const Activity& a = activity();
  // The same counters serve both runs; in a dry run they hold what would have been written, hence
  // the different wording.
  if (dryRun) {
    std::cout << "dry run: nothing was written\n";
    std::cerr << fmt::format("publish --dry-run: done in {:.1f} s: {} would be written ({})\n", progress.seconds(),
                             a.written.load(), shownBytes(a.writtenBytes));
    return 0;
  }
  std::cerr << fmt::format("publish: done in {:.1f} s: {} written ({})\n", progress.seconds(), a.written.load(),
                           shownBytes(a.writtenBytes));
  return 0;
}

// Both forms share the TLS and listen handling, then part: --upstream prints a caching front, a
// folder operand a plain server block. The block is printed only once it was built without error,
// so a refused command leaves standard output empty.
int nginxConfigCommand(const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::cout << kNginxHelp;
    return 0;
  }
  const Parsed p = parse(args, {"--listen", "--upstream", "--cache", "--tls-cert", "--tls-key"}, {});
  if (!p.problem.empty()) return usage(kNginxHelp, p.problem);
  const std::string* certArg = p.one("--tls-cert");
  const std::string* keyArg = p.one("--tls-key");
  // True when exactly one of the two was given; both or neither is fine.
  if ((certArg == nullptr) != (keyArg == nullptr)) return usage(kNginxHelp, "--tls-cert and --tls-key go together");
  std::optional<NginxTls> tls;
  if (certArg != nullptr) {
    // nginx reads relative paths from its own prefix, not from where the operator stands.
    std::error_code ec;
    // Created before the loop, which writes the resolved paths through pointers to its members.
    // From /srv, "c.pem" becomes "/srv/c.pem"; absolute() does not need the file to exist.
    tls.emplace();
    for (const auto& [arg, path] : {std::pair{certArg, &tls->cert}, std::pair{keyArg, &tls->key}}) {
      *path = std::filesystem::absolute(*arg, ec).lexically_normal().string();
      if (ec) return failWith(core::sysError(ec.value(), "resolve", *arg));
    }
  }
  const std::string defaultListen = tls ? "443" : "80";
  const std::string* listen = p.one("--listen");
  if (const std::string* upstream = p.one("--upstream")) {
    if (!p.operands.empty()) return usage(kNginxHelp, "nginx-config takes a folder or --upstream, not both");
    const std::string* cache = p.one("--cache");
    auto block = nginxCachingFront(*upstream, listen != nullptr ? *listen : defaultListen,
                                   cache != nullptr ? *cache : "/var/cache/nginx/vy-objects", tls);
    // An error here means a value that cannot stand in an nginx configuration, so it is treated as
    // a mistake in the command line, with status 2.
    if (!block) return usage(kNginxHelp, block.error().text());
    std::cout << *block;
    return 0;
  }
  // Reached only without --upstream. A cache folder would have no effect on a plain server block,
  // so it is refused and not silently dropped.
  if (p.one("--cache") != nullptr) return usage(kNginxHelp, "--cache goes with --upstream");
  if (p.operands.size() != 1) return usage(kNginxHelp, "nginx-config takes one folder");
  std::error_code ec;
  const auto root = std::filesystem::absolute(p.operands[0], ec).lexically_normal().string();
  if (ec) return failWith(core::sysError(ec.value(), "resolve", p.operands[0]));
  // lexically_normal() keeps a final slash, so "/srv/out/" is cut to "/srv/out" and both spellings
  // give the same root line. The length test keeps "/" itself from becoming empty.
  auto block = nginxServerBlock(root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root,
                                listen != nullptr ? *listen : defaultListen, tls);
  if (!block) return usage(kNginxHelp, block.error().text());
  std::cout << *block;
  return 0;
}

}  // namespace vy::sign
