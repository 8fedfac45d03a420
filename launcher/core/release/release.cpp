#include "launcher/core/release/release.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/compact_json.h"
#include "launcher/core/release/json_fields.h"

namespace vy::core {

using namespace jsonf;

namespace {

// A null element of "files" is a zero File, as a null field is a zero value.
void readFile(const json& v, File& f) {
  if (v.is_null()) return;
  requireObject(v);
  readText(v, "path", f.Path);
  readSigned(v, "size", f.Size);
  readText(v, "sha256", f.SHA256);
  readBool(v, "critical", f.Critical);
  readBool(v, "executable", f.Executable);
  if (const json* c = field(v, "chunks")) {
    requireObject(*c);
    ChunkRef ref;
    readText(*c, "sha256", ref.SHA256);
    readSigned(*c, "size", ref.Size);
    f.Chunks = std::move(ref);
  }
}

void readLaunch(const json& obj, Launch& l) {
  const json* v = field(obj, "launch");
  if (!v) return;
  requireObject(*v);
  readText(*v, "exe", l.Exe);
  readArray(*v, "args", [&](const json& a) { l.Args.push_back(a.is_null() ? std::string() : a.get<std::string>()); });
  readText(*v, "cwd", l.Cwd);
}

// The "files" array in the one form the signing tool writes (compact, keys in byte order,
// texts of printable ASCII without escapes, integers, true and false, piece indexes as
// objects of those), read by hand: the general reader spends most of a large release's
// decoding on these records. Anything else (another valid form included) is left to the
// general reader: none means "not this form".
class compactFiles {
  static constexpr std::string_view kChunksMember = "\"chunks\":{";

 public:
  explicit compactFiles(std::string_view text) : text_(text) {}

