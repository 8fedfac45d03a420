#include "launcher/core/release/release.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/bytes.h"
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

// A missing or null "launch" returns early and leaves l at its zero values.
void readLaunch(const json& obj, Launch& l) {
  const json* v = field(obj, "launch");
  if (!v) return;
  requireObject(*v);
  readText(*v, "exe", l.Exe);
  // A null argument becomes an empty string, so the later ones keep their positions: ["x", null,
  // "y"] gives "x", "", "y".
  readArray(*v, "args", [&](const json& a) { l.Args.push_back(a.is_null() ? std::string() : a.get<std::string>()); });
  readText(*v, "cwd", l.Cwd);
}

// The bytes of a release document as the compact reader sees them: the whole text, or a
// window at a time of a document held in base64 (that the caller has decoded whole once, so
// it is known to be valid), so that a large release's document need not be held whole beside
// its base64 and its records.
class docText {
 public:
  explicit docText(std::string_view whole) : text_(whole), size_(whole.size()) {}
  docText(std::string_view base64, std::size_t window) : base64_(base64), window_(window) {
    size_ = base64.size() / 4 * 3;
    if (base64.size() % 4 != 0) {
      failed_ = true;
      size_ = 0;
    } else if (base64.ends_with("==")) {
      size_ -= 2;
    } else if (base64.ends_with("=")) {
      size_ -= 1;
    }
  }

  [[nodiscard]] std::size_t size() const { return size_; }
  // Whether some of the base64 did not decode.
  [[nodiscard]] bool failed() const { return failed_; }
  // The byte at abs (below size()).
  char at(std::size_t abs) {
    if (abs - base_ >= text_.size()) move(abs);  // before the window wraps around too
    return text_[abs - base_];
  }
  // Where the window begins, and the window itself, moved when fewer than room bytes are left
  // in it from abs and the document goes on.
  std::string_view window(std::size_t abs, std::size_t room, std::size_t& base) {
    if (abs < base_ || (abs - base_ + room > text_.size() && base_ + text_.size() < size_)) move(abs);
    base = base_;
    return text_;
  }
  // The bytes [from, to).
  std::string slice(std::size_t from, std::size_t to) {
    if (base64_.empty()) return std::string(text_.substr(from, to - from));
    return decoded(from, to).substr(from % 3, to - from);
  }

 private:
  // The bytes from the quantum that holds from up to the one that holds to - 1.
  // Text that is not base64 after all reads as zero bytes, which no reader takes, and is
  // remembered: the caller then reads it whole and reports why.
  std::string decoded(std::size_t from, std::size_t to) {
    const std::size_t first = from / 3;
    const std::size_t last = (to + 2) / 3;
    Result<Bytes> bytes = base64Decode(base64_.substr(first * 4, (last - first) * 4));
    const std::size_t want = std::min(size_, last * 3) - first * 3;
    if (!bytes || bytes->size() != want) {
      failed_ = true;
      return std::string(want, '\0');
    }
    return std::string(asText(*bytes));
  }
  void move(std::size_t abs) {
    const std::size_t from = abs - abs % 3;
    buf_ = decoded(from, std::min(size_, from + window_));
    base_ = from;
    text_ = buf_;
  }

  std::string_view base64_;
  std::size_t window_ = 0;
  bool failed_ = false;
  std::string buf_;
  std::string_view text_;
  std::size_t base_ = 0;  // where text_ begins in the document
  std::size_t size_ = 0;
};

// The "files" array in the one form the signing tool writes (compact, keys in byte order,
// texts of printable ASCII without escapes, integers, true and false, piece indexes as
// objects of those), read by hand: the general reader spends most of a large release's
// decoding on these records. Anything else (another valid form included, or a record longer
// than a quarter of the window) is left to the general reader: none means "not this form".
class compactFiles {
 public:
  compactFiles(docText& doc, std::size_t room) : doc_(doc), room_(room) {}

