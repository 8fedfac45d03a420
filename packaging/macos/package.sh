#!/usr/bin/env bash
# Builds, signs, notarises and packs "Brimwal Launcher.app" into a disk image. Runs on a Mac with
# Apple Silicon only: it needs Xcode's codesign, notarytool, stapler and hdiutil, and Qt's
# macdeployqt. The steps and what each needs are in packaging/macos/README.md.
#
#   packaging/macos/package.sh OUT_DIR
#
# From the environment:
#   QT_PREFIX        Qt 6 for macOS (macdeployqt is in $QT_PREFIX/bin)
#   DEPS_PREFIX      where curl (built with OpenSSL), OpenSSL 3, ICU, zstd, fmt and nlohmann-json live
#                    (Homebrew: /opt/homebrew)
#   VY_CA_BUNDLE     /etc/ssl/certs/ca-certificates.crt copied from a Debian machine
#   SIGN_IDENTITY    "Developer ID Application: <team> (<team id>)" in the login keychain
#   NOTARY_PROFILE   a notarytool keychain profile (xcrun notarytool store-credentials)
#   VY_RELEASE_KEYS, VY_CONTENT_KEYS, VY_PINS   the shipped trust lists (see the README's build settings)
set -euo pipefail

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

[ "$(uname -s)" = "Darwin" ] ||
  fail "this script packs the macOS application and runs on macOS only (this system is $(uname -s)); see packaging/macos/README.md"
[ "$(uname -m)" = "arm64" ] || fail "build on a Mac with Apple Silicon (this one is $(uname -m))"
[ $# -eq 1 ] || fail "usage: packaging/macos/package.sh OUT_DIR"
out=$1
for v in QT_PREFIX DEPS_PREFIX VY_CA_BUNDLE SIGN_IDENTITY NOTARY_PROFILE; do
  [ -n "${!v:-}" ] || fail "set $v (see the top of this script)"
done
[ -f "$VY_CA_BUNDLE" ] || fail "VY_CA_BUNDLE ($VY_CA_BUNDLE) is not a file"
for tool in cmake codesign xcrun hdiutil "$QT_PREFIX/bin/macdeployqt"; do
  command -v "$tool" > /dev/null || fail "$tool is missing"
done

src=$(cd "$(dirname "$0")/../.." && pwd)
build="$out/build"
stage="$out/install"
app="$stage/Brimwal Launcher.app"
image="$out/image"
mkdir -p "$out"
rm -rf "$stage" "$image"

# 1. The shipped configuration: Release, warnings as errors, no tests, arm64, macOS 11 and later.
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVY_WERROR=ON -DVY_BUILD_TESTS=OFF -DVY_BUILD_BENCH=OFF \
  -DVY_FAULT_POINTS=OFF -DCMAKE_PREFIX_PATH="$QT_PREFIX;$DEPS_PREFIX" -DVY_CA_BUNDLE="$VY_CA_BUNDLE" \
  -DVY_RELEASE_KEYS="${VY_RELEASE_KEYS:-}" -DVY_CONTENT_KEYS="${VY_CONTENT_KEYS:-}" -DVY_PINS="${VY_PINS:-}"
cmake --build "$build" -j "$(sysctl -n hw.logicalcpu)"
cmake --install "$build" --prefix "$stage"
[ -f "$app/Contents/Resources/cacert.pem" ] || fail "the bundle has no Resources/cacert.pem"
[ -f "$app/Contents/Resources/BrimwalLauncher.icns" ] || fail "the bundle has no icon"

# 2. Qt and every other library the executable links, copied into the bundle with their install
#    names rewritten; then the plugins the window needs must be there: the Cocoa platform, the
#    macOS style, and the image formats the launcher decodes besides Qt's own PNG and BMP.
"$QT_PREFIX/bin/macdeployqt" "$app" -verbose=1
for plugin in platforms/libqcocoa.dylib styles/libqmacstyle.dylib imageformats/libqjpeg.dylib \
  imageformats/libqico.dylib imageformats/libqtiff.dylib; do
  [ -f "$app/Contents/PlugIns/$plugin" ] || fail "macdeployqt left out $plugin"
done
if otool -L "$app/Contents/MacOS/Brimwal Launcher" | grep -E '/opt/homebrew|/usr/local' > /dev/null; then
  fail "the executable still links a library outside the bundle"
fi

# 3. Signed from the inside out with the hardened runtime and a secure timestamp (no --deep:
#    every nested binary gets its own signature).
find "$app/Contents" \( -name '*.dylib' -o -name '*.so' \) -type f -print0 |
  xargs -0 codesign --force --options runtime --timestamp --sign "$SIGN_IDENTITY"
find "$app/Contents/Frameworks" -maxdepth 1 -name '*.framework' -print0 2> /dev/null |
  xargs -0 -r codesign --force --options runtime --timestamp --sign "$SIGN_IDENTITY"
codesign --force --options runtime --timestamp --sign "$SIGN_IDENTITY" "$app"
codesign --verify --strict --deep --verbose=2 "$app"

# 4. The disk image, signed, notarised and stapled.
version=$(sed -n 's/.*LauncherVersion = \([0-9]*\);.*/\1/p' "$src/launcher/core/engine/engine.h")
dmg="$out/Brimwal-Launcher-v$version-macos-arm64.dmg"
rm -f "$dmg"
mkdir -p "$image"
ditto "$app" "$image/Brimwal Launcher.app"
ln -s /Applications "$image/Applications"
hdiutil create -volname "Brimwal Launcher" -srcfolder "$image" -ov -format UDZO "$dmg"
codesign --force --timestamp --sign "$SIGN_IDENTITY" "$dmg"
xcrun notarytool submit "$dmg" --keychain-profile "$NOTARY_PROFILE" --wait
xcrun stapler staple "$dmg"
xcrun stapler validate "$dmg"
spctl --assess --type open --context context:primary-signature --verbose=2 "$dmg"
echo "$dmg"