  // The files, and where the array's text begins and ends, when the document is an object
  // with exactly one top-level "files" member and that member is such an array.
  struct Found {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<File> files;
  };
  std::optional<Found> read() {
    Found found;
    if (!locate(found.begin, found.end)) return std::nullopt;
    cur_.at = found.begin;
    // Each record is one object, and so is each piece index in it: as many as the array
    // opens, less the indexes, held without a vector's slack.
    const std::string_view array = text_.substr(found.begin, found.end - found.begin);
    std::size_t records = static_cast<std::size_t>(std::count(array.begin(), array.end(), '{'));
    for (std::size_t at = array.find(kChunksMember); at != std::string_view::npos && records > 0;
         at = array.find(kChunksMember, at + 1)) {
      --records;
    }
    found.files.reserve(records);
    if (!take('[')) return std::nullopt;
    if (!take(']')) {
      for (;;) {
        if (!file(found.files.emplace_back())) return std::nullopt;
        if (take(']')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    if (cur_.at != found.end) return std::nullopt;
    return found;
  }

 private:
  // The one top-level member named "files" whose value is an array: [begin, end) of that
  // array. Strings are skipped whole; a key with an escape may spell "files" another way, so
  // it ends the search.
  bool locate(std::size_t& begin, std::size_t& end) const {
    std::size_t depth = 0;
    bool found = false;
    std::size_t open = std::string_view::npos;  // where the "files" array began, while inside it
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"') {
        const std::size_t start = i + 1;
        bool escaped = false;
        for (++i; i < text_.size() && text_[i] != '"'; ++i) {
          if (text_[i] == '\\') {
            escaped = true;
            ++i;
          }
        }
        if (i >= text_.size()) return false;
        if (depth != 1) continue;
        std::size_t j = i + 1;
        while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t' || text_[j] == '\n' || text_[j] == '\r')) ++j;
        if (j >= text_.size() || text_[j] != ':') continue;  // a value, not a key
        if (escaped) return false;
        if (text_.substr(start, i - start) != "files") continue;
        if (found || j + 1 >= text_.size() || text_[j + 1] != '[') return false;
        found = true;
        begin = j + 1;
        open = begin;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return false;
        --depth;
        if (depth == 1 && open != std::string_view::npos && c == ']') {
          end = i + 1;
          open = std::string_view::npos;
        }
      }
    }
    return found && open == std::string_view::npos;
  }

  bool file(File& f) {
    if (!take('{')) return false;
    unsigned seen = 0;
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!plainText(key) || !take(':')) return false;
      unsigned bit = 0;
      bool ok = false;
      if (key == "path") {
        bit = 1, ok = text(f.Path);
      } else if (key == "size") {
        bit = 2, ok = integer(f.Size);
      } else if (key == "sha256") {
        bit = 4, ok = text(f.SHA256);
      } else if (key == "critical") {
        bit = 8, ok = boolean(f.Critical);
      } else if (key == "executable") {
        bit = 16, ok = boolean(f.Executable);
      } else if (key == "chunks") {
        bit = 32, ok = chunks(f.Chunks.emplace());
      }
      if (!ok || (seen & bit) != 0) return false;  // another key, or one named twice
      seen |= bit;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // A piece index reference: an object of "sha256" and "size", each at most once.
  bool chunks(ChunkRef& ref) {
    if (!take('{')) return false;
    if (take('}')) return true;
    unsigned seen = 0;
    for (;;) {
      std::string_view key;
      if (!plainText(key) || !take(':')) return false;
      unsigned bit = 0;
      bool ok = false;
      if (key == "sha256") {
        bit = 1, ok = text(ref.SHA256);
      } else if (key == "size") {
        bit = 2, ok = integer(ref.Size);
      }
      if (!ok || (seen & bit) != 0) return false;
      seen |= bit;
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool take(char c) { return cur_.take(c); }
  bool take(std::string_view word) { return cur_.take(word); }
  bool plainText(std::string_view& out) { return cur_.plainText(out); }
  bool integer(std::int64_t& out) { return cur_.integer(out); }
  bool text(std::string& out) {
    std::string_view v;
    if (!plainText(v)) return false;
    out.assign(v);
    return true;
  }
  bool boolean(bool& out) {
    if (take("true")) return out = true, true;
    if (take("false")) return out = false, true;
    return false;
  }
  std::string_view text_;
  compactCursor cur_{text_};
};

Result<Release> decodeGeneral(std::string_view text) {
  // The files become records as the parser finishes each one, so a release of many files is
  // never held as a whole document. The first failing file is remembered and reported where
  // reading the whole document would have reported it: after the fields before "files".
  std::vector<File> files;
  std::optional<std::string> filesError;
  const StreamedArray stream{"files",
                             [&] {
                               files.clear();
                               filesError.reset();
                             },
                             [&](const json& v) {
                               if (filesError) return;
                               try {
                                 readFile(v, files.emplace_back());
                               } catch (const json::exception& e) {
                                 filesError = e.what();
                               } catch (const RangeError& e) {
                                 filesError = e.text;
                               }
                             }};
  return decodeDocument<Release>(
      text,
      [&](const json& doc, Release& r) {
        readText(doc, "channel", r.Channel);
        readUnsigned(doc, "sequence", r.Sequence);
        readText(doc, "version", r.Version);
        readTime(doc, "issued", r.Issued);
        readSigned(doc, "min_launcher", r.MinLauncher);
        readTime(doc, "valid_until", r.ValidUntil);
        if (const json* v = field(doc, "files"); v != nullptr && v->is_array()) {
          if (filesError) throw RangeError{*filesError};
          r.Files = std::move(files);
        } else {
          readArray(doc, "files", [&](const json& f) { readFile(f, r.Files.emplace_back()); });
        }
        readLaunch(doc, r.Launch);
        readText(doc, "notes", r.Notes);
      },
      &stream);
}

}  // namespace

std::vector<File> Release::Critical() const {
  std::vector<File> out;
  for (const File& f : Files) {
    if (f.Critical) out.push_back(f);
  }
  return out;
}

Result<Release> decodeRelease(std::string_view text) {
  // The rest of a compact release, its files array emptied, is small: the general reader
  // takes it, and so decides everything but the files exactly as for the whole text.
  if (std::optional<compactFiles::Found> fast = compactFiles(text).read()) {
    std::string rest;
    rest.reserve(text.size() - (fast->end - fast->begin) + 2);
    rest.append(text.substr(0, fast->begin)).append("[]").append(text.substr(fast->end));
    if (Result<Release> r = decodeGeneral(rest)) {
      r->Files = std::move(fast->files);
      return r;
    }
  }
  // Any error is the one that reading the whole text reports.
  return decodeGeneral(text);
}

Result<Release> decodeValidRelease(std::string_view text) {
  auto release = decodeRelease(text);
  if (!release) return fail(wrap(ErrMalformedRelease, release.error().text()));
  if (auto st = validate(*release); !st) return fail(st.error());
  return release;
}

nlohmann::json fileToJson(const File& f) {
  json jf = {{"path", f.Path}, {"size", f.Size}, {"sha256", f.SHA256}};
  if (f.Critical) jf["critical"] = true;
  if (f.Executable) jf["executable"] = true;
  if (f.Chunks) jf["chunks"] = {{"sha256", f.Chunks->SHA256}, {"size", f.Chunks->Size}};
  return jf;
}

nlohmann::json releaseToJson(const Release& r) {
  json files = json::array();
  for (const File& f : r.Files) files.push_back(fileToJson(f));
  json launch = {{"exe", r.Launch.Exe}};
  if (!r.Launch.Args.empty()) launch["args"] = r.Launch.Args;
  if (!r.Launch.Cwd.empty()) launch["cwd"] = r.Launch.Cwd;

  json out = {{"channel", r.Channel},
              {"sequence", r.Sequence},
              {"version", r.Version},
              {"files", std::move(files)},
              {"launch", std::move(launch)}};
  if (!r.Issued.isZero()) out["issued"] = r.Issued.text();
  if (r.MinLauncher != 0) out["min_launcher"] = r.MinLauncher;
  if (!r.ValidUntil.isZero()) out["valid_until"] = r.ValidUntil.text();
  if (!r.Notes.empty()) out["notes"] = r.Notes;
  return out;
}

}  // namespace vy::core