  // The files, and where the array's text begins and ends, when the document is an object
  // with exactly one top-level "files" member and that member is such an array.
  struct Found {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::vector<File> files;
  };
  std::optional<Found> read() {
    Found found;
    std::size_t records = 0;
    if (!locate(found.begin, found.end, records)) return std::nullopt;
    // As many as the array holds objects, without a vector's slack.
    found.files.reserve(records);
    seek(found.begin);
    if (!take('[')) return std::nullopt;
    if (!take(']')) {
      for (;;) {
        seek(position());
        if (!file(found.files.emplace_back())) return std::nullopt;
        if (take(']')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    if (position() != found.end) return std::nullopt;
    return found;
  }

 private:
  // The one top-level member named "files" whose value is an array: [begin, end) of that
  // array, and how many objects it holds itself. Strings are skipped whole; a key with an
  // escape may spell "files" another way, so it ends the search.
  bool locate(std::size_t& begin, std::size_t& end, std::size_t& records) {
    const std::size_t size = doc_.size();
    std::size_t depth = 0;
    bool found = false;
    std::size_t open = std::string_view::npos;  // where the "files" array began, while inside it
    for (std::size_t i = 0; i < size; ++i) {
      const char c = doc_.at(i);
      if (c == '"') {
        const std::size_t start = i + 1;
        bool escaped = false;
        for (++i; i < size && doc_.at(i) != '"'; ++i) {
          if (doc_.at(i) == '\\') {
            escaped = true;
            ++i;
          }
        }
        if (i >= size) return false;
        if (depth != 1) continue;
        std::size_t j = i + 1;
        while (j < size && (doc_.at(j) == ' ' || doc_.at(j) == '\t' || doc_.at(j) == '\n' || doc_.at(j) == '\r')) ++j;
        if (j >= size || doc_.at(j) != ':') continue;  // a value, not a key
        if (escaped) return false;
        if (i - start != 5 || doc_.slice(start, i) != "files") continue;
        if (found || j + 1 >= size || doc_.at(j + 1) != '[') return false;
        found = true;
        begin = j + 1;
        open = begin;
      } else if (c == '{' || c == '[') {
        if (c == '{' && depth == 2 && open != std::string_view::npos) ++records;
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

  // The cursor at abs, with room bytes ahead of it in the window unless the document ends.
  void seek(std::size_t abs) {
    const std::string_view w = doc_.window(abs, room_, base_);
    cur_ = compactCursor{w, abs - base_};
  }
  [[nodiscard]] std::size_t position() const { return base_ + cur_.at; }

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
  docText& doc_;
  const std::size_t room_;
  std::size_t base_ = 0;  // where cur_'s text begins in the document
  compactCursor cur_;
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

namespace {

// The release read through the compact reader when the document is in that form, else none.
// The rest of a compact release, its files array emptied, is small: the general reader takes
// it, and so decides everything but the files exactly as for the whole text.
std::optional<Result<Release>> decodeCompact(docText& doc, std::size_t room) {
  std::optional<compactFiles::Found> fast = compactFiles(doc, room).read();
  if (!fast) return std::nullopt;
  std::string rest = doc.slice(0, fast->begin);
  rest.append("[]").append(doc.slice(fast->end, doc.size()));
  Result<Release> r = decodeGeneral(rest);
  if (!r) return std::nullopt;
  r->Files = std::move(fast->files);
  return r;
}

Result<Release> validated(Result<Release> release) {
  if (!release) return fail(wrap(ErrMalformedRelease, release.error().text()));
  if (auto st = validate(*release); !st) return fail(st.error());
  return release;
}

}  // namespace

Result<Release> decodeRelease(std::string_view text) {
  docText doc(text);
  if (std::optional<Result<Release>> r = decodeCompact(doc, text.size())) return std::move(*r);
  // Any error is the one that reading the whole text reports.
  return decodeGeneral(text);
}

Result<Release> decodeValidReleaseBase64(std::string_view base64, std::size_t window, bool* windowed) {
  if (windowed != nullptr) *windowed = false;
  docText doc(base64, std::max<std::size_t>(window, 4));
  std::optional<Result<Release>> r =
      doc.failed() ? std::nullopt : decodeCompact(doc, std::max<std::size_t>(window, 4) / 4);
  if (r && !doc.failed()) {
    if (windowed != nullptr) *windowed = true;
    return validated(std::move(*r));
  }
  Result<Bytes> whole = base64Decode(base64);
  if (!whole) return fail(wrap(ErrMalformedRelease, "release is not base64"));
  return decodeValidRelease(asText(*whole));
}

Result<Release> decodeValidRelease(std::string_view text) { return validated(decodeRelease(text)); }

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
